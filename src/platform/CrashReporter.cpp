#include "platform/CrashReporter.h"

#include "platform/CrashReporterShared.h"
#include "platform/Paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <typeinfo>
#include <unistd.h>

namespace vesk {

namespace {

// Everything the signal handler reads is prepared beforehand in fixed
// buffers: it may neither allocate nor take locks.
char gProgram[64] = "vesk";
char gLogPath[4096] = "";
std::atomic<long> gReportingThread{0};

constexpr int cFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};
constexpr int cExceptionExitCode = 128 + SIGABRT;

// A text built without allocation, for use inside a signal handler.
class TReport {
public:
    TReport& Add(const char* Text) {
        while (*Text && fLen < sizeof fBuf - 1)
            fBuf[fLen++] = *Text++;
        fBuf[fLen] = 0;
        return *this;
    }
    TReport& Add(unsigned long long Value, unsigned Base = 10, unsigned MinDigits = 1) {
        char digits[32];
        unsigned n = 0;
        do {
            digits[n++] = "0123456789abcdef"[Value % Base];
            Value /= Base;
        } while (Value && n < sizeof digits);
        while (n < MinDigits && n < sizeof digits)
            digits[n++] = '0';
        while (n && fLen < sizeof fBuf - 1)
            fBuf[fLen++] = digits[--n];
        fBuf[fLen] = 0;
        return *this;
    }
    const char* Text() const { return fBuf; }
    size_t Length() const { return fLen; }

private:
    char fBuf[1024] = {};
    size_t fLen = 0;
};

void WriteAll(int Fd, const char* Data, size_t Len) {
    while (Len > 0) {
        const ssize_t n = ::write(Fd, Data, Len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        Data += n;
        Len -= size_t(n);
    }
}

// "2024-05-01 13:45:07 UTC", from the clock alone (gmtime is not safe in a
// signal handler).
void AddTimestamp(TReport& R) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long secs = now.tv_sec;
    long long days = secs / 86400, rem = secs % 86400;
    // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
    days += 719468;
    const long long era = days / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2);
    R.Add(year).Add("-").Add(month, 10, 2).Add("-").Add(day, 10, 2).Add(" ");
    R.Add(rem / 3600, 10, 2).Add(":").Add(rem / 60 % 60, 10, 2).Add(":").Add(rem % 60, 10, 2);
    R.Add(" UTC");
}

const char* SignalName(int Sig) {
    switch (Sig) {
    case SIGSEGV:
        return "SIGSEGV (invalid memory access)";
    case SIGBUS:
        return "SIGBUS (bus error)";
    case SIGFPE:
        return "SIGFPE (arithmetic error)";
    case SIGILL:
        return "SIGILL (illegal instruction)";
    case SIGABRT:
        return "SIGABRT (aborted)";
    case SIGSYS:
        return "SIGSYS (bad system call)";
    default:
        return "signal";
    }
}

// Writes Head, then the backtrace of the calling thread, to standard error
// and to the log file.
void WriteReport(const TReport& Head) {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    const char* tail = "backtrace:\n";
    const int log =
        gLogPath[0] ? ::open(gLogPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    for (const int fd : {STDERR_FILENO, log}) {
        if (fd < 0) continue;
        WriteAll(fd, Head.Text(), Head.Length());
        WriteAll(fd, tail, std::strlen(tail));
        ::backtrace_symbols_fd(frames, count, fd);
        WriteAll(fd, "\n", 1);
    }
    if (log >= 0) ::close(log);
}

// Only one thread reports; another one failing meanwhile waits for the end
// of the process, and a failure inside the report itself ends at once.
bool EnterReport(int ExitCode) {
    const long self = ::syscall(SYS_gettid);
    long expected = 0;
    if (gReportingThread.compare_exchange_strong(expected, self)) return true;
    if (expected == self) ::_exit(ExitCode);
    for (;;)
        ::pause();
}

TReport Header() {
    TReport r;
    r.Add("\n*** ").Add(gProgram).Add(" crashed (pid ").Add((unsigned long long)::getpid());
    r.Add(", ");
    AddTimestamp(r);
    r.Add(")\n");
    return r;
}

void OnFatalSignal(int Sig, siginfo_t* Info, void*) {
    EnterReport(128 + Sig);
    TReport r = Header();
    r.Add("fatal signal ").Add((unsigned long long)Sig).Add(": ").Add(SignalName(Sig));
    // A fault raised by the processor names its address; a signal another
    // process sent names that process.
    if (Info->si_code > 0 && (Sig == SIGSEGV || Sig == SIGBUS || Sig == SIGFPE || Sig == SIGILL))
        r.Add(" at address 0x").Add((unsigned long long)(uintptr_t)Info->si_addr, 16);
    else if (Info->si_code <= 0 && Info->si_pid != 0)
        r.Add(", sent by process ").Add((unsigned long long)Info->si_pid);
    r.Add("\n");
    WriteReport(r);
    ::_exit(128 + Sig);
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
    TReport r = Header();
    r.Add(text.c_str()).Add("\n");
    WriteReport(r);
    TellCrashMessageHook(gProgram, text, gLogPath);
    ::_exit(cExceptionExitCode);
}

// Big enough for the report (a backtrace and a 1 KiB text) with room to
// spare for the unwinder; the page below it is left unmapped, so that an
// overflow of the alternate stack itself faults at once.
constexpr size_t cAltStackSize = 64 * 1024;

class TThreadAltStack {
public:
    void Install() {
        if (fMemory) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        const size_t total = cAltStackSize + page;
        void* m =
            ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        ::mprotect(m, page, PROT_NONE);
        stack_t ss{};
        ss.ss_sp = static_cast<char*>(m) + page;
        ss.ss_size = cAltStackSize;
        if (::sigaltstack(&ss, nullptr) != 0) {
            ::munmap(m, total);
            return;
        }
        fMemory = m;
        fTotal = total;
    }
    ~TThreadAltStack() {
        if (!fMemory) return;
        // Turned off before its memory goes; a signal arriving meanwhile runs
        // on the thread's own stack.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(fMemory, fTotal);
    }

private:
    void* fMemory = nullptr;
    size_t fTotal = 0;
};

thread_local TThreadAltStack tAltStack;

void CopyText(char* To, size_t Size, const std::string& From) {
    const size_t n = std::min(Size - 1, From.size());
    std::memcpy(To, From.data(), n);
    To[n] = 0;
}

} // namespace

void PrepareThreadForCrashReports() {
    tAltStack.Install();
}

void InstallCrashReporter(const std::string& ProgramName, const std::string& LogFile) {
    CopyText(gProgram, sizeof gProgram, ProgramName);
    CopyText(gLogPath, sizeof gLogPath, LogFile);

    // The first backtrace loads the unwinder, which allocates: do it now,
    // not inside a signal handler.
    void* frame[1];
    ::backtrace(frame, 1);

    // A stack overflow leaves no stack for the handler: give it its own.
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (const int sig : cFatalSignals)
        ::sigaction(sig, &sa, nullptr);
    std::set_terminate(OnTerminate);
}

} // namespace vesk
