#include "TestSupport.h"
#include "platform/EmbeddedResource.h"
#include "platform/Process.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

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
    for (int i = 0; i < 500; ++i) {
        if (vesktest::Exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(RunProcess, StartsQuotedPathWithArgumentsAndReturnsAtOnce) {
    vesktest::TempDir dir;
    std::string script = dir / "my prog.sh";
    vesktest::WriteFile(script,
                        "#!/bin/sh\nsleep 0.2\necho \"$1|$2\" > \"$(dirname \"$0\")/out.part\"\n"
                        "mv \"$(dirname \"$0\")/out.part\" \"$(dirname \"$0\")/out\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    auto t0 = std::chrono::steady_clock::now();
    RunProcess("\"" + script + "\" @ucu \"two words\"");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    ASSERT_TRUE(WaitForFile(dir / "out"));
    EXPECT_EQ(vesktest::ReadFile(dir / "out"), "@ucu|two words\n");
    RunProcess(dir / "does-not-exist"); // silent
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
