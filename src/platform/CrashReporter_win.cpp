// The crash reporter on Windows: an unhandled structured exception (access
// violation, stack overflow, ...) reaches the process's unhandled-exception
// filter, an unhandled C++ exception std::terminate. Both write the report
// with the addresses of the calling frames (module and offset; there are
// no symbols to name them by) and end the process with the exit code a
// shell shows for the matching POSIX signal.
#include "platform/CrashReporter.h"

#include "platform/CrashReporterShared.h"
#include "platform/Paths.h"
#include "platform/WinUtil.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <mutex>
#include <typeinfo>

namespace vesk {

namespace {

// What the filter reads is prepared beforehand: after a fault the heap may
// be what failed.
char gProgram[64] = "vesk";
wchar_t gLogPath[4096] = L"";
std::atomic<DWORD> gReportingThread{0};

// Linux's signal numbers, whose exit codes the reports end with everywhere
// (the C runtime's SIGABRT here is 22).
constexpr int cSigIll = 4, cSigAbrt = 6, cSigBus = 7, cSigFpe = 8, cSigSegv = 11;
constexpr int cExceptionExitCode = 128 + cSigAbrt;

void Append(char* Buf, size_t Size, size_t& Len, const char* Format, ...) {
    if (Len >= Size - 1) return;
    va_list args;
    va_start(args, Format);
    const int n = std::vsnprintf(Buf + Len, Size - Len, Format, args);
    va_end(args);
    if (n > 0) Len = std::min(Size - 1, Len + size_t(n));
}

void WriteTo(HANDLE H, const char* Data, size_t Len) {
    DWORD put = 0;
    while (Len > 0 && WriteFile(H, Data, DWORD(Len), &put, nullptr) && put > 0) {
        Data += put;
        Len -= put;
    }
}

// Head, then the calling frames, to standard error and the log file.
void WriteReport(const char* Head, size_t HeadLen) {
    char text[8192];
    size_t len = 0;
    Append(text, sizeof text, len, "%.*s", int(HeadLen), Head);
    Append(text, sizeof text, len, "backtrace:\n");
    void* frames[64];
    const USHORT count = RtlCaptureStackBackTrace(1, 64, frames, nullptr);
    for (USHORT i = 0; i < count; ++i) {
        HMODULE m = nullptr;
        char name[MAX_PATH] = "?";
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(frames[i]), &m)) {
            char path[MAX_PATH];
            if (GetModuleFileNameA(m, path, MAX_PATH)) {
                const char* slash = std::strrchr(path, '\\');
                std::snprintf(name, sizeof name, "%s", slash ? slash + 1 : path);
            }
        }
        Append(text, sizeof text, len, "  %s+0x%llx [%p]\n", name,
               (unsigned long long)(reinterpret_cast<uintptr_t>(frames[i]) -
                                    reinterpret_cast<uintptr_t>(m)),
               frames[i]);
    }
    Append(text, sizeof text, len, "\n");
    WriteTo(GetStdHandle(STD_ERROR_HANDLE), text, len);
    if (gLogPath[0]) {
        HANDLE log = CreateFileW(gLogPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (log != INVALID_HANDLE_VALUE) {
            WriteTo(log, text, len);
            CloseHandle(log);
        }
    }
}

// Only one thread reports; another one failing meanwhile waits for the end
// of the process, and a failure inside the report itself ends at once.
void EnterReport(int ExitCode) {
    const DWORD self = GetCurrentThreadId();
    DWORD expected = 0;
    if (gReportingThread.compare_exchange_strong(expected, self)) return;
    if (expected == self) TerminateProcess(GetCurrentProcess(), UINT(ExitCode));
    for (;;)
        Sleep(INFINITE);
}

void Header(char* Buf, size_t Size, size_t& Len) {
    SYSTEMTIME t{};
    GetSystemTime(&t);
    Append(Buf, Size, Len, "\n*** %s crashed (pid %lu, %04u-%02u-%02u %02u:%02u:%02u UTC)\n",
           gProgram, GetCurrentProcessId(), t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond);
}

// The exception's name and the POSIX signal whose exit code it ends with.
const char* ExceptionName(DWORD Code, int& Signal) {
    Signal = cSigSegv;
    switch (Code) {
    case EXCEPTION_ACCESS_VIOLATION:
        return "access violation";
    case EXCEPTION_STACK_OVERFLOW:
        return "stack overflow";
    case EXCEPTION_IN_PAGE_ERROR:
        Signal = cSigBus;
        return "in-page error";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        Signal = cSigFpe;
        return "division by zero";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
        Signal = cSigIll;
        return "illegal instruction";
    default:
        Signal = cSigAbrt;
        return "exception";
    }
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* Info) {
    int sig;
    const DWORD code = Info->ExceptionRecord->ExceptionCode;
    const char* name = ExceptionName(code, sig);
    EnterReport(128 + sig);
    char head[1024];
    size_t len = 0;
    Header(head, sizeof head, len);
    Append(head, sizeof head, len, "fatal exception 0x%08lx: %s", code, name);
    if (code == EXCEPTION_ACCESS_VIOLATION && Info->ExceptionRecord->NumberParameters >= 2)
        Append(head, sizeof head, len, " at address 0x%llx",
               (unsigned long long)Info->ExceptionRecord->ExceptionInformation[1]);
    Append(head, sizeof head, len, "\n");
    WriteReport(head, len);
    TerminateProcess(GetCurrentProcess(), UINT(128 + sig));
    return EXCEPTION_EXECUTE_HANDLER;
}

[[noreturn]] void OnTerminate() {
    EnterReport(cExceptionExitCode);
    std::string text;
    try {
        const std::exception_ptr error = std::current_exception();
        text = error ? "unhandled error: " + DescribeException(error)
                     : "std::terminate called without an active exception";
    } catch (...) {
        text = "unhandled error";
    }
    char head[2048];
    size_t len = 0;
    Header(head, sizeof head, len);
    Append(head, sizeof head, len, "%s\n", text.c_str());
    WriteReport(head, len);
    TellCrashMessageHook(gProgram, text, gLogPath[0] ? Narrow(gLogPath) : std::string());
    TerminateProcess(GetCurrentProcess(), cExceptionExitCode);
    for (;;)
        Sleep(INFINITE);
}

} // namespace

void PrepareThreadForCrashReports() {
    // Room on the thread's own stack for the report after an overflow.
    ULONG guarantee = 64 * 1024;
    SetThreadStackGuarantee(&guarantee);
}

void InstallCrashReporter(const std::string& ProgramName, const std::string& LogFile) {
    std::snprintf(gProgram, sizeof gProgram, "%s", ProgramName.c_str());
    const std::wstring log = Widen(LogFile);
    const size_t n = std::min(log.size(), std::size(gLogPath) - 1);
    log.copy(gLogPath, n);
    gLogPath[n] = 0;
    // No error box of the system's own, which would wait for a click.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    PrepareThreadForCrashReports();
    SetUnhandledExceptionFilter(OnUnhandledException);
    std::set_terminate(OnTerminate);
}

} // namespace vesk
