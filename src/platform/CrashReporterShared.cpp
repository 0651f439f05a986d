// The parts of the crash reporter that read the same on every system: the
// message hook, the names of exceptions and the default log's place. The
// reports themselves are written by CrashReporter.cpp (signals) and
// CrashReporter_win.cpp (the unhandled-exception filter).
#include "platform/CrashReporterShared.h"

#include "platform/CrashReporter.h"
#include "platform/Paths.h"

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <typeinfo>

namespace vesk {

namespace {
std::mutex gHookLock;
TCrashMessageHook gHook;

std::string Demangle(const char* Name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(Name, nullptr, nullptr, &status);
    std::string result = status == 0 && plain ? plain : Name;
    std::free(plain);
    return result;
}
} // namespace

void TellCrashMessageHook(const std::string& Program, const std::string& Text,
                          const std::string& LogPath) {
    TCrashMessageHook hook;
    {
        std::lock_guard lock(gHookLock);
        hook = gHook;
    }
    if (!hook) return;
    try {
        hook(Program + " ended after an error it could not handle:\n\n" + Text +
             (LogPath.empty() ? std::string() : "\n\nThe report was saved to " + LogPath + "."));
    } catch (...) {
    }
}

std::string DescribeException(const std::exception_ptr& Error) {
    try {
        std::rethrow_exception(Error);
    } catch (const std::exception& e) {
        return Demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? Demangle(type->name()) : std::string("unknown error");
    }
}

std::string DefaultCrashLogPath() {
    return AppDir() + ExeName() + "-crash.log";
}

void SetCrashMessageHook(TCrashMessageHook Hook) {
    std::lock_guard lock(gHookLock);
    gHook = std::move(Hook);
}

} // namespace vesk
