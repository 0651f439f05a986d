/*
 * Tests the RGZ reader, which takes a gzip-wrapped stream of records and hands each file record to
 * an ExtractAll callback, using a ".temp" file beside the archive while it walks. Archives are
 * built either by the writer from a folder tree or by hand with FileRec and Wrap, then walked and
 * compared with the names, sizes and bytes expected.
 */
#include "TestSupport.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "storage/StorageRGZ.h"
#include "storage/VeskWriter.h"

#include <gtest/gtest.h>

using namespace vesk;
using vesktest::Le32;

namespace {

// One file the callback was given; defaulted equality lets whole walks be compared as vectors.
struct Seen {
    std::string name;
    uint32_t size;
    std::string data;
    bool operator==(const Seen&) const = default;
};

// Builds a file record: 'f', a length byte counting the name plus its terminator, the name, a NUL,
// the little-endian size, then the content. For "a" with "1" the bytes are f, 0x02, a, 0x00, 01 00
// 00 00, 1.
std::string FileRec(const std::string& name, const std::string& content) {
    return "f" + std::string(1, char(name.size() + 1)) + name + '\0' +
           Le32(uint32_t(content.size())) + content;
}

// Gzips a record stream into the form the reader opens.
std::string Wrap(const std::string& content) {
    TMemoryStream in(content), out;
    GzipWriteStream(in, out);
    return out.ToString();
}

// Walks the archive at Path with the game folder Game; checks every call's
// fixed arguments and that the temporary file is gone afterwards.
std::vector<Seen> Walk(const std::string& Path, const std::string& Game, int stopAfter = -1) {
    TStorageRGZ s;
    s.SetGameDir(Game);
    EXPECT_TRUE(s.Open(Path));
    EXPECT_EQ(s.TargetType(), dtFile);
    std::vector<Seen> out;
    s.ExtractAll([&](const char* n, uint32_t size, TVeskFileFlag f, bool raw, TStream& d) {
        EXPECT_EQ(f, ftAdd);
        EXPECT_FALSE(raw);
        // Every entry is handed over rewound to its start and in plain form, never raw.
        EXPECT_EQ(d.Position(), 0);
        // The temporary file exists for the whole walk and is removed when it ends.
        EXPECT_TRUE(vesktest::Exists(Path + ".temp"));
        out.push_back({n, size, d.ReadString(size_t(d.Size()))});
        // Returning false ends the walk; with stopAfter 2, the second entry returns false and no
        // third is asked for.
        return stopAfter < 0 || int(out.size()) < stopAfter;
    });
    EXPECT_FALSE(vesktest::Exists(Path + ".temp"));
    return out;
}

} // namespace

TEST(StorageRGZ, WriterOutputWalksBackWithFoldersMadeFirst) {
    vesktest::TempDir dir, game;
    vesktest::WriteFile(dir / "src/readme.txt", "hello");
    vesktest::WriteFile(dir / "src/data/deep/er/x.bin", std::string(300000, '\x7f'));
    vesktest::WriteFile(dir / "src/empty", "");
    WriteRGZArchive(dir / "p.rgz", CollectTreeFiles(dir / "src"));
    // The writer leaves no side file of its records behind.
    EXPECT_FALSE(vesktest::Exists(dir / "p.rgz.records"));

    TStorageRGZ s;
    s.SetGameDir(game.path());
    ASSERT_TRUE(s.Open(dir / "p.rgz"));
    std::vector<Seen> got;
    s.ExtractAll([&](const char* n, uint32_t size, TVeskFileFlag, bool, TStream& d) {
        if (std::string(n) == "data\\deep\\er\\x.bin") {
            // The deep folder already exists by the time its file reaches the callback.
            EXPECT_TRUE(DirectoryExists(game / "data/deep/er"));
        }
        got.push_back({n, size, d.ReadString(size_t(d.Size()))});
        return true;
    });
    // The empty file still arrives as an entry of size zero.
    EXPECT_EQ(got,
              (std::vector<Seen>{{"data\\deep\\er\\x.bin", 300000, std::string(300000, '\x7f')},
                                 {"empty", 0, ""},
                                 {"readme.txt", 5, "hello"}}));
    EXPECT_FALSE(vesktest::Exists(dir / "p.rgz.temp"));
}

TEST(StorageRGZ, RecordWalkRules) {
    vesktest::TempDir dir, game;
    // Each case is a raw record stream. Unknown bytes and 'd' folder records yield nothing. The
    // length byte covers the name and one final byte that is dropped, so "f\x03abc" names "ab". A
    // size or length running past the end, or a record cut short, ends the walk quietly after the
    // entries before it.
    struct Case {
        const char* what;
        std::string content;
        std::vector<Seen> want;
    } cases[] = {
        {"folders and unknown bytes do nothing",
         "d\x04"
         "abc"
         "zz\x01" +
             FileRec("a", "1") + "\xff" + FileRec("b", "22") + "e",
         {{"a", 1, "1"}, {"b", 2, "22"}}},
        {"end record stops the walk", FileRec("a", "1") + "e" + FileRec("b", "2"), {{"a", 1, "1"}}},
        {"no end record", FileRec("a", "1") + FileRec("b", "2"), {{"a", 1, "1"}, {"b", 1, "2"}}},
        {"last name byte is the terminator",
         "f\x03"
         "abc" +
             Le32(1) + "x" + "e",
         {{"ab", 1, "x"}}},
        {"size past the end",
         FileRec("a", "1") +
             "f\x02"
             "b" +
             '\0' + Le32(1000) + "xyz",
         {{"a", 1, "1"}}},
        {"record cut in its name",
         FileRec("a", "1") + "f\x09"
                             "abc",
         {{"a", 1, "1"}}},
        {"record cut in its size",
         FileRec("a", "1") +
             "f\x02"
             "b" +
             '\0' + "\x01",
         {{"a", 1, "1"}}},
        {"folder length past the end",
         FileRec("a", "1") + "d\xff"
                             "ab",
         {{"a", 1, "1"}}},
        {"empty content", "", {}},
    };
    for (const auto& c : cases) {
        vesktest::WriteFile(dir / "c.rgz", Wrap(c.content));
        EXPECT_EQ(Walk(dir / "c.rgz", game.path()), c.want) << c.what;
    }
}

TEST(StorageRGZ, CallbackFalseStopsTheWalk) {
    vesktest::TempDir dir, game;
    vesktest::WriteFile(dir / "c.rgz", Wrap(FileRec("a", "1") + FileRec("b", "2") + "e"));
    // A callback that returns false after the first entry leaves the second unread.
    EXPECT_EQ(Walk(dir / "c.rgz", game.path(), 1).size(), 1u);
}

TEST(StorageRGZ, ContainerErrorsRaiseAndLeaveNoTemporaryFile) {
    vesktest::TempDir dir, game;
    std::string good = Wrap(FileRec("a", std::string(5000, 'a')) + "e");
    std::string badCrc = good;
    // The byte six from the end lies in the gzip trailer's CRC32, so only the checksum fails.
    badCrc[badCrc.size() - 6] ^= 1;
    // A bad CRC, a stream cut in its data and a bare header plus one byte all throw
    // EDecompressionError instead of yielding partial content.
    for (const std::string& bytes :
         {badCrc, good.substr(0, good.size() - 20), good.substr(0, 11)}) {
        vesktest::WriteFile(dir / "c.rgz", bytes);
        TStorageRGZ s;
        s.SetGameDir(game.path());
        ASSERT_TRUE(s.Open(dir / "c.rgz"));
        EXPECT_THROW(
            s.ExtractAll([](const char*, uint32_t, TVeskFileFlag, bool, TStream&) { return true; }),
            EDecompressionError);
        EXPECT_FALSE(vesktest::Exists(dir / "c.rgz.temp"));
    }
    // A content larger than the cap is refused before it fills the disk.
    vesktest::WriteFile(dir / "big.rgz", Wrap(FileRec("z", std::string(4 << 20, '\0')) + "e"));
    TStorageRGZ s;
    s.SetGameDir(game.path());
    // A 1 MiB cap against 4 MiB of content throws while inflating, and the temporary file is still
    // removed.
    s.SetMaxContent(1 << 20);
    ASSERT_TRUE(s.Open(dir / "big.rgz"));
    EXPECT_THROW(
        s.ExtractAll([](const char*, uint32_t, TVeskFileFlag, bool, TStream&) { return true; }),
        EDecompressionError);
    EXPECT_FALSE(vesktest::Exists(dir / "big.rgz.temp"));
}

TEST(StorageRGZ, UnsafeNamesGetNoFoldersOutsideTheGame) {
    vesktest::TempDir dir;
    const std::string game = dir / "game";
    ASSERT_TRUE(ForceDirectories(game));
    vesktest::WriteFile(dir / "c.rgz",
                        Wrap(FileRec("..\\escape\\x.txt", "1") + FileRec("\\abs\\y", "2") +
                             FileRec("ok\\z.txt", "3") + "e"));
    // The callback still receives all three names; only folder creation is limited to names inside
    // the game folder.
    auto got = Walk(dir / "c.rgz", game);
    // The names still reach the target, which refuses them.
    EXPECT_EQ(got.size(), 3u);
    EXPECT_FALSE(DirectoryExists(dir / "escape"));
    EXPECT_FALSE(DirectoryExists("/abs"));
    EXPECT_TRUE(DirectoryExists(game + "/ok"));
}

TEST(StorageRGZ, OpenAndCheckHeader) {
    vesktest::TempDir dir;
    TStorageRGZ s;
    // A missing archive and one locked by another stream each fail to open with their own error.
    EXPECT_FALSE(s.Open(dir / "missing.rgz"));
    EXPECT_EQ(s.LastError(), seFileNotFound);
    vesktest::WriteFile(dir / "c.rgz", Wrap("e"));
    {
        TFileStream other(dir / "c.rgz", fmOpenReadWrite);
        ASSERT_TRUE(other.TryLock(true));
        EXPECT_FALSE(s.Open(dir / "c.rgz"));
        EXPECT_EQ(s.LastError(), seFileInUse);
    }
    EXPECT_TRUE(s.Open(dir / "c.rgz"));
    EXPECT_EQ(s.FileName(), dir / "c.rgz");

    // Both start with the gzip magic, deflate method and no flags; the ten-byte one is refused and
    // the eleven-byte one accepted.
    TMemoryStream ten(std::string("\x1F\x8B\x08\x00", 4) + std::string(6, '\0'));
    TMemoryStream eleven(std::string("\x1F\x8B\x08\x00", 4) + std::string(7, '\0'));
    EXPECT_FALSE(s.CheckHeader(ten, ten.Size()));
    EXPECT_TRUE(s.CheckHeader(eleven, eleven.Size()));
}
