#include "TestSupport.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "platform/ZlibUtil.h"
#include "storage/StorageFile.h"

#include <gtest/gtest.h>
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

TEST(StorageFile, AddRawInflatesUpToTheDeclaredSize) {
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
        {"declared shorter", z, 1000, content.substr(0, 1000)},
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
