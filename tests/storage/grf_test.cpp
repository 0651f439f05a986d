// GRF archive storage: creating, adding, rewriting in place, deleting,
// renaming, saving both layouts, header checks, hostile files and the lock.
#include "TestSupport.h"
#include "platform/Paths.h"
#include "platform/ZlibUtil.h"
#include "storage/StorageGRF.h"
#include "storage/StorageManager.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using namespace vesk;
using vesktest::Le32;
using vesktest::Noise;

namespace {

std::string Header(uint32_t TableOffset, uint32_t Seeds, uint32_t Count, uint32_t Version,
                   const std::string& Key = std::string(15, '\0')) {
    return std::string("Master of Magic") + Key + Le32(TableOffset) + Le32(Seeds) + Le32(Count) +
           Le32(Version);
}

// The header of version 0x300: a 64-bit table offset and the number of
// entries itself in the count field.
std::string Header300(uint64_t TableOffset, uint32_t Count) {
    return std::string("Master of Magic") + std::string(15, '\0') +
           Le32(static_cast<uint32_t>(TableOffset)) +
           Le32(static_cast<uint32_t>(TableOffset >> 32)) + Le32(Count) + Le32(0x300);
}

std::string TableEntry(const std::string& Name, uint32_t Comp, uint32_t Aligned, uint32_t Real,
                       uint8_t Flags, uint32_t Offset) {
    return Name + '\0' + Le32(Comp) + Le32(Aligned) + Le32(Real) + static_cast<char>(Flags) +
           Le32(Offset);
}

// A version 0x200 archive with the given entries (content stored as zlib).
std::string BuildArchive(const std::vector<std::pair<std::string, std::string>>& Entries) {
    std::string body, table;
    for (const auto& [name, content] : Entries) {
        const std::string z = DeflateBuffer(content, 6);
        table += TableEntry(name, static_cast<uint32_t>(z.size()), static_cast<uint32_t>(z.size()),
                            static_cast<uint32_t>(content.size()), 1,
                            static_cast<uint32_t>(body.size()));
        body += z;
    }
    const std::string packed = DeflateBuffer(table, 6);
    return Header(static_cast<uint32_t>(body.size()), 0, static_cast<uint32_t>(Entries.size()) + 7,
                  0x200) +
           body + Le32(static_cast<uint32_t>(packed.size())) +
           Le32(static_cast<uint32_t>(table.size())) + packed;
}

std::string Extract(TStorageGRF& Grf, const std::string& Name) {
    std::string out;
    EXPECT_TRUE(Grf.ExtractToString(Name, out)) << Name << " error " << int(Grf.LastError());
    return out;
}

bool AddString(TStorageGRF& Grf, const std::string& Name, const std::string& Content) {
    TMemoryStream m(Content);
    return Grf.Add(Name, m);
}

} // namespace

TEST(Grf, MissingArchiveIsCreatedEmpty) {
    vesktest::TempDir dir;
    TStorageGRF grf;
    ASSERT_TRUE(grf.Open(dir / "new.grf"));
    EXPECT_EQ(grf.FileCount(), 0u);
    EXPECT_EQ(grf.TargetType(), dtGRF);
    grf.Close();
    const std::string expected = Header(0, 0, 7, 0x200) + Le32(8) + Le32(0) +
                                 std::string("\x78\xDA\x03\x00\x00\x00\x00\x01", 8);
    EXPECT_EQ(vesktest::ReadFile(dir / "new.grf"), expected);
    ASSERT_TRUE(grf.Open(dir / "new.grf"));
    EXPECT_EQ(grf.FileCount(), 0u);
    EXPECT_EQ(grf.Version(), 0x200u);
}

TEST(Grf, AddSaveReopenRoundTrip) {
    vesktest::TempDir dir;
    const std::map<std::string, std::string> contents = {
        {"data\\texture\\a.bmp", std::string(100000, 'a')},
        {"data\\texture\\A.bmp", "upper case is another entry"},
        {"data\\empty.txt", ""},
        {"data\\\xC0\xAF\xC0\xFA.bin", Noise(70001, 1)},
        {"root.txt", "x"},
    };
    {
        TStorageGRF grf;
        ASSERT_TRUE(grf.Open(dir / "a.grf"));
        for (const auto& [name, content] : contents)
            ASSERT_TRUE(AddString(grf, name, content));
        EXPECT_EQ(grf.FileCount(), contents.size());
        std::string out;
        EXPECT_FALSE(grf.ExtractToString(std::string("root.txt"), out));
        EXPECT_EQ(grf.LastError(), seFileChanged);
        ASSERT_TRUE(grf.Save());
        for (const auto& [name, content] : contents)
            EXPECT_TRUE(Extract(grf, name) == content);
    }
    TStorageGRF grf;
    ASSERT_TRUE(grf.Open(dir / "a.grf"));
    EXPECT_EQ(grf.FileCount(), contents.size());
    for (const auto& [name, content] : contents) {
        PLeaf leaf = grf.Find(name.c_str());
        ASSERT_NE(leaf, nullptr) << name;
        const TGRFEntry& e = *TStorageGRF::Entry(leaf);
        EXPECT_EQ(e.Flags, 0x01);
        EXPECT_EQ(e.RealSize, content.size());
        EXPECT_EQ(e.AlignedSize % 8, 0u);
        EXPECT_LT(e.AlignedSize - e.CompressedSize, 8u);
        EXPECT_TRUE(Extract(grf, name) == content) << name;
        TMemoryStream plain;
        ASSERT_TRUE(grf.ExtractToStream(name, plain));
        EXPECT_EQ(plain.Position(), plain.Size());
        EXPECT_TRUE(plain.ToString() == content);
    }
    // The walk hands over every entry once, in table order, in stored form.
    std::vector<std::string> order, walked;
    for (auto en = grf.Files().GetEnumerator(); en.MoveNext();)
        order.push_back(en.Current()->Name);
    grf.ExtractAll([&](const char* Name, uint32_t Size, TVeskFileFlag, bool Raw, TStream& Data) {
        EXPECT_TRUE(Raw);
        EXPECT_EQ(Size, contents.at(Name).size());
        EXPECT_EQ(InflateBuffer(Data.ReadString(static_cast<size_t>(Data.Size()))),
                  contents.at(Name));
        walked.push_back(Name);
        return walked.size() < 3;
    });
    EXPECT_EQ(walked, std::vector<std::string>(order.begin(), order.begin() + 3));
}

// Replaced entries never go over their own bytes while the table on the
// disk still points at them; what a save leaves unreferenced is reused.
TEST(Grf, PlacementIsCopyOnWriteAndReusesFreedSpace) {
    vesktest::TempDir dir;
    const std::string path = dir / "p.grf";
    const std::string one = Noise(500, 1);
    vesktest::WriteFile(path, BuildArchive({{"one", one}, {"two", "2222"}}));
    const int64_t oldSize = FileSizeOf(path);
    TStorageGRF grf;
    ASSERT_TRUE(grf.Open(path));
    ASSERT_TRUE(AddString(grf, "three", Noise(300, 3)));
    // A new name lands at the old end of the file.
    EXPECT_EQ(TStorageGRF::Entry(grf.Find("three"))->Offset, static_cast<uint64_t>(oldSize));
    ASSERT_TRUE(grf.Save());
    {
        const TGRFEntry& e = *TStorageGRF::Entry(grf.Find("three"));
        EXPECT_EQ(grf.TableOffset() + kGRFHeaderSize, e.Offset + e.AlignedSize);
        const std::string bytes = vesktest::ReadFile(path);
        const uint32_t packed =
            static_cast<uint32_t>(static_cast<uint8_t>(bytes[e.Offset + e.AlignedSize])) |
            static_cast<uint8_t>(bytes[e.Offset + e.AlignedSize + 1]) << 8;
        EXPECT_EQ(static_cast<uint64_t>(bytes.size()), e.Offset + e.AlignedSize + 8 + packed);
    }
    const int64_t savedSize = FileSizeOf(path);

    // Every byte the saved table references: the header, the table and the
    // entries.
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {
        {0, kGRFHeaderSize},
        {grf.TableOffset() + kGRFHeaderSize, savedSize - grf.TableOffset() - kGRFHeaderSize}};
    std::map<std::string, std::pair<uint64_t, uint64_t>> saved;
    for (const char* n : {"one", "two", "three"}) {
        const TGRFEntry& e = *TStorageGRF::Entry(grf.Find(n));
        saved[n] = {e.Offset, e.AlignedSize};
        ranges.push_back(saved[n]);
    }
    auto referenced = [&] {
        const std::string bytes = vesktest::ReadFile(path);
        std::string r;
        for (const auto& [at, len] : ranges)
            r += bytes.substr(at, len);
        return r;
    };
    const std::string before = referenced();
    ASSERT_TRUE(AddString(grf, "one", "short"));
    ASSERT_TRUE(AddString(grf, "three", "3"));
    for (const char* n : {"one", "three"}) {
        const TGRFEntry& e = *TStorageGRF::Entry(grf.Find(n));
        EXPECT_EQ(e.AlignedSize, (e.CompressedSize + 7) / 8 * 8) << n;
        // Elsewhere than the saved entry, and clear of it.
        EXPECT_TRUE(e.Offset + e.AlignedSize <= saved[n].first ||
                    e.Offset >= saved[n].first + saved[n].second)
            << n;
    }
    // Nothing the saved table references has changed, and the new bytes
    // went into the gap the first save left (the first table).
    EXPECT_EQ(FileSizeOf(path), savedSize);
    ASSERT_TRUE(AddString(grf, "four", std::string(20, '4')));
    ASSERT_TRUE(grf.Delete(std::string("two")));
    EXPECT_TRUE(referenced() == before);
    ASSERT_TRUE(grf.Save());
    // Once saved, the space of the replaced and deleted entries and of the
    // old table takes what comes next: neither a larger entry nor the next
    // table grows the file.
    const int64_t secondSize = FileSizeOf(path);
    const std::string bigger = Noise(400, 4);
    ASSERT_TRUE(AddString(grf, "one", bigger));
    EXPECT_LT(TStorageGRF::Entry(grf.Find("one"))->Offset, saved["three"].first);
    EXPECT_EQ(FileSizeOf(path), secondSize);
    ASSERT_TRUE(grf.Save());
    EXPECT_LE(FileSizeOf(path), secondSize);
    grf.Close();

    ASSERT_TRUE(grf.Open(path));
    EXPECT_EQ(grf.FileCount(), 3u);
    EXPECT_TRUE(Extract(grf, "one") == bigger);
    EXPECT_EQ(Extract(grf, "three"), "3");
    EXPECT_EQ(Extract(grf, "four"), std::string(20, '4'));
    EXPECT_EQ(grf.Find("two"), nullptr);
}

TEST(Grf, DeleteRenameAndReAdd) {
    vesktest::TempDir dir;
    const std::string path = dir / "d.grf";
    vesktest::WriteFile(path, BuildArchive({{"a", "A"}, {"b", "B"}, {"c", "C"}}));
    TStorageGRF grf;
    ASSERT_TRUE(grf.Open(path));
    TMemoryStream out;

    EXPECT_FALSE(grf.Delete(static_cast<PLeaf>(nullptr)));
    EXPECT_EQ(grf.LastError(), seInternalError);
    EXPECT_FALSE(grf.Delete(std::string("missing")));
    EXPECT_EQ(grf.LastError(), seFileNotFound);
    EXPECT_FALSE(grf.Rename(std::string("missing"), std::string("x")));
    EXPECT_EQ(grf.LastError(), seFileNotFound);

    PLeaf a = grf.Find("a");
    ASSERT_TRUE(grf.Delete(std::string("a")));
    EXPECT_EQ(grf.FileCount(), 2u);
    EXPECT_FALSE(grf.Delete(std::string("a"))); // already gone
    EXPECT_EQ(grf.LastError(), seFileNotFound);
    EXPECT_FALSE(grf.ExtractToStreamRaw(grf.Find("b"), out));
    EXPECT_EQ(grf.LastError(), seFileChanged);

    // Adding the name again reuses its record.
    ASSERT_TRUE(AddString(grf, "a", "A2"));
    EXPECT_EQ(grf.Find("a"), a);
    EXPECT_EQ(grf.FileCount(), 3u);

    ASSERT_TRUE(grf.Rename(std::string("b"), std::string("dir\\b2")));
    EXPECT_EQ(grf.Find("b"), nullptr);
    // Renaming onto a live name replaces that entry.
    ASSERT_TRUE(grf.Rename(std::string("c"), std::string("a")));
    EXPECT_EQ(grf.FileCount(), 2u);
    ASSERT_TRUE(grf.Delete(std::string("dir\\b2")));
    ASSERT_TRUE(grf.Save());
    EXPECT_EQ(Extract(grf, "a"), "C");
    std::string s;
    EXPECT_FALSE(grf.ExtractToString(std::string("dir\\b2"), s)); // deleted entries stay gone
    EXPECT_EQ(grf.LastError(), seFileNotFound);
    grf.Close();

    ASSERT_TRUE(grf.Open(path));
    EXPECT_EQ(grf.FileCount(), 1u);
    EXPECT_EQ(Extract(grf, "a"), "C");
    int walked = 0;
    grf.ExtractAll([&](const char*, uint32_t, TVeskFileFlag, bool, TStream&) { return ++walked; });
    EXPECT_EQ(walked, 1);
}

TEST(Grf, OldLayoutSaveRoundTrip) {
    vesktest::TempDir dir;
    TStorageGRF ref;
    ASSERT_TRUE(ref.Open(CopyFixture(dir, "thirdparty/grf-csharp/test200.grf")));
    for (const char* f :
         {"thirdparty/grf-csharp/test102.grf", "thirdparty/grf-csharp/test103.grf"}) {
        SCOPED_TRACE(f);
        const std::string path = CopyFixture(dir, f);
        {
            TStorageGRF grf;
            ASSERT_TRUE(grf.Open(path));
            TMemoryStream m("new");
            EXPECT_FALSE(grf.Add(std::string("new.txt"), m));
            EXPECT_EQ(grf.LastError(), seInvalidOperation);
            ASSERT_TRUE(grf.Delete(std::string("data\\balls.wav")));
            ASSERT_TRUE(
                grf.Rename(std::string("data\\11001.txt"), std::string("data\\renamed.txt")));
            ASSERT_TRUE(grf.Save());
        }
        TStorageGRF grf;
        ASSERT_TRUE(grf.Open(path));
        EXPECT_EQ(grf.FileCount(), 8u);
        EXPECT_EQ(grf.Find("data\\balls.wav"), nullptr);
        EXPECT_EQ(Extract(grf, "data\\renamed.txt"), Extract(ref, "data\\11001.txt"));
        for (auto en = grf.Files().GetEnumerator(); en.MoveNext();) {
            const std::string name = en.Current()->Name;
            if (name != "data\\renamed.txt") {
                EXPECT_TRUE(Extract(grf, name) == Extract(ref, name)) << name;
            }
        }
    }
}

TEST(Grf, HeaderChecks) {
    vesktest::TempDir dir, game;
    std::string ascending(15, '\0');
    for (int i = 0; i < 15; ++i)
        ascending[i] = static_cast<char>(i);
    std::string oddKey(15, '\0');
    oddKey[7] = 1;
    std::string shortAscending = ascending;
    shortAscending[14] = 0;
    const std::string body = Le32(8) + Le32(0) + DeflateBuffer({}, 9);
    const struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        TStorageError error;
        bool grf = true; // taken for a GRF archive when applied as a patch
    } cases[] = {
        {"zero key", Header(0, 0, 7, 0x200) + body, true, seSuccess},
        {"ascending key", Header(0, 0, 7, 0x200, ascending) + body, true, seSuccess},
        {"other key", Header(0, 0, 7, 0x200, oddKey) + body, false, seInvalidWatermark},
        {"broken ascending key", Header(0, 0, 7, 0x200, shortAscending), false, seInvalidWatermark},
        {"wrong magic", "Master of Magix" + std::string(31, '\0'), false, seInvalidFile, false},
        {"empty file", "", false, seInvalidFile, false},
        {"magic only", "Master of Magic", false, seOpenFailed, false},
        {"magic and one byte", "Master of Magic" + std::string(1, '\0'), false, seOpenFailed},
        {"short header", Header(0, 0, 7, 0x200).substr(0, 40), false, seOpenFailed},
        {"no entries, old version", Header(0, 0, 7, 0x103), true, seSuccess},
        {"seeds cancel the count", Header(0, 5, 12, 0x102), true, seSuccess},
        {"unknown version", Header(0, 0, 9, 0x400) + body, false, seInvalidVersion},
        // No entries: nothing to understand, whatever the version says.
        {"unknown version, no entries", Header(0, 0, 7, 0x400), true, seSuccess},
        {"unknown version, seeds cancel the count", Header(0, 3, 10, 0x999), true, seSuccess},
        {"version 0x300, no entries", Header300(0, 0) + Le32(0) + body, true, seSuccess},
        {"version 0x300, table past the end", Header300(0x100000000ull, 1), false, seOpenFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vesktest::WriteFile(dir / "h.grf", c.bytes);
        {
            TStorageGRF grf;
            EXPECT_EQ(grf.Open(dir / "h.grf"), c.ok);
            EXPECT_EQ(grf.LastError(), c.error);
            if (c.ok) {
                EXPECT_EQ(grf.FileCount(), 0u);
            }
        }
        // Applied as a patch, a file is opened as a GRF archive only when it
        // begins like one and fails as the archive does; anything else is
        // not an archive at all.
        TStorageManager manager;
        manager.SetGameDir(game.path());
        manager.SetDefaultGRF("data.grf");
        const bool applied = manager.PatchFile(dir / "h.grf");
        EXPECT_EQ(applied, c.grf && c.ok);
        if (!applied) {
            EXPECT_EQ(manager.LastError(), c.grf ? c.error : seInvalidFile);
        }
    }
}

TEST(Grf, ThirdPartyLoaderCases) {
    vesktest::TempDir dir;
    const struct {
        const char* file;
        bool ok;
        TStorageError error;
    } cases[] = {
        {"incorrect-version.grf", true, seSuccess},
        {"not-grf.grf", false, seInvalidFile},
        {"corrupted.grf", false, seInvalidFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TStorageGRF grf;
        EXPECT_EQ(grf.Open(CopyFixture(dir, std::string("thirdparty/grf-loader/") + c.file)), c.ok);
        EXPECT_EQ(grf.LastError(), c.error);
        EXPECT_EQ(grf.FileCount(), 0u);
    }

    TStorageGRF grf;
    ASSERT_TRUE(grf.Open(CopyFixture(dir, "thirdparty/grf-loader/with-files.grf")));
    EXPECT_EQ(grf.FileCount(), 7u);
    {
        // The same archive in the layout with 64-bit offsets: the same
        // entries, the same stored bytes.
        TStorageGRF wide;
        ASSERT_TRUE(wide.Open(CopyFixture(dir, "thirdparty/grf-loader/with-files-v300.grf")));
        EXPECT_EQ(wide.Version(), 0x300u);
        EXPECT_EQ(wide.FileCount(), 7u);
        for (auto en = grf.Files().GetEnumerator(); en.MoveNext();) {
            const TGRFEntry& e = *TStorageGRF::Entry(en.Current());
            PLeaf other = wide.Find(en.Current()->Name);
            ASSERT_NE(other, nullptr) << en.Current()->Name;
            const TGRFEntry& w = *TStorageGRF::Entry(other);
            EXPECT_EQ(w.CompressedSize, e.CompressedSize);
            EXPECT_EQ(w.RealSize, e.RealSize);
            EXPECT_EQ(w.Flags, e.Flags);
            TMemoryStream a, b;
            EXPECT_EQ(grf.ExtractToStreamRaw(en.Current(), a), wide.ExtractToStreamRaw(other, b));
            EXPECT_TRUE(a.ToString() == b.ToString()) << en.Current()->Name;
        }
        EXPECT_EQ(Extract(wide, "compressed-des-full"), Extract(grf, "compressed"));
    }
    const std::string plain = Extract(grf, "compressed");
    EXPECT_EQ(plain.size(), 74u);
    for (const char* n : {"compressed-des-header", "compressed-des-full"})
        EXPECT_EQ(Extract(grf, n), plain) << n;
    EXPECT_EQ(Extract(grf, "big-compressed-des-full").size(), 658u);
    // A folder is no file; stored bytes that do not inflate raise.
    std::string out;
    EXPECT_FALSE(grf.ExtractToString(std::string("folder"), out));
    EXPECT_EQ(grf.LastError(), seInvalidOperation);
    EXPECT_THROW(grf.ExtractToString(std::string("corrupted"), out), EDecompressionError);
    EXPECT_THROW(grf.ExtractToString(std::string("raw"), out), EDecompressionError);
    TMemoryStream raw;
    ASSERT_TRUE(grf.ExtractToStreamRaw(grf.Find("raw"), raw));
    EXPECT_EQ(raw.Size(), 74);
    EXPECT_EQ(raw.Position(), 0);
}

TEST(Grf, HostileTablesFailCleanly) {
    vesktest::TempDir dir;
    const std::string good = DeflateBuffer(TableEntry("a", 8, 8, 1, 1, 0), 6);
    auto archive = [](uint32_t Count, const std::string& Body, uint32_t Comp, uint32_t Real,
                      const std::string& Packed) {
        return Header(static_cast<uint32_t>(Body.size()), 0, Count + 7, 0x200) + Body + Le32(Comp) +
               Le32(Real) + Packed;
    };
    const std::string body(8, 'x');
    const uint32_t gl = static_cast<uint32_t>(good.size());
    const struct Case {
        const char* what;
        std::string bytes;
        TStorageError error;
    } cases[] = {
        {"compressed size past the end", archive(1, body, gl + 1, 22, good), seDataCorrupt},
        {"huge compressed size", archive(1, body, 0xFFFFFFFF, 22, good), seDataCorrupt},
        {"real size too small", archive(1, body, gl, 21, good), seDataCorrupt},
        {"real size too large", archive(1, body, gl, 23, good), seDataCorrupt},
        {"absurd real size", archive(1, body, gl, 0xFFFFFFF0, good), seDataCorrupt},
        {"count past the table", archive(2, body, gl, 22, good), seDataCorrupt},
        {"huge count", archive(0x7FFFFFFF, body, gl, 22, good), seDataCorrupt},
        {"count below seeds", Header(8, 9, 7, 0x200) + body + Le32(gl) + Le32(22) + good,
         seDataCorrupt},
        {"name without end", archive(1, body, 0, 3, ""), seDataCorrupt},
        {"table not zlib", archive(1, body, 22, 22, std::string(22, 'z')), seOpenFailed},
        {"table offset past the end", Header(0x7FFFFFF0, 0, 8, 0x200), seOpenFailed},
        {"table cut short", archive(1, body, gl, 22, good).substr(0, 60), seOpenFailed},
        {"old table cut short", Header(0, 0, 8, 0x102) + Le32(30) + "ab", seOpenFailed},
        {"old name length below six", Header(0, 0, 8, 0x103) + Le32(2) + std::string(40, 0),
         seOpenFailed},
        {"old huge count", Header(0, 0, 0xFFFFFFFF, 0x100) + Le32(1) + std::string(30, 0),
         seOpenFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vesktest::WriteFile(dir / "bad.grf", c.bytes);
        TStorageGRF grf;
        EXPECT_FALSE(grf.Open(dir / "bad.grf"));
        EXPECT_EQ(grf.LastError(), c.error);
        EXPECT_EQ(grf.Files().Count(), 0u);
        // The storage stays usable.
        ASSERT_TRUE(grf.Open(dir / "fresh.grf"));
        grf.Close();
        DeleteFile(dir / "fresh.grf");
    }

    // Entries whose recorded place or size is impossible.
    const std::string z = DeflateBuffer("hello", 6);
    const uint32_t zl = static_cast<uint32_t>(z.size());
    const std::string body2 = z + std::string(8 - zl % 8, '\0');
    std::string table = TableEntry("past", zl, zl, 5, 1, 0x10000) +
                        TableEntry("long", zl, 0x7FFFFFF0, 5, 3, 0) +
                        TableEntry("bomb", zl, zl, 0xFFFFFFF0, 1, 0) +
                        TableEntry("short", zl, zl, 2, 1, 0) + TableEntry("ok", zl, zl, 5, 5, 0);
    const std::string packed = DeflateBuffer(table, 6);
    vesktest::WriteFile(dir / "entries.grf",
                        Header(static_cast<uint32_t>(body2.size()), 0, 12, 0x200) + body2 +
                            Le32(static_cast<uint32_t>(packed.size())) +
                            Le32(static_cast<uint32_t>(table.size())) + packed);
    TStorageGRF grf;
    ASSERT_TRUE(grf.Open(dir / "entries.grf"));
    std::string out;
    TMemoryStream m;
    for (const char* n : {"past", "long"}) {
        EXPECT_FALSE(grf.ExtractToString(std::string(n), out)) << n;
        EXPECT_EQ(grf.LastError(), seDataCorrupt);
        EXPECT_FALSE(grf.ExtractToStreamRaw(grf.Find(n), m)) << n;
    }
    EXPECT_EQ(Extract(grf, "bomb"), "hello"); // the recorded size only bounds the output
    EXPECT_THROW(grf.ExtractToString(std::string("short"), out), EDecompressionError);
    // The header cipher over plain bytes gives garbage, reported as such.
    EXPECT_THROW(grf.ExtractToString(std::string("ok"), out), EDecompressionError);
}

// A table of megabytes is inflated while its entries are filed: every entry
// must come through whole, and a stream that breaks, stops early or holds
// more than recorded must fail the open wherever the break lies.
TEST(Grf, LargeTablesLoadWholeOrNotAtAll) {
    vesktest::TempDir dir;
    const std::string z = DeflateBuffer("entry", 6);
    const uint32_t zl = static_cast<uint32_t>(z.size());
    constexpr uint32_t kCount = 40000;
    std::string table;
    for (uint32_t i = 0; i < kCount; ++i)
        table += TableEntry("data\\big\\entry_" + std::to_string(i) + ".txt", zl, zl, 5, 1, 0);
    auto archive = [&](uint32_t Count, uint32_t Real, const std::string& Packed) {
        return Header(zl, 0, Count + 7, 0x200) + z + Le32(static_cast<uint32_t>(Packed.size())) +
               Le32(Real) + Packed;
    };
    const uint32_t real = static_cast<uint32_t>(table.size());
    ASSERT_GT(real, 1u << 20); // several of the inflater's slices
    const std::string packed = DeflateBuffer(table, 6);
    ASSERT_GT(packed.size(), 64u << 10); // too big to be inflated inline

    vesktest::WriteFile(dir / "big.grf", archive(kCount, real, packed));
    {
        TStorageGRF grf;
        ASSERT_TRUE(grf.Open(dir / "big.grf"));
        EXPECT_EQ(grf.Files().Count(), kCount);
        for (uint32_t i = 0; i < kCount; i += 997) {
            const std::string name = "data\\big\\entry_" + std::to_string(i) + ".txt";
            PLeaf leaf = grf.Find(name.c_str());
            ASSERT_NE(leaf, nullptr) << name;
            EXPECT_EQ(TStorageGRF::Entry(leaf)->CompressedSize, zl);
            EXPECT_EQ(TStorageGRF::Entry(leaf)->Offset, kGRFHeaderSize);
        }
        EXPECT_EQ(Extract(grf, "data\\big\\entry_39999.txt"), "entry");
    }

    std::string broken = packed;
    for (size_t i = broken.size() * 3 / 5; i < broken.size() * 3 / 5 + 64; ++i)
        broken[i] = static_cast<char>(~broken[i]);
    const std::string cut = table.substr(0, table.size() - 5); // last entry lacks 5 bytes
    const struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"stream damaged past the middle", archive(kCount, real, broken)},
        {"one entry more than the table holds", archive(kCount + 1, real, packed)},
        {"last entry cut short", archive(kCount, real - 5, DeflateBuffer(cut, 6))},
        {"stream longer than recorded", archive(kCount - 1, real - 100, packed)},
        {"stream shorter than recorded", archive(kCount, real + 100, packed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vesktest::WriteFile(dir / "bad.grf", c.bytes);
        TStorageGRF grf;
        EXPECT_FALSE(grf.Open(dir / "bad.grf"));
        EXPECT_TRUE(grf.LastError() == seDataCorrupt || grf.LastError() == seOpenFailed)
            << int(grf.LastError());
        EXPECT_EQ(grf.Files().Count(), 0u);
        ASSERT_TRUE(grf.Open(dir / "big.grf")); // the storage stays usable
        EXPECT_EQ(grf.Files().Count(), kCount);
    }
}

TEST(Grf, ExtractToFileKeepsToTheChosenFolder) {
    vesktest::TempDir dir;
    const std::string path = dir / "f.grf";
    vesktest::WriteFile(path, BuildArchive({{"data\\sub\\file.txt", "content"},
                                            {"..\\..\\escape.txt", "bad"},
                                            {"a/../../slash.txt", "bad2"},
                                            {"data\\..", "dots"}}));
    ForceDirectories(dir / "out");
    TStorageGRF grf;
    ASSERT_TRUE(grf.Open(path));
    ASSERT_TRUE(grf.ExtractToFile(std::string("data\\sub\\file.txt"), dir / "out/ignored.name"));
    EXPECT_EQ(vesktest::ReadFile(dir / "out/file.txt"), "content");
    ASSERT_TRUE(grf.ExtractToFile(std::string("..\\..\\escape.txt"), dir / "out/x"));
    EXPECT_EQ(vesktest::ReadFile(dir / "out/escape.txt"), "bad");
    ASSERT_TRUE(grf.ExtractToFile(std::string("a/../../slash.txt"), dir / "out/x"));
    EXPECT_EQ(vesktest::ReadFile(dir / "out/slash.txt"), "bad2");
    EXPECT_FALSE(grf.ExtractToFile(std::string("data\\.."), dir / "out/x"));
    EXPECT_EQ(grf.LastError(), seInvalidOperation);
    EXPECT_FALSE(grf.ExtractToFile(std::string("nothing"), dir / "out/x"));
    EXPECT_EQ(grf.LastError(), seFileNotFound);
    EXPECT_EQ(ListDirectory(dir / "out").size(), 3u);
}

TEST(Grf, SecondWriterIsRefused) {
    vesktest::TempDir dir;
    const std::string path = dir / "lock.grf";
    TStorageGRF first;
    ASSERT_TRUE(first.Open(path));

    // Another process cannot open it while this one holds it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TStorageGRF other;
        const bool opened = other.Open(path);
        _exit(!opened && other.LastError() == seFileInUse ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    TStorageGRF second;
    EXPECT_FALSE(second.Open(path));
    EXPECT_EQ(second.LastError(), seFileInUse);
    first.Close();
    EXPECT_TRUE(second.Open(path));
}

// Entries copied from windows onto other files (a patch archive's entries)
// are read in batches when they follow one another in their file: each must
// still arrive whole, from its own file, also when that file is closed
// before the archive is saved or a later file gets the same descriptor.
TEST(Grf, EntriesFromOtherFilesArriveWhole) {
    vesktest::TempDir dir;
    struct TPiece {
        std::string Name, Plain;
        int64_t At, Len;
    };
    // A source of stored entries one after the other, as in a patch archive,
    // with Gap bytes between them (the records of the sequential layouts).
    auto makeSource = [&](const std::string& Path, const std::string& Prefix, int Count,
                          size_t Size, unsigned Seed, size_t Gap = 0) {
        std::vector<TPiece> pieces;
        std::string all;
        for (int i = 0; i < Count; ++i) {
            TPiece p{Prefix + std::to_string(i), Noise(Size + size_t(i % 13), Seed + i), 0, 0};
            const std::string z = DeflateBuffer(p.Plain, 1);
            all.append(Gap, 'g');
            p.At = int64_t(all.size());
            p.Len = int64_t(z.size());
            all += z;
            pieces.push_back(std::move(p));
        }
        vesktest::WriteFile(Path, all);
        return pieces;
    };
    auto addFrom = [](TStorageGRF& Grf, TFileStream& Source, const TPiece& P) {
        TSubStream window(Source, P.At, P.Len);
        return Grf.AddRaw(P.Name, window, uint32_t(P.Plain.size()));
    };

    // More than a batch of tiny entries (the kernel's limit of parts per
    // read), then a source with records between its entries, closed before
    // the save, then one opened on the same descriptor whose entries start
    // where the closed one's ended.
    const auto tiny = makeSource(dir / "tiny.bin", "tiny\\", 2500, 3, 1);
    const auto first = makeSource(dir / "first.bin", "first\\", 30, 500, 2, 13);
    auto second = makeSource(dir / "second.bin", "second\\", 4, 500, 3);
    // The second file's entries begin where the first file's last one ends.
    const int64_t shift = first.back().At + first.back().Len;
    vesktest::WriteFile(dir / "second.bin",
                        std::string(size_t(shift), '\0') + vesktest::ReadFile(dir / "second.bin"));
    for (TPiece& p : second)
        p.At += shift;
    std::vector<TPiece> added;
    {
        TStorageGRF grf;
        ASSERT_TRUE(grf.Open(dir / "a.grf"));
        {
            TFileStream src(dir / "tiny.bin", fmOpenRead);
            for (const TPiece& p : tiny)
                ASSERT_TRUE(addFrom(grf, src, p));
        }
        int firstFd;
        {
            TFileStream src(dir / "first.bin", fmOpenRead);
            firstFd = src.Handle();
            for (const TPiece& p : first)
                ASSERT_TRUE(addFrom(grf, src, p));
        }
        TFileStream src(dir / "second.bin", fmOpenRead);
        ASSERT_EQ(src.Handle(), firstFd) << "the test needs the descriptor given again";
        for (const TPiece& p : second)
            ASSERT_TRUE(addFrom(grf, src, p));
        ASSERT_TRUE(grf.Save());
    }
    added = tiny;
    added.insert(added.end(), first.begin(), first.end());
    added.insert(added.end(), second.begin(), second.end());
    TStorageGRF grf;
    ASSERT_TRUE(grf.Open(dir / "a.grf"));
    EXPECT_EQ(grf.FileCount(), added.size());
    for (const TPiece& p : added)
        ASSERT_TRUE(Extract(grf, p.Name) == p.Plain) << p.Name;
    grf.Close();

    // A source that ends before its window: the copy fails as a write
    // error, and the archive on the disk keeps every entry as it was (what
    // was written went into space its table does not reference).
    {
        TStorageGRF g;
        ASSERT_TRUE(g.Open(dir / "a.grf"));
        TFileStream src(dir / "tiny.bin", fmOpenRead);
        const TPiece past{"past", "whatever", src.Size() - 2, 10};
        EXPECT_THROW(
            {
                addFrom(g, src, tiny[1]);
                addFrom(g, src, past);
                g.Save();
            },
            EWriteError);
        // The read stays owed: a second save does not write the entries
        // without their bytes.
        EXPECT_THROW(g.Save(), EWriteError);
    }
    ASSERT_TRUE(grf.Open(dir / "a.grf"));
    EXPECT_EQ(grf.FileCount(), added.size());
    for (const TPiece& p : added)
        ASSERT_TRUE(Extract(grf, p.Name) == p.Plain) << p.Name;
}

TEST(Grf, DeadSpaceStaysBoundedOverManySaves) {
    vesktest::TempDir dir;
    const std::string path = dir / "churn.grf";
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 400; ++i)
        entries.push_back({"data\\texture\\item\\" + std::to_string(i) + ".bmp", Noise(64, i)});
    vesktest::WriteFile(path, BuildArchive(entries));
    int64_t dataEnd = 0;
    for (int round = 0; round < 40; ++round) {
        TStorageGRF grf;
        ASSERT_TRUE(grf.Open(path));
        if (round == 0)
            for (auto en = grf.Files().GetEnumerator(); en.MoveNext();) {
                const TGRFEntry& e = *TStorageGRF::Entry(en.Current());
                dataEnd =
                    std::max<int64_t>(dataEnd, static_cast<int64_t>(e.Offset + e.AlignedSize));
            }
        // Renames that grow and shrink the table, and deletes, without new data.
        const std::string from = entries[round].first;
        ASSERT_TRUE(grf.Rename(from, from + std::string(round % 3 * 20, 'x')));
        if (round % 4 == 0) {
            ASSERT_TRUE(grf.Delete(entries[200 + round].first));
        }
        ASSERT_TRUE(grf.Save());
        // At most two tables' worth beyond the data.
        const int64_t size = FileSizeOf(path);
        const int64_t tableLen = size - kGRFHeaderSize - grf.TableOffset();
        EXPECT_LE(size, dataEnd + 3 * tableLen) << "round " << round;
    }
}

namespace {

struct TSnapshot {
    std::vector<std::string> Order; // enumeration order
    std::map<std::string, std::tuple<uint8_t, uint32_t, uint32_t, std::string, std::string>>
        Entries; // flags, compressed and real size, stored bytes, content
};

TSnapshot Snapshot(TStorageGRF& Grf) {
    TSnapshot s;
    for (auto en = Grf.Files().GetEnumerator(); en.MoveNext();) {
        const PLeaf leaf = en.Current();
        const TGRFEntry& e = *TStorageGRF::Entry(leaf);
        if (e.Deleted) continue;
        s.Order.push_back(leaf->Name);
        TMemoryStream raw;
        std::string content = "(not a file)";
        if (e.Flags & 0x01) {
            EXPECT_TRUE(Grf.ExtractToStreamRaw(leaf, raw)) << leaf->Name;
            try {
                Grf.ExtractToString(leaf, content);
            } catch (const EDecompressionError&) {
                content = "(does not inflate)";
            }
        }
        s.Entries[leaf->Name] = {e.Flags, e.CompressedSize, e.RealSize, raw.ToString(), content};
    }
    return s;
}

} // namespace

// Repacking keeps every entry (order, names, flags, stored bytes) of every
// layout that opens, and leaves no dead space.
TEST(Grf, RepackRemovesDeadSpaceAndKeepsEverything) {
    vesktest::TempDir dir;
    // An archive of this program's with dead space: replaced, deleted and
    // renamed entries, and old tables.
    const std::string own = dir / "own.grf";
    {
        TStorageGRF grf;
        ASSERT_TRUE(grf.Open(own));
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(AddString(grf, "data\\" + std::to_string(i), Noise(100 + i * 7, i)));
        ASSERT_TRUE(grf.Save());
        for (int i = 0; i < 200; i += 3)
            ASSERT_TRUE(AddString(grf, "data\\" + std::to_string(i), Noise(50 + i, i + 1)));
        for (int i = 1; i < 200; i += 5)
            ASSERT_TRUE(grf.Delete("data\\" + std::to_string(i)));
        ASSERT_TRUE(grf.Rename(std::string("data\\2"), std::string("data\\renamed")));
        ASSERT_TRUE(grf.Save());
        EXPECT_LT(grf.LiveBytes(), static_cast<uint64_t>(grf.ArchiveSize()));
    }
    const struct {
        std::string file;
        uint32_t version; // to convert to; 0 keeps
    } cases[] = {
        {own, 0},
        {own, 0x300},
        {CopyFixture(dir, "thirdparty/grf-csharp/test102.grf"), 0},
        {CopyFixture(dir, "thirdparty/grf-csharp/test103.grf"), 0},
        {CopyFixture(dir, "thirdparty/grf-csharp/test103.grf"), 0x200},
        {CopyFixture(dir, "thirdparty/grf-csharp/test200.grf"), 0},
        {CopyFixture(dir, "thirdparty/grf-loader/with-files.grf"), 0},
        {CopyFixture(dir, "thirdparty/grf-loader/with-files-v300.grf"), 0},
        {CopyFixture(dir, "thirdparty/grf-loader/with-files-v300.grf"), 0x200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ExtractFileName(c.file) + " to version " + std::to_string(c.version));
        TStorageGRF grf;
        ASSERT_TRUE(grf.Open(c.file));
        const TSnapshot before = Snapshot(grf);
        const int64_t size = grf.ArchiveSize();
        const uint64_t live = grf.LiveBytes();
        const uint32_t version = c.version ? c.version : grf.Version();
        const std::string out = dir / "out.grf";
        ASSERT_TRUE(grf.Repack(out, c.version));
        EXPECT_EQ(grf.ArchiveSize(), size); // the source is left as it was
        EXPECT_FALSE(vesktest::Exists(out + "." + std::to_string(getpid()) + ".tmp"));

        TStorageGRF packed;
        ASSERT_TRUE(packed.Open(out));
        EXPECT_EQ(packed.Version(), version);
        EXPECT_EQ(packed.KeyAreaAscending(), grf.KeyAreaAscending());
        const TSnapshot after = Snapshot(packed);
        EXPECT_EQ(after.Order, before.Order);
        EXPECT_TRUE(after.Entries == before.Entries);
        EXPECT_EQ(packed.LiveBytes(), static_cast<uint64_t>(packed.ArchiveSize()));
        if (live < static_cast<uint64_t>(size) && version == grf.Version()) {
            EXPECT_LT(packed.ArchiveSize(), size);
        }
        packed.Close();
        DeleteFile(out);
    }
}

// An archive without entries still has its table: it counts as live, so a
// fresh or repacked empty archive has no dead bytes (found by fuzzing).
TEST(Grf, EmptyArchivesHaveNoDeadSpace) {
    vesktest::TempDir dir;
    TStorageGRF grf;
    ASSERT_TRUE(grf.Open(dir / "fresh.grf"));
    EXPECT_EQ(grf.LiveBytes(), 62u);
    EXPECT_EQ(grf.ArchiveSize(), 62);
    grf.Close();
    const std::string empty300 = Header300(0, 0) + Le32(0) + Le32(8) + Le32(0) +
                                 std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8);
    for (const std::string& bytes : {empty300, vesktest::ReadFile(dir / "fresh.grf")}) {
        vesktest::WriteFile(dir / "e.grf", bytes);
        ASSERT_TRUE(grf.Open(dir / "e.grf"));
        EXPECT_EQ(grf.LiveBytes(), bytes.size());
        ASSERT_TRUE(grf.Repack(dir / "out.grf"));
        TStorageGRF out;
        ASSERT_TRUE(out.Open(dir / "out.grf"));
        EXPECT_EQ(out.FileCount(), 0u);
        EXPECT_EQ(out.LiveBytes(), static_cast<uint64_t>(out.ArchiveSize()));
        grf.Close();
    }
}

TEST(Grf, RepackInPlaceAndRefusals) {
    vesktest::TempDir dir;
    const std::string path = dir / "r.grf";
    TStorageGRF grf;
    ASSERT_TRUE(grf.Open(path));
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(AddString(grf, "e" + std::to_string(i), Noise(3000, i)));
    ASSERT_TRUE(grf.Save());
    for (int i = 0; i < 50; i += 2)
        ASSERT_TRUE(grf.Delete("e" + std::to_string(i)));
    ASSERT_TRUE(AddString(grf, "e1", "changed"));

    // Unsaved changes, a layout nothing converts to.
    EXPECT_FALSE(grf.Repack(path));
    EXPECT_EQ(grf.LastError(), seFileChanged);
    ASSERT_TRUE(grf.Save());
    EXPECT_FALSE(grf.Repack(path, 0x103));
    EXPECT_EQ(grf.LastError(), seInvalidVersion);

    const TSnapshot before = Snapshot(grf);
    const int64_t size = grf.ArchiveSize();
    ASSERT_TRUE(grf.Repack(path));
    // The storage goes on with the new file, still holding it.
    EXPECT_LT(grf.ArchiveSize(), size);
    EXPECT_EQ(FileSizeOf(path), grf.ArchiveSize());
    EXPECT_TRUE(Snapshot(grf).Entries == before.Entries);
    TStorageGRF other;
    EXPECT_FALSE(other.Open(path));
    EXPECT_EQ(other.LastError(), seFileInUse);
    ASSERT_TRUE(AddString(grf, "after", "repack"));
    ASSERT_TRUE(grf.Save());
    grf.Close();
    ASSERT_TRUE(grf.Open(path));
    EXPECT_EQ(Extract(grf, "after"), "repack");
    EXPECT_EQ(Extract(grf, "e1"), "changed");
    EXPECT_EQ(grf.FileCount(), 26u);

    // An entry whose bytes lie outside the file: nothing is written.
    {
        TStorageGRF bad;
        const std::string z = DeflateBuffer("hello", 6);
        const std::string table = TableEntry("far", static_cast<uint32_t>(z.size()),
                                             static_cast<uint32_t>(z.size()), 5, 1, 0x100000);
        const std::string packedTable = DeflateBuffer(table, 6);
        vesktest::WriteFile(dir / "past.grf",
                            Header(static_cast<uint32_t>(z.size()), 0, 8, 0x200) + z +
                                Le32(static_cast<uint32_t>(packedTable.size())) +
                                Le32(static_cast<uint32_t>(table.size())) + packedTable);
        ASSERT_TRUE(bad.Open(dir / "past.grf"));
        EXPECT_FALSE(bad.Repack(dir / "out.grf"));
        EXPECT_EQ(bad.LastError(), seDataCorrupt);
        EXPECT_FALSE(vesktest::Exists(dir / "out.grf"));
    }
}

// Version 0x300 archives take changes and keep their layout: a 64-bit table
// offset, the number of entries itself in the count field, four reserved
// bytes before the table's sizes, 64-bit entry offsets.
TEST(Grf, Version300TakesChangesAndKeepsItsLayout) {
    vesktest::TempDir dir;
    const std::string path = CopyFixture(dir, "thirdparty/grf-loader/with-files-v300.grf");
    TStorageGRF ref;
    ASSERT_TRUE(ref.Open(CopyFixture(dir, "thirdparty/grf-loader/with-files.grf")));
    {
        TStorageGRF grf;
        ASSERT_TRUE(grf.Open(path));
        ASSERT_TRUE(AddString(grf, "added", "new content"));
        ASSERT_TRUE(AddString(grf, "compressed", "replaced"));
        ASSERT_TRUE(grf.Delete(std::string("raw")));
        ASSERT_TRUE(grf.Rename(std::string("compressed-des-full"), std::string("moved")));
        ASSERT_TRUE(grf.Save());
    }
    const std::string bytes = vesktest::ReadFile(path);
    uint64_t tableOffset = 0;
    for (int i = 7; i >= 0; --i)
        tableOffset = tableOffset << 8 | static_cast<uint8_t>(bytes[30 + i]);
    EXPECT_EQ(bytes.substr(38, 8), Le32(7) + Le32(0x300)); // 7 entries, no seeds
    EXPECT_EQ(bytes.substr(tableOffset + kGRFHeaderSize, 4), Le32(0));
    TStorageGRF grf;
    ASSERT_TRUE(grf.Open(path));
    EXPECT_EQ(grf.Version(), 0x300u);
    EXPECT_EQ(grf.TableOffset(), tableOffset);
    EXPECT_EQ(grf.FileCount(), 7u);
    EXPECT_EQ(Extract(grf, "added"), "new content");
    EXPECT_EQ(Extract(grf, "compressed"), "replaced");
    EXPECT_EQ(Extract(grf, "moved"), Extract(ref, "compressed-des-full"));
    EXPECT_EQ(Extract(grf, "big-compressed-des-full"), Extract(ref, "big-compressed-des-full"));
    EXPECT_EQ(grf.Find("raw"), nullptr);
}

namespace {

// An archive file with entries far into it, written sparsely: the space
// before them is a hole that costs no disk. Giant entries (never read) make
// the archive reference everything up to where the small ones lie.
void WriteFarArchive(const std::string& Path, uint32_t Version,
                     const std::vector<std::pair<uint64_t, uint32_t>>& Giants, uint64_t SmallAt,
                     const std::string& Small) {
    const std::string z = DeflateBuffer(Small, 6);
    const bool wide = Version == 0x300;
    auto entry = [&](const std::string& Name, uint32_t Comp, uint32_t Real, uint64_t At) {
        std::string e = Name + '\0' + Le32(Comp) + Le32(Comp) + Le32(Real) + '\x01';
        e += Le32(static_cast<uint32_t>(At - kGRFHeaderSize));
        if (wide) e += Le32(static_cast<uint32_t>((At - kGRFHeaderSize) >> 32));
        return e;
    };
    std::string table;
    for (size_t i = 0; i < Giants.size(); ++i)
        table += entry("giant" + std::to_string(i), Giants[i].second, 1, Giants[i].first);
    table += entry("small", static_cast<uint32_t>(z.size()), static_cast<uint32_t>(Small.size()),
                   SmallAt);
    const std::string packed = DeflateBuffer(table, 6);
    const uint64_t tableAt = SmallAt + z.size();
    const uint32_t count = static_cast<uint32_t>(Giants.size() + 1);
    std::string head = std::string("Master of Magic") + std::string(15, '\0');
    head += Le32(static_cast<uint32_t>(tableAt - kGRFHeaderSize));
    head += wide ? Le32(static_cast<uint32_t>((tableAt - kGRFHeaderSize) >> 32)) + Le32(count)
                 : Le32(0) + Le32(count + 7);
    head += Le32(Version);
    std::string tail = (wide ? Le32(0) : std::string()) +
                       Le32(static_cast<uint32_t>(packed.size())) +
                       Le32(static_cast<uint32_t>(table.size())) + packed;
    TFileStream f(Path, fmCreate);
    f.WriteBuffer(head.data(), head.size());
    f.SetPosition(static_cast<int64_t>(SmallAt));
    f.WriteBuffer(z.data(), z.size());
    f.WriteBuffer(tail.data(), tail.size());
}

} // namespace

// Past 4 GiB: version 0x300 reads and writes 64-bit offsets; a 0x200
// archive refuses a write that would pass 4 GiB, clearly and without change.
TEST(Grf, ArchivesPastFourGiB) {
    vesktest::TempDir dir;
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    {
        const std::string path = dir / "wide.grf";
        // Everything up to 5 GiB referenced, so that new data and the next
        // table go after it.
        WriteFarArchive(path, 0x300, {{46, 0xFFFFFF00u}, {46 + 0xFFFFFF00ull, 0x40000100u}},
                        5 * kGiB, "far away");
        TStorageGRF grf;
        ASSERT_TRUE(grf.Open(path));
        EXPECT_GT(grf.TableOffset(), 5 * kGiB - kGRFHeaderSize);
        EXPECT_EQ(Extract(grf, "small"), "far away");
        ASSERT_TRUE(AddString(grf, "new", "beyond four"));
        EXPECT_GT(TStorageGRF::Entry(grf.Find("new"))->Offset, 5 * kGiB);
        ASSERT_TRUE(grf.Save());
        grf.Close();
        ASSERT_TRUE(grf.Open(path));
        EXPECT_GT(grf.TableOffset(), 5 * kGiB);
        EXPECT_EQ(Extract(grf, "small"), "far away");
        EXPECT_EQ(Extract(grf, "new"), "beyond four");
    }
    {
        const std::string path = dir / "narrow.grf";
        WriteFarArchive(path, 0x200, {{46, 0xFFFFF000u}}, 0xFFFFF000ull + 46, "near the end");
        const int64_t size = FileSizeOf(path);
        TStorageGRF grf;
        ASSERT_TRUE(grf.Open(path));
        const std::string big(64 * 1024, 'x');
        TMemoryStream m(Noise(8192, 9));
        try {
            grf.Add(std::string("too far"), m);
            ADD_FAILURE() << "a write past 4 GiB was accepted";
        } catch (const EWriteError& e) {
            EXPECT_NE(std::string(e.what()).find("4 GiB"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(grf.Modified());
        EXPECT_EQ(FileSizeOf(path), size);
        // What fits still goes, and the archive stays as it was otherwise.
        ASSERT_TRUE(AddString(grf, "fits", "ok"));
        ASSERT_TRUE(grf.Save());
        grf.Close();
        ASSERT_TRUE(grf.Open(path));
        EXPECT_EQ(Extract(grf, "small"), "near the end");
        EXPECT_EQ(Extract(grf, "fits"), "ok");
        EXPECT_EQ(grf.Find("too far"), nullptr);
    }
}

// Another program holding the archive with a BSD flock lock keeps this one
// out, and this one's hold keeps such a program out.
TEST(Grf, FlockHoldersAreSeen) {
    vesktest::TempDir dir;
    const std::string path = dir / "f.grf";
    {
        TStorageGRF grf;
        ASSERT_TRUE(grf.Open(path));
        // The flock tool of util-linux, told not to wait: it cannot take it.
        EXPECT_EQ(vesktest::Run({"/usr/bin/flock", "-n", "-E", "75", path, "true"}).exitCode, 75);
    }
    EXPECT_EQ(vesktest::Run({"/usr/bin/flock", "-n", "-E", "75", path, "true"}).exitCode, 0);

    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        setpgid(0, 0); // the tool and its command, ended together
        execl("/usr/bin/flock", "flock", path.c_str(), "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500 && !FileInUse(path); ++i)
        usleep(10000);
    TStorageGRF grf;
    EXPECT_FALSE(grf.Open(path));
    EXPECT_EQ(grf.LastError(), seFileInUse);
    kill(-holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    for (int i = 0; i < 500 && FileInUse(path); ++i) // until its command is gone too
        usleep(10000);
    EXPECT_TRUE(grf.Open(path));
}
