// The crash reporter on Windows: a fault and an unhandled exception each
// end the process with a report in the log beside it and the exit code of
// the matching signal.
#include "WinTestSupport.h"
#include "platform/CrashReporter.h"
#include "platform/Paths.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace vesk;
using vesktest::ReadFileText;
using vesktest::TWinTempDir;

namespace {
// Runs one of the DISABLED_ tests below as a child, with its log at Log;
// returns its exit code.
DWORD RunChild(const std::string& Test, const std::string& Log) {
    std::wstring line = Widen("child --gtest_catch_exceptions=0 --gtest_also_run_disabled_tests "
                              "--gtest_filter=" +
                              Test);
    SetEnvironmentVariableW(L"VESK_CRASH_LOG", Widen(Log).c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(Widen(ExePath()).c_str(), line.data(), nullptr, nullptr,
                                        FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"VESK_CRASH_LOG", nullptr);
    if (!started) return DWORD(-1);
    WaitForSingleObject(pi.hProcess, 120000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

void Install() {
    const char* log = std::getenv("VESK_CRASH_LOG");
    ASSERT_NE(log, nullptr);
    InstallCrashReporter("crash-test", log);
}

volatile int* gNowhere = nullptr;
} // namespace

TEST(CrashReporterWindows, DISABLED_Fault) {
    Install();
    *gNowhere = 1;
}

TEST(CrashReporterWindows, DISABLED_UnhandledException) {
    Install();
    throw std::runtime_error("the archive went away");
}

TEST(CrashReporterWindows, AFaultIsReportedWithItsFrames) {
    TWinTempDir dir;
    EXPECT_EQ(RunChild("CrashReporterWindows.DISABLED_Fault", dir / "crash.log"), 139u);
    const std::string log = ReadFileText(dir / "crash.log");
    EXPECT_NE(log.find("*** crash-test crashed (pid "), std::string::npos) << log;
    EXPECT_NE(log.find("fatal exception 0xc0000005: access violation at address 0x0"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("backtrace:\n  "), std::string::npos) << log;
    EXPECT_NE(log.find(".exe+0x"), std::string::npos) << log;
}

TEST(CrashReporterWindows, AnUnhandledExceptionIsReportedByTypeAndText) {
    TWinTempDir dir;
    EXPECT_EQ(RunChild("CrashReporterWindows.DISABLED_UnhandledException", dir / "crash.log"),
              134u);
    const std::string log = ReadFileText(dir / "crash.log");
    EXPECT_NE(log.find("unhandled error: std::runtime_error: the archive went away"),
              std::string::npos)
        << log;
}
