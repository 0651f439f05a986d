#pragma once
// The last line of defence of a program: an error nothing else handled (an
// exception reaching std::terminate, a fatal signal such as SIGSEGV) is
// written with a backtrace to standard error and appended to a log file
// beside the program, and the process then ends with a non-zero exit code
// (128 + the signal's number; 134 for an unhandled exception), the numbers a
// shell shows for such an end. No core file lands in the player's folder.
#include <exception>
#include <functional>
#include <string>

namespace vesk {

// Installs the handlers for the whole process. ProgramName heads every
// report; LogFile is appended to (empty: standard error only). Installing
// again replaces the name and the file.
void InstallCrashReporter(const std::string& ProgramName, const std::string& LogFile);

// Gives the calling thread an alternate signal stack of its own, so that a
// stack overflow on it is reported like any other fatal signal: the kernel
// gives each new thread none, and the one InstallCrashReporter sets up
// serves only the thread that called it. Every thread the program starts
// calls this first; a thread that has one already keeps it. The stack is
// freed when the thread ends.
void PrepareThreadForCrashReports();

// The log file a program keeps beside itself: AppDir + ExeName + "-crash.log".
std::string DefaultCrashLogPath();

// Shows the report of an unhandled exception to the user (a message box),
// after it was written out. Called on the thread that failed, never from a
// signal handler; the hook decides whether it can show anything there.
using TCrashMessageHook = std::function<void(const std::string& Text)>;
void SetCrashMessageHook(TCrashMessageHook Hook);

// The report's first line for an exception that nothing caught (the type and
// the text of std::exception, or the type alone); exposed for tests.
std::string DescribeException(const std::exception_ptr& Error);

} // namespace vesk
