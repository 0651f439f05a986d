// Starting programs on Windows: the child gets exactly the words it was
// given, from its own folder when asked.
#include "WinTestSupport.h"
#include "platform/Process.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace vesk;
using vesktest::ReadFileText;
using vesktest::TWinTempDir;

namespace {
// What the helper wrote, once it has (it runs detached: nobody waits).
std::vector<std::string> WordsFrom(const std::string& File) {
    // Waits up to 60 seconds, polling every 20 ms, for the detached helper to create its file.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!vesktest::Exists(File) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // its last write
    std::vector<std::string> words;
    const std::string all = ReadFileText(File);
    // Each word ends with a NUL, so "a\0\0b\0" splits into "a", "" and "b"; an empty word keeps
    // its place as an empty string.
    for (size_t i = 0; i < all.size();) {
        const size_t end = all.find('\0', i);
        words.push_back(all.substr(i, end - i));
        i = end + 1;
    }
    return words;
}
} // namespace

TEST(ProcessWindows, TheChildGetsExactlyItsWords) {
    TWinTempDir dir;
    // Each word is one that Windows command-line quoting can alter: blanks, an empty word,
    // embedded quotes, a trailing backslash, doubled backslashes, non-ASCII UTF-8, a tab, and "="
    // with colons.
    const std::vector<std::string> words = {"plain",
                                            "two words",
                                            "",
                                            "say \"hi\"",
                                            "C:\\Program Files\\",
                                            "a\\\\b",
                                            "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD",
                                            "tab\there",
                                            "-server=127.0.0.1:6900"};
    // The helper takes its output file as its first argument and records every word after it.
    std::vector<std::string> argv = {VESK_ECHO_ARGS, dir / "out.bin"};
    argv.insert(argv.end(), words.begin(), words.end());
    ASSERT_GT(StartDetached(argv), 0);
    EXPECT_EQ(WordsFrom(dir / "out.bin"), words);
}

TEST(ProcessWindows, TheClientStartsFromItsFolderWithItsParameters) {
    TWinTempDir dir;
    ASSERT_TRUE(CopyFileW(Widen(VESK_ECHO_ARGS).c_str(), Widen(dir / "client.exe").c_str(), FALSE));
    // A relative output name lands in the working folder the client got.
    ASSERT_TRUE(StartClient(dir.path(), "client.exe", "out.bin -1sak1 'the server' \"x y\""));
    EXPECT_EQ(WordsFrom(dir / "out.bin"),
              (std::vector<std::string>{"-1sak1", "the server", "x y"}));
    // A program that is not in the folder, or no program name at all, cannot be started.
    EXPECT_FALSE(StartClient(dir.path(), "missing.exe", ""));
    EXPECT_FALSE(StartClient(dir.path(), "", ""));
}

TEST(ProcessWindows, RunProcessAndTheSearchPath) {
    EXPECT_FALSE(RunProcess({"no-such-program-anywhere"}));
    // cmd is expected to be found on the search path, and an unknown name gives an empty path.
    EXPECT_FALSE(FindOnPath("cmd").empty());
    EXPECT_TRUE(FindOnPath("no-such-program-anywhere").empty());
    TWinTempDir dir;
    ASSERT_TRUE(RunProcess({VESK_ECHO_ARGS, dir / "out.bin", "x"}, raSelf));
    EXPECT_EQ(WordsFrom(dir / "out.bin"), std::vector<std::string>{"x"});
}
