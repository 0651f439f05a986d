// The crash reporter: every way a program can die of an error nothing
// handled is written to standard error and to the log file, with a
// backtrace, and ends with a non-zero exit code.
#include "TestSupport.h"
#include "platform/AheadQueue.h"
#include "platform/CrashReporter.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

using namespace vesk;

namespace {

struct Case {
    const char* name;
    void (*fail)();
    int exitCode;
    const char* report; // a regular expression the report matches
    bool shown;         // the message hook sees it (an unhandled exception)
};

[[noreturn]] void ThrowRuntimeError() {
    throw std::runtime_error("the archive table is gone");
}

void WildWrite() {
    volatile int* volatile p = reinterpret_cast<int*>(uintptr_t(8));
    *p = 1;
}

const Case cCases[] = {
    {"exception", [] { ThrowRuntimeError(); }, 134,
     "unhandled error: std::runtime_error: the archive table is gone", true},
    {"foreign exception", [] { throw 42; }, 134, "unhandled error: int", true},
    {"terminate", [] { std::terminate(); }, 134,
     "std::terminate called without an active exception", true},
    {"exception in a thread", [] { std::thread([] { ThrowRuntimeError(); }).join(); }, 134,
     "unhandled error: std::runtime_error: the archive table is gone", true},
    {"wild pointer", WildWrite, 128 + SIGSEGV, "fatal signal 11: SIGSEGV .*at address 0x8\n",
     false},
    {"bus error", [] { std::raise(SIGBUS); }, 128 + SIGBUS, "fatal signal 7: SIGBUS", false},
    {"abort", [] { std::abort(); }, 128 + SIGABRT, "fatal signal 6: SIGABRT", false},
};

class CrashReporter : public ::testing::TestWithParam<Case> {};

TEST_P(CrashReporter, ReportsToStandardErrorAndTheLogAndEndsNonZero) {
    // Forked without a new start, so the child writes into this test's
    // folder (this program runs no other threads).
    GTEST_FLAG_SET(death_test_style, "fast");
    const Case& c = GetParam();
    vesktest::TempDir dir;
    const std::string log = dir / "vesk-crash.log";
    const std::string shown = dir / "shown.txt";
    const std::string pattern =
        std::string("\\*\\*\\* crashtest crashed \\(pid [0-9]+, [0-9-]+ [0-9:]+ UTC\\)\n") +
        c.report + ".*backtrace:\n.*";
    EXPECT_EXIT(
        {
            InstallCrashReporter("crashtest", log);
            SetCrashMessageHook([&](const std::string& Text) { vesktest::WriteFile(shown, Text); });
            // As in a program: nothing above main catches what escapes.
            [&]() noexcept { c.fail(); }();
        },
        ::testing::ExitedWithCode(c.exitCode), pattern);

    // The log holds the same report, and the next crash is appended to it.
    const std::string text = vesktest::ReadFile(log);
    EXPECT_NE(text.find("crashtest crashed"), std::string::npos) << text;
    EXPECT_NE(text.find("backtrace:"), std::string::npos) << text;
    // A backtrace of several frames, each "module(symbol+offset) [address]".
    const size_t trace = text.find("backtrace:\n");
    ASSERT_NE(trace, std::string::npos);
    size_t frames = 0;
    for (size_t at = text.find("[0x", trace); at != std::string::npos;
         at = text.find("[0x", at + 1))
        ++frames;
    EXPECT_GE(frames, 3u) << text;
    // The message hook runs for an unhandled exception only, never from a
    // signal handler.
    if (c.shown)
        EXPECT_NE(vesktest::ReadFile(shown).find("ended after an error it could not handle"),
                  std::string::npos);
    else
        EXPECT_FALSE(vesktest::Exists(shown));
}

INSTANTIATE_TEST_SUITE_P(Failures, CrashReporter, ::testing::ValuesIn(cCases),
                         [](const auto& Info) {
                             std::string n = Info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(CrashReporterLog, AnUnwritableLogStillReportsOnStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InstallCrashReporter("crashtest", "/nonexistent-folder/vesk-crash.log");
            []() noexcept { ThrowRuntimeError(); }();
        },
        ::testing::ExitedWithCode(134), "crashtest crashed");
}

// Deeper and deeper until the stack runs out; the frame is used after the
// call, so the recursion stays a recursion whatever the optimiser does.
volatile bool gBottomReached = false;

[[gnu::noinline]] int Bottomless(int Depth) {
    if (gBottomReached) return Depth;
    volatile char frame[512];
    frame[0] = char(Depth);
    return Bottomless(Depth + 1) + frame[0];
}

// A stack overflow in a thread the program starts (here the producer thread
// of a work-ahead queue) is reported like one in the main thread. The child
// runs as a new process without the sanitizer's own alternate stacks, as a
// release build does: the kernel gives new threads none.
TEST(CrashReporterThreads, StackOverflowInAWorkerThreadIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* old = std::getenv("ASAN_OPTIONS");
    const std::string saved = old ? old : "";
    ::setenv("ASAN_OPTIONS", (saved.empty() ? "" : saved + ":").append("use_sigaltstack=0").c_str(),
             1);
    EXPECT_EXIT(
        {
            InstallCrashReporter("crashtest", "");
            TAheadQueue<int> queue(1);
            queue.Start([](TAheadQueue<int>& Q) { Q.Push(Bottomless(0), 1); });
            int item = 0;
            queue.Pop(item);
        },
        ::testing::ExitedWithCode(128 + SIGSEGV),
        "\\*\\*\\* crashtest crashed .*fatal signal 11: SIGSEGV .*backtrace:\n");
    if (old)
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        ::unsetenv("ASAN_OPTIONS");
}

// Each thread gets its own alternate stack once, and gives it back when it
// ends.
TEST(CrashReporterThreads, EachThreadHasItsOwnAlternateStack) {
    auto current = [] {
        stack_t ss{};
        ::sigaltstack(nullptr, &ss);
        return ss;
    };
    // Whatever a sanitizer gave the thread is taken away first: a thread
    // starts without one.
    auto none = [] {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    };
    stack_t first{}, again{}, other{};
    std::thread([&] {
        none();
        PrepareThreadForCrashReports();
        first = current();
        PrepareThreadForCrashReports();
        again = current();
    }).join();
    std::thread([&] {
        none();
        PrepareThreadForCrashReports();
        other = current();
    }).join();
    EXPECT_FALSE(first.ss_flags & SS_DISABLE);
    EXPECT_GE(first.ss_size, size_t(64 * 1024));
    EXPECT_EQ(first.ss_sp, again.ss_sp);
    EXPECT_FALSE(other.ss_flags & SS_DISABLE);
}

TEST(CrashReporterLog, DescribesExceptions) {
    EXPECT_EQ(DescribeException(std::make_exception_ptr(std::out_of_range("index 7"))),
              "std::out_of_range: index 7");
    EXPECT_EQ(DescribeException(std::make_exception_ptr(3.5)), "double");
}

} // namespace
