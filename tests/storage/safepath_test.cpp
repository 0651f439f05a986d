/*
 * Checks how CheckGamePath and SafeGamePath judge a name from a patch against a game folder. First
 * the text alone counts: backslashes become slashes, "." and empty parts drop out, and any "..",
 * leading slash or drive letter refuses the name. Then links inside the folder are checked, once
 * for each lookup mode chosen through SetBeneathWalkForTests. On every refusal the output path is
 * emptied, and SafeGamePath gives the same verdict as a boolean.
 */
#include "TestSupport.h"
#include "platform/SafeDir.h"
#include "storage/SafePath.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace vesk;

TEST(SafeGamePath, NamesAreJudgedByTheirText) {
    vesktest::TempDir dir;
    const std::string g = dir.path();
    struct Case {
        std::string name;
        TGamePathRefusal reason;
        std::string path; // relative to the game folder when accepted
    } cases[] = {
        {"data\\sprite\\a.spr", gsOk, "data/sprite/a.spr"},
        {"data/x.txt", gsOk, "data/x.txt"},
        {"a.txt", gsOk, "a.txt"},
        {".\\a\\.\\b.txt", gsOk, "a/b.txt"},
        {"a\\\\b.txt", gsOk, "a/b.txt"},
        {"...", gsOk, "..."},
        {"..a\\b..", gsOk, "..a/b.."},
        {"dir:name", gsOk, "dir:name"}, // a colon later in a name is an ordinary byte here
        {"..\\..\\x", gsParent, ""},
        {"data\\..\\x", gsParent, ""},
        {"data/../../x", gsParent, ""},
        {"a\\..", gsParent, ""},
        {"\\etc\\x", gsAbsolute, ""},
        {"/etc/x", gsAbsolute, ""},
        {"\\\\server\\share\\x", gsAbsolute, ""},
        {"C:\\x", gsDrive, ""},
        {"C:x", gsDrive, ""},
        {"z:/x", gsDrive, ""},
        {"", gsEmpty, ""},
        {".", gsEmpty, ""},
        {".\\\\.", gsEmpty, ""},
        {"a\\", gsOk, "a"},
        {"a\nb", gsBadCharacter, ""},
    };
    for (const auto& c : cases) {
        // Starting from "stale" shows that the call always overwrites the output, leaving it empty
        // on every refusal.
        std::string out = "stale";
        EXPECT_EQ(CheckGamePath(g, c.name, out), c.reason) << c.name;
        // An accepted name is appended to the folder as given, so "a\\" yields g + "/a".
        EXPECT_EQ(out, c.reason == gsOk ? g + "/" + c.path : "") << c.name;
        EXPECT_EQ(SafeGamePath(g, c.name, out), c.reason == gsOk) << c.name;
    }
}

class SafeGameLinks : public ::testing::TestWithParam<bool> {
protected:
    // The parameter picks the lookup: true walks the folder step by step, false uses openat2.
    // TearDown resets it so later tests do not inherit the walking mode.
    void SetUp() override { SetBeneathWalkForTests(GetParam()); }
    void TearDown() override { SetBeneathWalkForTests(false); }
};

TEST_P(SafeGameLinks, LinksInsideTheGameFolderMustNotLeadOut) {
    vesktest::TempDir outside, game;
    const std::string g = game.path();
    vesktest::WriteFile(game / "real/inner.txt", "x");
    vesktest::WriteFile(outside / "victim.txt", "x");
    // Absolute links count as leading out even where they point back inside, as with "in".
    // Relative links count only if they stay beneath, as with "relin" and "real/rel".
    ASSERT_EQ(::symlink(outside.path().c_str(), (g + "/out").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "victim.txt").c_str(), (g + "/file.lnk").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "missing").c_str(), (g + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink((g + "/real").c_str(), (g + "/in").c_str()), 0);
    ASSERT_EQ(::symlink("real", (g + "/relin").c_str()), 0);
    ASSERT_EQ(::symlink("../real/inner.txt", (g + "/real/rel").c_str()), 0);
    ASSERT_EQ(::symlink((outside.path()).c_str(), (g + "/real/deep").c_str()), 0);

    struct Case {
        std::string name;
        TGamePathRefusal reason;
    } cases[] = {
        {"out\\victim.txt", gsOutsideLink},
        {"out\\new\\file.txt", gsOutsideLink},
        {"file.lnk", gsOutsideLink},
        {"dangling", gsOutsideLink},
        {"relin\\deep\\x", gsOutsideLink},
        {"relin\\inner.txt", gsOk},
        // The kernel resolves beneath the folder: an absolute link counts as
        // leading out even where it points back inside.
        {"in\\inner.txt", gsOutsideLink},
        {"real\\rel", gsOk},
        {"missing\\dir\\x", gsOk},
    };
    // "missing\\dir\\x" is accepted, so a name whose parts do not exist yet is fine.
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(CheckGamePath(g, c.name, out), c.reason) << c.name;
    }
}

// Each case runs twice, under names "Openat2" for false and "Walk" for true.
INSTANTIATE_TEST_SUITE_P(Lookups, SafeGameLinks, ::testing::Values(false, true),
                         [](const auto& I) { return I.param ? "Walk" : "Openat2"; });

TEST(SafeGamePath, NoGameFolderIsNeverTheRoot) {
    std::string out = "stale";
    // An empty folder refuses every name instead of resolving it against the filesystem root.
    EXPECT_EQ(CheckGamePath("", "etc\\passwd", out), gsNoFolder);
    EXPECT_EQ(out, "");
}

TEST(SafeGamePath, GameFolderReachedThroughALinkIsFine) {
    vesktest::TempDir base;
    vesktest::WriteFile(base / "game/a/b.txt", "x");
    ASSERT_EQ(::symlink((base / "game").c_str(), (base / "alias").c_str()), 0);
    std::string out;
    // A folder reached through a link, even with a trailing slash, is accepted. The output keeps
    // the folder's spelling without resolving the link.
    EXPECT_EQ(CheckGamePath(base / "alias/", "a\\b.txt", out), gsOk);
    EXPECT_EQ(out, base / "alias/a/b.txt");
}
