// The tests' own helper for running programs, in the Windows build: the
// words, the input, the environment and both outputs reach and come back.
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace vesktest;

TEST(RunWindows, WordsInputEnvironmentAndOutputs) {
    TempDir dir;
    const RunResult words =
        vesktest::Run({VESK_ECHO_ARGS, dir / "out.bin", "two words", "q\"uote", ""});
    EXPECT_EQ(words.exitCode, 0);
    EXPECT_EQ(ReadFile(dir / "out.bin"), std::string("two words\0q\"uote\0\0", 18));

    // The command interpreter reads its commands from the input.
    const RunResult fed = vesktest::Run({"cmd", "/q"}, "echo from-input\r\n");
    EXPECT_NE(fed.out.find("from-input"), std::string::npos) << fed.out;

    const RunResult shell = vesktest::Run(
        {"cmd", "/c", "echo %VESK_RUN_TEST%& echo oops 1>&2& exit 3"}, "", {"VESK_RUN_TEST=set"});
    EXPECT_EQ(shell.exitCode, 3);
    EXPECT_NE(shell.out.find("set"), std::string::npos) << shell.out;
    EXPECT_NE(shell.err.find("oops"), std::string::npos) << shell.err;

    EXPECT_EQ(vesktest::Run({"no-such-program-anywhere"}).exitCode, -1);
}

TEST(RunWindows, FoldersAndFiles) {
    std::string kept;
    {
        TempDir dir;
        kept = dir.path();
        WriteFile(dir / "a/b/\xC3\xA9t\xC3\xA9.txt", "x");
        WriteFile(dir / "c.txt", Noise(100, 1));
        EXPECT_EQ(ListTree(dir.path()),
                  (std::vector<std::string>{"a/b/\xC3\xA9t\xC3\xA9.txt", "c.txt"}));
        EXPECT_EQ(ReadFile(dir / "a/b/\xC3\xA9t\xC3\xA9.txt"), "x");
        EXPECT_TRUE(Exists(dir / "a/b"));
        EXPECT_THROW(ReadFile(dir / "missing"), std::runtime_error);
    }
    EXPECT_FALSE(Exists(kept));
}
