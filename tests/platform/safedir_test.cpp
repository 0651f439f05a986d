// Names resolved beneath a folder handle (by openat2, and by the walk used
// where the kernel lacks it), files replaced whole, renames that must not
// replace, and the lock that holds a game folder.
#include "TestSupport.h"
#include "platform/FolderLock.h"
#include "platform/Paths.h"
#include "platform/SafeDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vesk;

namespace {

class Beneath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { SetBeneathWalkForTests(GetParam()); }
    void TearDown() override { SetBeneathWalkForTests(false); }
};

std::string Name(const ::testing::TestParamInfo<bool>& I) {
    return I.param ? "Walk" : "Openat2";
}

TEST_P(Beneath, LinksAreFollowedOnlyWhileTheyStayInside) {
    vesktest::TempDir outside, game;
    const std::string g = game.path();
    vesktest::WriteFile(game / "real/inner/x.txt", "x");
    vesktest::WriteFile(game / "file.txt", "f");
    vesktest::WriteFile(outside / "victim/v.txt", "v");
    auto link = [&](const std::string& Target, const std::string& At) {
        ASSERT_EQ(::symlink(Target.c_str(), (g + "/" + At).c_str()), 0) << At;
    };
    link("real", "rel");                   // relative, inside
    link("real/inner/../inner", "dotted"); // climbs and comes back
    link("../../real", "real/inner/up");   // climbs to the root, not above
    link(outside.path(), "abs");           // absolute: out
    link(g + "/real", "absinside");        // absolute, even into the folder
    link("../" + outside.path().substr(outside.path().rfind('/') + 1), "sibling");
    link("../../..", "real/inner/climb"); // above the root
    link("loop1", "loop2");
    link("loop2", "loop1");
    link("missing", "dangling");

    TSafeDir d;
    ASSERT_TRUE(d.Open(g));
    struct Case {
        const char* rel;
        TBeneath want;
    } cases[] = {
        {"", bnOk},
        {"real/inner", bnOk},
        {"rel/inner", bnOk},
        {"dotted", bnOk},
        {"real/inner/up/inner", bnOk},
        {"abs", bnOutside},
        {"abs/victim", bnOutside},
        {"absinside", bnOutside},
        {"sibling/victim", bnOutside},
        {"real/inner/climb", bnOutside},
        {"loop1", bnOutside},
        {"missing/x", bnMissing},
        {"file.txt/x", bnNotFolder},
    };
    for (const auto& c : cases) {
        int fd = -1, err = 0;
        EXPECT_EQ(d.Folder(c.rel, false, fd, err), c.want) << c.rel;
    }
    // Made on request, also below a link that stays inside; never through a
    // dangling link (it would be followed wherever it points).
    int fd = -1, err = 0;
    EXPECT_EQ(d.Folder("rel/new/deeper", true, fd, err), bnOk);
    struct stat st {};
    EXPECT_EQ(::stat((g + "/real/new/deeper").c_str(), &st), 0);
    EXPECT_EQ(d.Folder("dangling/sub", true, fd, err), bnOutside);
    EXPECT_EQ(d.Folder("abs/new", true, fd, err), bnOutside);
    EXPECT_FALSE(vesktest::Exists(outside / "new"));
    EXPECT_FALSE(vesktest::Exists(outside / "missing"));

    // A final link is looked through without being followed for writing.
    bool exists = false;
    for (const auto& [leaf, want] : {std::pair<std::string, TBeneath>{"file.txt", bnOk},
                                     {"abs", bnOutside},
                                     {"dangling", bnOutside},
                                     {"rel", bnOk},
                                     {"nothing", bnOk}}) {
        EXPECT_EQ(d.Inspect(d.Root(), "", leaf, st, exists, err), want) << leaf;
        EXPECT_EQ(exists, leaf != "nothing") << leaf;
    }
}

TEST_P(Beneath, CachedFolderHandlesStayValidBeyondTheCacheSize) {
    vesktest::TempDir game;
    TSafeDir d;
    ASSERT_TRUE(d.Open(game.path()));
    // More folders than handles kept: each lookup still gives a working one.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 300; ++i) {
            int fd = -1, err = 0;
            const std::string rel = "d" + std::to_string(i % 7) + "/s" + std::to_string(i);
            ASSERT_EQ(d.Folder(rel, true, fd, err), bnOk) << rel;
            const int f = ::openat(fd, "probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(f, 0) << rel;
            ::close(f);
        }
    EXPECT_TRUE(vesktest::Exists(game / "d5/s299/probe"));
}

INSTANTIATE_TEST_SUITE_P(Lookups, Beneath, ::testing::Values(false, true), Name);

TEST(SafeDir, EmptyPathIsNoFolder) {
    TSafeDir d;
    EXPECT_FALSE(d.Open(""));
    EXPECT_FALSE(d.IsOpen());
}

class ReplaceFile : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { SetNamedTempFilesForTests(GetParam()); }
    void TearDown() override { SetNamedTempFilesForTests(false); }
};

TEST_P(ReplaceFile, NewContentArrivesWholeOrNotAtAll) {
    vesktest::TempDir dir;
    vesktest::WriteFile(dir / "f", "old content");
    ::chmod((dir / "f").c_str(), 0750);
    const int fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat old {};
    ASSERT_EQ(::fstatat(fd, "f", &old, 0), 0);
    auto names = [&] {
        auto n = ListDirectory(dir.path());
        std::sort(n.begin(), n.end());
        return n;
    };

    // Dropped: the old file stays, nothing else is left.
    {
        TReplaceFile r;
        int err = 0;
        bool unnamed = true;
        ASSERT_TRUE(r.Begin(fd, "f", unnamed, err));
        ASSERT_EQ(::write(r.Fd(), "half", 4), 4);
    }
    EXPECT_EQ(vesktest::ReadFile(dir / "f"), "old content");
    EXPECT_EQ(names(), std::vector<std::string>{"f"});

    // A temporary file an interrupted run left is taken over (or stays out
    // of the way, for an unnamed file).
    vesktest::WriteFile(dir / TReplaceFile::TempName("f"), "stale leftover");
    TReplaceFile r;
    int err = 0;
    bool unnamed = true;
    ASSERT_TRUE(r.Begin(fd, "f", unnamed, err));
    ASSERT_EQ(::write(r.Fd(), "new", 3), 3);
    // Only while nothing stands there: the old file is found and kept, the
    // new content waits.
    EXPECT_EQ(r.Commit(nullptr, true), EEXIST);
    EXPECT_EQ(vesktest::ReadFile(dir / "f"), "old content");
    ASSERT_EQ(r.Commit(&old, false), 0);
    EXPECT_EQ(vesktest::ReadFile(dir / "f"), "new");
    struct stat now {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0750u); // the mode carried over
    EXPECT_EQ(names(), std::vector<std::string>{"f"});

    // A new name takes the content at once.
    TReplaceFile fresh;
    ASSERT_TRUE(fresh.Begin(fd, "g", unnamed, err));
    ASSERT_EQ(::write(fresh.Fd(), "g", 1), 1);
    EXPECT_EQ(fresh.Commit(nullptr, true), 0);
    EXPECT_EQ(vesktest::ReadFile(dir / "g"), "g");
    EXPECT_EQ(names(), (std::vector<std::string>{"f", "g"}));
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplaceFile, ::testing::Values(false, true),
                         [](const auto& I) { return I.param ? "Named" : "Unnamed"; });

TEST(ReplaceFileNames, TempNamesFitEveryLeaf) {
    // Names too long for a prefix and suffix still get a temporary name.
    const std::string longName(250, 'n');
    EXPECT_LE(TReplaceFile::TempName(longName).size(), 255u);
    EXPECT_NE(TReplaceFile::TempName(longName), TReplaceFile::TempName(longName + "x"));
    EXPECT_EQ(TReplaceFile::TempName("x.lua"), ".x.lua.vesk-new");
}

TEST(RenameNoReplace, EveryFallbackKeepsAnExistingTarget) {
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        SetRenameFallbackForTests(level);
        vesktest::TempDir dir;
        vesktest::WriteFile(dir / "a", "A");
        vesktest::WriteFile(dir / "taken", "T");
        EXPECT_EQ(RenameNoReplace(AT_FDCWD, dir / "a", AT_FDCWD, dir / "taken"), EEXIST);
        EXPECT_EQ(vesktest::ReadFile(dir / "a"), "A");
        EXPECT_EQ(vesktest::ReadFile(dir / "taken"), "T");
        EXPECT_EQ(RenameNoReplace(AT_FDCWD, dir / "a", AT_FDCWD, dir / "free"), 0);
        EXPECT_EQ(vesktest::ReadFile(dir / "free"), "A");
        EXPECT_FALSE(vesktest::Exists(dir / "a"));
        EXPECT_EQ(RenameNoReplace(AT_FDCWD, dir / "gone", AT_FDCWD, dir / "other"), ENOENT);
    }
    SetRenameFallbackForTests(0);
}

TEST(FolderLock, OneHolderAtATime) {
    vesktest::TempDir game;
    TFolderLock first, second;
    EXPECT_FALSE(TFolderLock::IsHeld(game.path()));
    EXPECT_EQ(first.Acquire(game.path()), TFolderLock::flLocked);
    EXPECT_TRUE(TFolderLock::IsHeld(game.path()));
    // Another holder in this very process is refused too: the lock belongs
    // to the open file, not to the process.
    EXPECT_EQ(second.Acquire(game.path()), TFolderLock::flHeld);
    first.Release();
    EXPECT_FALSE(TFolderLock::IsHeld(game.path()));
    EXPECT_EQ(second.Acquire(game.path()), TFolderLock::flLocked);
    // A folder that cannot hold a lock file holds nothing, and stops nobody.
    TFolderLock none;
    EXPECT_EQ(none.Acquire(game / "no/such/folder"), TFolderLock::flUnavailable);
}

} // namespace
