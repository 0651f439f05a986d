#include "RunControl.h"
#include "TestSupport.h"
#include "platform/EmbeddedResource.h"
#include "platform/Process.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vesk;

TEST(SplitCommandLine, SplitsLikeAShell) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"  a  b\tc ", {"a", "b", "c"}},
        {"\"/opt/my game/tmp.exe\" @idunno \"vesk\"", {"/opt/my game/tmp.exe", "@idunno", "vesk"}},
        {"-server 'x y' \"\"", {"-server", "x y", ""}},
        {"a\\ b \"q\\\"q\"", {"a b", "q\"q"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

static bool WaitForFile(const std::string& path) {
    return vesktest::WaitUntil([&] { return vesktest::Exists(path); }, 5);
}

// The program and its arguments go as they are: no command line is made
// and parsed again, so blanks, quotes and "=" in the path change nothing.
TEST(RunProcess, StartsThePathWithItsArgumentsAsGivenAndReturnsAtOnce) {
    vesktest::TempDir dir;
    ::mkdir((dir / "a \"b\" c=d").c_str(), 0755);
    std::string script = dir / "a \"b\" c=d/my \"prog\" x=y.sh";
    vesktest::WriteFile(
        script, "#!/bin/sh\nsleep 0.2\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/out.part\"\n"
                "mv \"$(dirname \"$0\")/out.part\" \"$(dirname \"$0\")/out\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(RunProcess({script, "@ucu", "two words", "\"q\"", "A=B"}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    ASSERT_TRUE(WaitForFile(dir / "a \"b\" c=d/out"));
    EXPECT_EQ(vesktest::ReadFile(dir / "a \"b\" c=d/out"), "@ucu|two words|\"q\"|A=B|");
    // What cannot be started says so.
    EXPECT_FALSE(RunProcess({dir / "does-not-exist"}));
    EXPECT_FALSE(RunProcess({dir / "a \"b\" c=d/out"})); // not executable
    EXPECT_FALSE(RunProcess({}));
}

TEST(StartDetached, ReportsFailureToExecAndRunsInWorkDir) {
    vesktest::TempDir dir;
    EXPECT_EQ(StartDetached({dir / "missing"}), -1);
    int pid = StartDetached({"/bin/sh", "-c", "pwd > where"}, dir.path());
    ASSERT_GT(pid, 0);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(vesktest::ReadFile(dir / "where"), dir.path() + "\n");
    EXPECT_FALSE(StartClient(dir.path(), "", ""));
}

TEST(EmbeddedResource, EmbedFindAndReembed) {
    vesktest::TempDir dir;
    vesktest::WriteFile(dir / "prog", std::string("\x7F"
                                                  "ELF-program-bytes",
                                                  18));
    vesktest::WriteFile(dir / "a.conf", "first container");
    vesktest::WriteFile(dir / "b.conf", "second");
    int64_t off = 0, len = 0;
    EXPECT_FALSE(FindEmbeddedResource(dir / "prog", off, len));
    std::string err;
    ASSERT_TRUE(EmbedResource(dir / "prog", dir / "a.conf", dir / "out1", err)) << err;
    ASSERT_TRUE(FindEmbeddedResource(dir / "out1", off, len));
    std::string all = vesktest::ReadFile(dir / "out1");
    EXPECT_EQ(all.substr(0, 18), vesktest::ReadFile(dir / "prog"));
    EXPECT_EQ(all.substr(static_cast<size_t>(off), static_cast<size_t>(len)), "first container");
    // Embedding into a program that already carries a container replaces it.
    ASSERT_TRUE(EmbedResource(dir / "out1", dir / "b.conf", dir / "out2", err)) << err;
    ASSERT_TRUE(FindEmbeddedResource(dir / "out2", off, len));
    std::string all2 = vesktest::ReadFile(dir / "out2");
    EXPECT_EQ(off, 18);
    EXPECT_EQ(all2.substr(18, static_cast<size_t>(len)), "second");
    // A trailer whose range is not inside the file is not a container.
    std::string bad = all2;
    bad[bad.size() - 24] = 100;
    vesktest::WriteFile(dir / "bad", bad);
    EXPECT_FALSE(FindEmbeddedResource(dir / "bad", off, len));
    EXPECT_FALSE(EmbedResource(dir / "prog", dir / "missing.conf", dir / "out3", err));
    EXPECT_FALSE(err.empty());
}

// Root started through sudo or pkexec hands its children back to the user
// who asked, with that user's groups, in a session of their own, and with
// the variables that name the user and their home rebuilt for that user:
// pkexec leaves HOME=/root, USER=root behind.
TEST(RunProcess, RootChildrenRunAsTheInvokingUserWithTheirHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change users";
    struct passwd* pw = ::getpwuid(65534);
    ASSERT_NE(pw, nullptr) << "no user 65534 in the user database";
    const std::string expectEnv = std::string(pw->pw_dir) + " " + pw->pw_name + " " + pw->pw_name +
                                  " " + pw->pw_shell + " kept";
    vesktest::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string script = "echo $(id -u) $(id -g) $(id -G) > \"$0.part\"; "
                               "echo \"$HOME $USER $LOGNAME $SHELL $OTHER\" >> \"$0.part\"; "
                               "mv \"$0.part\" \"$0\"";
    ::setenv("HOME", "/root", 1);
    ::setenv("USER", "root", 1);
    ::setenv("LOGNAME", "root", 1);
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("OTHER", "kept", 1);
    struct Case {
        const char* variable;
        TRunAs as;
        std::string id, env;
    } cases[] = {
        {"PKEXEC_UID", raPlayer, "65534 65534 65534", expectEnv},
        {"SUDO_UID", raPlayerOnly, "65534 65534 65534", expectEnv},
        // The patcher's own hand-off keeps its rights and its environment.
        {"PKEXEC_UID", raSelf, "0 0 0", "/root root root /bin/bash kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + " " + std::to_string(int(c.as)));
        const std::string out = dir / ("who" + std::to_string(int(c.as)));
        ::setenv(c.variable, "65534", 1);
        const bool started = RunProcess({"/bin/sh", "-c", script, out}, c.as);
        ::unsetenv(c.variable);
        ASSERT_TRUE(started);
        ASSERT_TRUE(WaitForFile(out));
        const std::string text = vesktest::ReadFile(out);
        EXPECT_EQ(text, c.id + "\n" + c.env + "\n");
    }
    // Root with nobody to hand back to: what must not run as root does not
    // run at all, the rest runs as root.
    const std::string out = dir / "root";
    EXPECT_EQ(StartDetached({"/bin/sh", "-c", script, out}, "", raPlayerOnly), -1);
    EXPECT_FALSE(vesktest::Exists(out));
    ASSERT_TRUE(RunProcess({"/bin/sh", "-c", script, out}));
    ASSERT_TRUE(WaitForFile(out));
    EXPECT_EQ(vesktest::ReadFile(out), "0 0 0\n/root root root /bin/bash kept\n");
    ::unsetenv("OTHER");
}

// A child of a threaded process may only make calls that are safe after a
// fork: user lookups and allocations happen before. Other threads that keep
// the user database and the allocator busy meanwhile must not make a child
// hang before it starts its program.
TEST(RunProcess, StartsReliablyWhileOtherThreadsWork) {
    vesktest::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const bool root = ::geteuid() == 0;
    if (root) ::setenv("SUDO_UID", "65534", 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t)
        busy.emplace_back([&] {
            while (!stop) {
                std::vector<std::string> garbage(64, std::string(200, 'g'));
                struct passwd pw {};
                struct passwd* found = nullptr;
                char buf[4096];
                ::getpwuid_r(65534, &pw, buf, sizeof buf, &found);
                (void)::getpwnam("root");
            }
        });
    constexpr int kChildren = 60;
    for (int i = 0; i < kChildren; ++i)
        RunProcess({"/bin/sh", "-c", "echo > \"$0\"", dir / ("c" + std::to_string(i))});
    bool all = true;
    for (int i = 0; i < kChildren && all; ++i)
        all = WaitForFile(dir / ("c" + std::to_string(i)));
    stop = true;
    for (auto& t : busy)
        t.join();
    if (root) ::unsetenv("SUDO_UID");
    EXPECT_TRUE(all) << "a child never started its program";
}
