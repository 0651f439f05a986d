#include "TestSupport.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "platform/ZlibUtil.h"
#include "storage/StorageFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace vesk;

TEST(StorageFile, AddWritesFromTheStreamPositionAndMakesFolders) {
    vesktest::TempDir game;
    TStorageFile s;
    s.SetGameDir(game.path());
    TMemoryStream data(std::string("skip:content"));
    data.SetPosition(5);
    EXPECT_TRUE(s.Add(std::string("data\\sub\\a.txt"), data));
    EXPECT_EQ(vesktest::ReadFile(game / "data/sub/a.txt"), "content");
    // Replacing a longer file leaves nothing of it.
    TMemoryStream shorter(std::string("x"));
    EXPECT_TRUE(s.Add("data\\sub\\a.txt", shorter));
    EXPECT_EQ(vesktest::ReadFile(game / "data/sub/a.txt"), "x");
    // Names are in the 8-bit code page.
    TMemoryStream e(std::string("e"));
    EXPECT_TRUE(s.Add("caf\xE9.txt", e));
    EXPECT_EQ(vesktest::ReadFile(game / "caf\xC3\xA9.txt"), "e");
    EXPECT_TRUE(s.Refused().empty());
}

TEST(StorageFile, AddRawInflatesTheWholeStream) {
    vesktest::TempDir game;
    TStorageFile s;
    s.SetGameDir(game.path());
    const std::string content(200000, 'q');
    const std::string z = DeflateBuffer(content);
    struct Case {
        const char* what;
        std::string stored;
        uint32_t size;
        std::string want;
    } cases[] = {
        {"whole", z, uint32_t(content.size()), content},
        {"declared shorter", z, 1000, content},
        {"declared longer", z, 900000, content},
        {"cut stream keeps what inflated", z.substr(0, z.size() / 2), uint32_t(content.size()), ""},
        {"not zlib", "garbage", 10, ""},
    };
    for (const auto& c : cases) {
        TMemoryStream d(c.stored);
        d.Seek(0, soEnd); // AddRaw reads from the start whatever the position
        EXPECT_TRUE(s.AddRaw("r.bin", d, c.size)) << c.what;
        std::string got = vesktest::ReadFile(game / "r.bin");
        if (std::string(c.what) == "cut stream keeps what inflated") {
            EXPECT_GT(got.size(), 0u);
            EXPECT_LT(got.size(), content.size());
            EXPECT_EQ(got, content.substr(0, got.size()));
        } else {
            EXPECT_EQ(got, c.want) << c.what;
        }
    }
}

TEST(StorageFile, FileHeldByAnotherProcessIsLeftAlone) {
    vesktest::TempDir game;
    vesktest::WriteFile(game / "busy.txt", "old");
    TStorageFile s;
    s.SetGameDir(game.path());
    TFileStream other(game / "busy.txt", fmOpenReadWrite);
    ASSERT_TRUE(other.TryLock(true));
    TMemoryStream d(std::string("new"));
    EXPECT_FALSE(s.Add("busy.txt", d));
    TMemoryStream z(DeflateBuffer("new"));
    EXPECT_FALSE(s.AddRaw("busy.txt", z, 3));
    EXPECT_EQ(vesktest::ReadFile(game / "busy.txt"), "old");
}

TEST(StorageFile, DeleteSaysWhetherAFileWent) {
    vesktest::TempDir game;
    vesktest::WriteFile(game / "data/a.txt", "a");
    TStorageFile s;
    s.SetGameDir(game.path());
    EXPECT_TRUE(s.Delete("data\\a.txt"));
    EXPECT_FALSE(vesktest::Exists(game / "data/a.txt"));
    EXPECT_FALSE(s.Delete("data\\a.txt"));
    EXPECT_FALSE(s.Delete(std::string("never.txt")));
}

TEST(StorageFile, NamesLeavingTheGameFolderAreRefusedAndRecorded) {
    vesktest::TempDir root;
    const std::string game = root / "game";
    vesktest::WriteFile(game + "/keep.txt", "k");
    vesktest::WriteFile(root / "victim.txt", "precious");
    vesktest::WriteFile(root / "elsewhere/v2.txt", "precious");
    ASSERT_EQ(::symlink((root / "elsewhere").c_str(), (game + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((root / "victim.txt").c_str(), (game + "/v.lnk").c_str()), 0);

    TStorageFile s;
    s.SetGameDir(game);
    const std::vector<std::pair<std::string, TGamePathRefusal>> names = {
        {"..\\victim.txt", gsParent},    {"..\\..\\x", gsParent},  {"\\etc\\x", gsAbsolute},
        {"/etc/x", gsAbsolute},          {"C:\\x", gsDrive},       {"C:x", gsDrive},
        {"link\\v2.txt", gsOutsideLink}, {"v.lnk", gsOutsideLink},
    };
    for (const auto& [name, why] : names) {
        TMemoryStream d(std::string("evil"));
        EXPECT_FALSE(s.Add(name, d)) << name;
        TMemoryStream z(DeflateBuffer("evil"));
        EXPECT_FALSE(s.AddRaw(name, z, 4)) << name;
        EXPECT_FALSE(s.Delete(name)) << name;
    }
    ASSERT_EQ(s.Refused().size(), names.size() * 3);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(s.Refused()[i * 3].Name, names[i].first);
        EXPECT_EQ(s.Refused()[i * 3].Reason, names[i].second) << names[i].first;
    }
    EXPECT_EQ(vesktest::ReadFile(root / "victim.txt"), "precious");
    EXPECT_EQ(vesktest::ReadFile(root / "elsewhere/v2.txt"), "precious");
    EXPECT_FALSE(vesktest::Exists("/etc/x"));
    EXPECT_TRUE(vesktest::Exists(game + "/v.lnk"));
    // The folder itself still takes safe names.
    TMemoryStream d(std::string("fine"));
    EXPECT_TRUE(s.Add("sub\\fine.txt", d));
    EXPECT_EQ(vesktest::ReadFile(game + "/sub/fine.txt"), "fine");
    s.ClearRefused();
    EXPECT_TRUE(s.Refused().empty());
}

// A write that fails is reported, never taken for a success, and leaves the
// file as it was: a new file absent, an old one whole.
TEST(StorageFile, FailedWritesAreReportedAndLeaveTheOldFile) {
    vesktest::SmallDisk disk(256 * 1024);
    if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
    vesktest::WriteFile(disk / "System/x.lua", "old lua");
    vesktest::WriteFile(disk / "taken/blocker", "b");
    TStorageFile s;
    ASSERT_TRUE(s.Open(disk.path()));

    // Bigger than the disk: ENOSPC on the way, the old file untouched.
    const std::string big(1024 * 1024, 'z');
    TMemoryStream data(big);
    EXPECT_FALSE(s.Add("System\\x.lua", data));
    EXPECT_EQ(s.LastError(), seWriteFailed);
    ASSERT_TRUE(s.WriteFailed());
    EXPECT_EQ(s.WriteFailure().Name, "System/x.lua");
    EXPECT_EQ(s.WriteFailure().Code, ENOSPC);
    EXPECT_EQ(vesktest::ReadFile(disk / "System/x.lua"), "old lua");
    TMemoryStream packed(DeflateBuffer(big));
    EXPECT_FALSE(s.AddRaw("new.bin", packed, uint32_t(big.size())));
    EXPECT_EQ(s.WriteFailure().Code, ENOSPC);
    EXPECT_FALSE(vesktest::Exists(disk / "new.bin"));

    // A folder where the file should go.
    TMemoryStream small(std::string("fits"));
    EXPECT_FALSE(s.Add("taken", small));
    EXPECT_EQ(s.WriteFailure().Code, EISDIR);
    EXPECT_EQ(vesktest::ReadFile(disk / "taken/blocker"), "b");

    // Nothing half-written is left under any name, and a file that fits
    // still goes in (the failure is not sticky).
    small.SetPosition(0);
    EXPECT_TRUE(s.Add("System\\y.lua", small));
    EXPECT_FALSE(s.WriteFailed());
    EXPECT_TRUE(s.Save());
    const auto tree = vesktest::ListTree(disk.path());
    EXPECT_EQ(tree, (std::vector<std::string>{"System/x.lua", "System/y.lua", "taken/blocker"}));
}

// The check of a name and the write used to be two lookups of one path: a
// link swapped in between sent the write wherever it pointed. Files are now
// made relative to folder handles the kernel resolved beneath the game
// folder, so the swap can only make a name refused, never followed out.
TEST(StorageFile, ALinkSwappedInWhileWritingNeverLeadsOut) {
    vesktest::TempDir root;
    const std::string game = root / "game", outside = root / "outside";
    ForceDirectories(game + "/sub");
    ForceDirectories(outside);
    ASSERT_EQ(::symlink(outside.c_str(), (game + "/swap").c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // "sub" and the link trade places, over and over.
        while (!stop)
            ::renameat2(AT_FDCWD, (game + "/sub").c_str(), AT_FDCWD, (game + "/swap").c_str(),
                        RENAME_EXCHANGE);
    });
    int written = 0, refused = 0;
    for (int i = 0; i < 3000; ++i) {
        TStorageFile s; // fresh handles each time: every name is looked up anew
        s.SetGameDir(game);
        TMemoryStream d(std::string("x"));
        if (s.Add("sub\\f" + std::to_string(i), d))
            ++written;
        else
            refused += !s.Refused().empty();
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(ListDirectory(outside).empty())
        << ListDirectory(outside).size() << " files written outside";
    EXPECT_GT(written, 0);
    EXPECT_EQ(written + refused, 3000);
}
