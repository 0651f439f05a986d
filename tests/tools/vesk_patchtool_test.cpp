/*
 * Runs the patch tool's command line end to end. Each test builds a patch from a temporary source
 * folder with mkpatch or mkrgz, applies it into a temporary game folder, and checks the exit code,
 * the exact stdout or stderr text, and the files or GRF entries that result. Exit code 0 means
 * success, 1 a failure the patcher reports, and 2 a command line the parser refuses.
 */
#include "TestSupport.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "storage/StorageGRF.h"

#include <gtest/gtest.h>

using namespace vesk;
using vesktest::RunTool;

namespace {
// Reads one entry of a GRF archive, returning "<missing>" when extraction fails so that a lost
// entry shows up as a readable mismatch. A failed Open is recorded as a non-fatal failure and the
// lookup still runs.
std::string GrfEntry(const std::string& grf, const std::string& name) {
    TStorageGRF g;
    EXPECT_TRUE(g.Open(grf));
    std::string s;
    if (!g.ExtractToString(name, s)) return "<missing>";
    return s;
}
} // namespace

TEST(PatchTool, MkPatchThenApplyIntoGRFAndFolder) {
    vesktest::TempDir d;
    vesktest::WriteFile(d / "src/data/a.txt", "A");
    vesktest::WriteFile(d / "src/data/sub/b.txt", "B");
    ForceDirectories(d / "game");

    struct Case {
        std::vector<std::string> opts;
        std::string grf; // where the entries land; empty: game folder files
        // The count that apply prints. The last case gives 3: two files plus one deletion.
        int entries;
    } cases[] = {
        {{}, "main.grf", 2},
        {{"--version", "0x10"}, "main.grf", 2},
        {{"--version", "0x20", "--grf", "other.grf"}, "other.grf", 2},
        {{"--version", "0x21", "--files"}, "", 2},
        {{"--files", "--delete", "gone.txt"}, "", 3},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"mkpatch", "-o", d / "p.vsk"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(d / "src");
        auto r = RunTool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // gone.txt is written again before every apply so the deleting case finds it. Only that
        // final case removes it, so its absence is checked once, after the loop.
        vesktest::WriteFile(d / "game/gone.txt", "x");
        // --default-grf names the archive used when the patch names none. This is where the first
        // two cases land.
        r = RunTool({"apply", d / "p.vsk", "--game-dir", d / "game", "--default-grf", "main.grf"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out,
                  "applied " + d / "p.vsk" + ": " + std::to_string(c.entries) + " entries\n");
        if (c.grf.empty()) {
            EXPECT_EQ(vesktest::ReadFile(d / "game/data/sub/b.txt"), "B");
        } else {
            // Entry names inside a GRF use backslashes, unlike the folder paths on disk.
            EXPECT_EQ(GrfEntry(d / "game" + "/" + c.grf, "data\\sub\\b.txt"), "B");
            EXPECT_EQ(GrfEntry(d / "game" + "/" + c.grf, "data\\a.txt"), "A");
        }
    }
    EXPECT_FALSE(vesktest::Exists(d / "game/gone.txt"));
}

TEST(PatchTool, MkRgzThenApply) {
    vesktest::TempDir d;
    vesktest::WriteFile(d / "src/bin/tool.dll", "dll");
    ForceDirectories(d / "game");
    auto r = RunTool({"mkrgz", "-o", d / "p.rgz", d / "src"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = RunTool({"apply", d / "p.rgz", "--game-dir", d / "game"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(vesktest::ReadFile(d / "game/bin/tool.dll"), "dll");
}

TEST(PatchTool, FailuresPrintThePatcherText) {
    vesktest::TempDir d;
    ForceDirectories(d / "game");
    vesktest::WriteFile(d / "junk.bin", "nothing this program knows");
    auto r = RunTool({"apply", d / "junk.bin", "--game-dir", d / "game"});
    EXPECT_EQ(r.exitCode, 1);
    // An unrecognised patch file gives exit code 1 and this single stderr line.
    EXPECT_EQ(r.err, d / "junk.bin" + " is an invalid file\n");

    vesktest::WriteFile(d / "src/x", "x");
    ASSERT_EQ(RunTool({"mkpatch", "-o", d / "p.vsk", d / "src"}).exitCode, 0);
    vesktest::WriteFile(d / "game/main.grf", "");
    {
        // Holding a lock on main.grf for the whole run makes apply fail with "is in use". The lock
        // is released when the stream leaves this scope.
        TFileStream other(d / "game/main.grf", fmOpenReadWrite);
        ASSERT_TRUE(other.TryLock(true));
        r = RunTool({"apply", d / "p.vsk", "--game-dir", d / "game", "--default-grf", "main.grf"});
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, d / "game/main.grf" + " is in use\n");
}

TEST(PatchTool, UnsafeNamesAreListed) {
    vesktest::TempDir d;
    ForceDirectories(d / "game");
    vesktest::WriteFile(d / "src/ok.txt", "ok");
    // Unsafe deletion names are accepted when the patch is built, and skipped only at apply time.
    auto r = RunTool({"mkpatch", "-o", d / "p.vsk", "--files", "--delete", "..\\outside.txt",
                      "--delete", "C:\\boot.ini", d / "src"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    vesktest::WriteFile(d / "outside.txt", "keep");
    r = RunTool({"apply", d / "p.vsk", "--game-dir", d / "game"});
    // Skipped names are reported on stderr, yet apply still succeeds and writes the safe file.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("skipped \"..\\outside.txt\": \"..\" component\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("skipped \"C:\\boot.ini\": drive letter\n"), std::string::npos) << r.err;
    EXPECT_EQ(vesktest::ReadFile(d / "outside.txt"), "keep");
    EXPECT_EQ(vesktest::ReadFile(d / "game/ok.txt"), "ok");
}

TEST(PatchTool, UsageErrors) {
    vesktest::TempDir d;
    ForceDirectories(d / "src");
    // Each command lacks a required output, source, patch or game directory, combines --grf with
    // --files, or gives version 0x22, which the parser refuses with exit 2.
    const std::vector<std::vector<std::string>> bad = {
        {"mkpatch", d / "src"},
        {"mkpatch", "-o", d / "p"},
        {"mkpatch", "-o", d / "p", "--grf", "a.grf", "--files", d / "src"},
        {"mkpatch", "-o", d / "p", "--version", "0x22", d / "src"},
        {"mkrgz", d / "src"},
        {"apply", d / "p"},
        {"apply", "--game-dir", d / "src"},
    };
    for (const auto& args : bad)
        EXPECT_EQ(RunTool(args).exitCode, 2) << args[0];
    // Refused by the writer, not by the parser.
    auto r = RunTool({"mkpatch", "-o", d / "p", "--version", "0x20", "--delete", "x", d / "src"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("deletions need version 0x21 or 0x30"), std::string::npos);
    // A patch the writer refuses leaves no output file behind.
    EXPECT_FALSE(vesktest::Exists(d / "p"));
}
