/*
 * Tests the archive reader TStorageVesk and the writer WriteVeskArchive against each other and
 * against archives laid out by hand. Header, AddRecord and DeleteRecord build the raw bytes, and
 * Make writes them to a temporary file. Walk drives ExtractAll and turns every callback into a
 * Seen value, so a test can compare a whole sequence of entries at once. The tests cover round
 * trips for every version, the sequential and table layouts, the error codes of failed opens,
 * locking, and damaged records that must raise instead of allocating or hanging.
 */
#include "TestSupport.h"
#include "platform/Streams.h"
#include "platform/ZlibUtil.h"
#include "storage/HashList.h"
#include "storage/StorageVesk.h"
#include "storage/VeskWriter.h"

#include <gtest/gtest.h>
#include <map>

using namespace vesk;

namespace {

// One callback of ExtractAll as Walk records it; the defaulted == lets whole vectors and maps of
// entries be compared with EXPECT_EQ.
struct Seen {
    std::string name;
    // Walk sets this to 0 for deletions, whatever size the reader passes.
    uint32_t size;
    TVeskFileFlag flag;
    // The callback's raw flag as passed; every expectation in these tests wants true.
    bool raw;
    std::string data; // inflated for additions
    bool operator==(const Seen&) const = default;
};

// A negative stopAfter walks everything; a positive one makes the callback return false once that
// many entries are held. For example, stopAfter 1 returns false after the first entry, which ends
// ExtractAll there.
std::vector<Seen> Walk(TStorageVesk& s, int stopAfter = -1) {
    std::vector<Seen> out;
    s.ExtractAll([&](const char* n, uint32_t size, TVeskFileFlag f, bool raw, TStream& d) {
        EXPECT_EQ(d.Position(), 0);
        // Reads the whole stream; for an addition these are the stored deflated bytes, which are
        // inflated below so that expectations can name the original content.
        std::string bytes = d.ReadString(static_cast<size_t>(d.Size()));
        if (f == ftDelete) {
            EXPECT_TRUE(bytes.empty());
        }
        out.push_back({n, f == ftDelete ? 0 : size, f, raw,
                       f == ftAdd ? InflateBuffer(bytes) : std::string()});
        return stopAfter < 0 || int(out.size()) < stopAfter;
    });
    return out;
}

// Gives the n lowest bytes of v, least significant first: Le(0x0102, 2) is the bytes 0x02, 0x01.
std::string Le(uint32_t v, int n) {
    std::string s(size_t(n), '\0');
    for (int i = 0; i < n; ++i)
        s[size_t(i)] = char(v >> (8 * i));
    return s;
}

// Layout: magic, one target type byte, a 4-byte count, a 2-byte version, then, when withName is
// set, a length byte and the target name. The magic is 24 bytes: 24+1+4+2 gives the 31 bytes of a
// 0x10 header, and one length byte plus an 8-byte name gives the 40 asserted below.
std::string Header(uint8_t type, uint32_t count, uint16_t version, const std::string& grf,
                   bool withName = true) {
    std::string s(kVeskMagic);
    s += char(type);
    s += Le(count, 4) + Le(version, 2);
    if (withName) s += char(grf.size()) + grf;
    return s;
}

// A sequential record of an addition; Mode adds the 0x21 mode byte.
std::string AddRecord(const std::string& name, const std::string& content, bool withMode) {
    // Layout: an optional zero mode byte, the stored (deflated) size, the original size, a name
    // length byte, the name, then the deflated data. DeleteRecord starts with 1, so the 0 byte
    // marks an addition.
    std::string z = DeflateBuffer(content);
    return (withMode ? std::string(1, '\0') : "") + Le(uint32_t(z.size()), 4) +
           Le(uint32_t(content.size()), 4) + char(name.size()) + name + z;
}

// Mode byte 1, a name length byte and the name: a deletion carries no sizes and no data.
std::string DeleteRecord(const std::string& name) {
    return std::string(1, '\1') + char(name.size()) + name;
}

// Returns the path, so that one TStorageVesk can reopen files that are overwritten in place.
std::string Make(vesktest::TempDir& dir, const std::string& bytes, const char* file = "p.vsk") {
    vesktest::WriteFile(dir / file, bytes);
    return dir / file;
}

} // namespace

TEST(StorageVesk, EveryVersionRoundTripsThroughTheWriter) {
    vesktest::TempDir dir;
    vesktest::WriteFile(dir / "src/data/a.txt", "alpha");
    vesktest::WriteFile(dir / "src/data/sub/b.bin", std::string(100000, 'b'));
    vesktest::WriteFile(dir / "src/empty", "");
    // Names come out relative to the root with backslashes, and in a fixed order that the two
    // checks below pin.
    auto files = CollectTreeFiles(dir / "src");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].Name, "data\\a.txt");
    EXPECT_EQ(files[1].Name, "data\\sub\\b.bin");

    // Each case pairs a version with only what it can hold: deletions only at 0x21 and 0x30, and a
    // target name only from 0x20 on. WriterRefusesWhatAVersionCannotHold covers the other
    // combinations.
    struct Case {
        uint16_t version;
        TVeskDataType type;
        std::string grf;
        std::vector<std::string> deletions;
    } cases[] = {
        {0x10, dtFile, "", {}},
        {0x20, dtGRF, "", {}},
        {0x20, dtGRF, "custom.grf", {}},
        {0x21, dtFile, "x.grf", {"old\\gone.txt", "older.txt"}},
        {0x30, dtGRF, "", {"old\\gone.txt"}},
        {0x30, dtGRF, "data.grf", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        TVeskWriteOptions o;
        o.Version = c.version;
        o.TargetType = c.type;
        o.TargetGRF = c.grf;
        WriteVeskArchive(dir / "p.vsk", o, files, c.deletions);

        TStorageVesk s;
        ASSERT_TRUE(s.Open(dir / "p.vsk"));
        EXPECT_EQ(s.Version(), c.version);
        EXPECT_EQ(s.TargetType(), c.type);
        EXPECT_EQ(s.TargetFile(), c.grf);
        // Additions and deletions count together.
        EXPECT_EQ(s.FileCount(), files.size() + c.deletions.size());
        EXPECT_EQ(s.FileName(), dir / "p.vsk");

        // Keyed by name so that order does not matter here; TableEntriesArriveInHashOrder checks
        // the order.
        std::map<std::string, Seen> got;
        for (auto& e : Walk(s))
            got[e.name] = e;
        std::map<std::string, Seen> want = {
            {"data\\a.txt", {"data\\a.txt", 5, ftAdd, true, "alpha"}},
            {"data\\sub\\b.bin",
             {"data\\sub\\b.bin", 100000, ftAdd, true, std::string(100000, 'b')}},
            {"empty", {"empty", 0, ftAdd, true, ""}},
        };
        for (auto& d : c.deletions)
            want[d] = {d, 0, ftDelete, true, ""};
        EXPECT_EQ(got, want);
        // A second walk gives the same entries.
        EXPECT_EQ(Walk(s).size(), want.size());
    }
}

// There are three refusals: a deletion at 0x20, a target name at 0x10, and a 256-character
// deletion name that no length byte can hold at 0x30. None of them leaves the output file behind.
TEST(StorageVesk, WriterRefusesWhatAVersionCannotHold) {
    vesktest::TempDir dir;
    vesktest::WriteFile(dir / "src/a", "x");
    auto files = CollectTreeFiles(dir / "src");
    TVeskWriteOptions o;
    o.Version = 0x20;
    EXPECT_THROW(WriteVeskArchive(dir / "p", o, files, {"gone"}), EVeskError);
    o.Version = 0x10;
    o.TargetGRF = "x.grf";
    EXPECT_THROW(WriteVeskArchive(dir / "p", o, files, {}), EVeskError);
    o.Version = 0x30;
    o.TargetGRF.clear();
    EXPECT_THROW(WriteVeskArchive(dir / "p", o, files, {std::string(256, 'n')}), EVeskError);
    EXPECT_FALSE(vesktest::Exists(dir / "p"));
    EXPECT_THROW(CollectTreeFiles(dir / "missing"), EVeskError);
}

TEST(StorageVesk, SequentialRecordsStartRightAfterTheHeader) {
    vesktest::TempDir dir;
    // Version 0x10: no name length byte, first record at 31.
    std::string v10 = Header(dtGRF, 1, 0x10, "", false) + AddRecord("a.txt", "one", false);
    // Version 0x20 with an 8-byte target name: first record at 40.
    std::string v20 = Header(dtGRF, 2, 0x20, "main.grf") + AddRecord("b", "two", false) +
                      AddRecord("c", "three", false);
    // Pins the header size so that the offsets named in the comments above hold.
    ASSERT_EQ(Header(dtGRF, 0, 0x20, "main.grf").size(), 40u);
    // Version 0x21: a deletion has no sizes and no data.
    std::string v21 = Header(dtFile, 3, 0x21, "") + DeleteRecord("gone.txt") +
                      AddRecord("d", "four", true) + DeleteRecord("x\\y");

    TStorageVesk s;
    ASSERT_TRUE(s.Open(Make(dir, v10)));
    EXPECT_EQ(s.TargetFile(), "");
    EXPECT_EQ(Walk(s), (std::vector<Seen>{{"a.txt", 3, ftAdd, true, "one"}}));

    ASSERT_TRUE(s.Open(Make(dir, v20)));
    EXPECT_EQ(s.TargetFile(), "main.grf");
    EXPECT_EQ(Walk(s),
              (std::vector<Seen>{{"b", 3, ftAdd, true, "two"}, {"c", 5, ftAdd, true, "three"}}));

    ASSERT_TRUE(s.Open(Make(dir, v21)));
    EXPECT_EQ(s.TargetType(), dtFile);
    EXPECT_EQ(Walk(s), (std::vector<Seen>{{"gone.txt", 0, ftDelete, true, ""},
                                          {"d", 4, ftAdd, true, "four"},
                                          {"x\\y", 0, ftDelete, true, ""}}));
}

// Lays out a 0x30 archive by hand: the header, the deflated table's size and file offset (8
// bytes), the data bodies, then the deflated table. Each table entry is a name length, the name, a
// zero flag byte, an absolute data offset, the stored size and the original size. Each file's
// content is its own name.
TEST(StorageVesk, TableEntriesArriveInHashOrder) {
    vesktest::TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i)
        names.push_back("data\\file" + std::to_string(i) + ".txt");
    std::string table;
    std::string body;
    std::string head = Header(dtGRF, uint32_t(names.size()), 0x30, "");
    // The first body starts after the header and the two 4-byte table fields.
    const size_t dataStart = head.size() + 8;
    for (auto& n : names) {
        std::string z = DeflateBuffer(n);
        table += char(n.size()) + n + '\0' + Le(uint32_t(dataStart + body.size()), 4) +
                 Le(uint32_t(z.size()), 4) + Le(uint32_t(n.size()), 4);
        body += z;
    }
    std::string zt = DeflateBuffer(table);
    std::string file =
        head + Le(uint32_t(zt.size()), 4) + Le(uint32_t(dataStart + body.size()), 4) + body + zt;

    TStorageVesk s;
    ASSERT_TRUE(s.Open(Make(dir, file)));
    // The expected order is the enumeration order of a THashList of 521 holding the same names,
    // not the order of the table.
    THashList order(521);
    for (auto& n : names)
        order.Add(n.c_str());
    std::vector<Seen> want;
    for (auto en = order.GetEnumerator(); en.MoveNext();) {
        std::string n = en.Current()->Name;
        want.push_back({n, uint32_t(n.size()), ftAdd, true, n});
    }
    auto got = Walk(s);
    EXPECT_EQ(got, want);
    // Not simply the order of the table in the file.
    EXPECT_NE(got.front().name, names.front());
}

// A count of 5 with a zero-sized table at offset 0, and a 0x21 archive with count 0 and no
// records: both open, and neither calls the callback.
TEST(StorageVesk, EmptyArchivesCallNothing) {
    vesktest::TempDir dir;
    TStorageVesk s;
    ASSERT_TRUE(s.Open(Make(dir, Header(dtGRF, 5, 0x30, "") + Le(0, 4) + Le(0, 4))));
    EXPECT_TRUE(Walk(s).empty());
    ASSERT_TRUE(s.Open(Make(dir, Header(dtGRF, 0, 0x21, ""))));
    EXPECT_TRUE(Walk(s).empty());
}

// The trailing "\x05" is the start of a second record. Walk(s, 1) stops before reading it, so only
// the full walk raises.
TEST(StorageVesk, CallbackFalseStopsBeforeTheNextRecordIsRead) {
    vesktest::TempDir dir;
    // The second record is cut short: reading it would raise.
    std::string bytes = Header(dtGRF, 2, 0x20, "") + AddRecord("a", "one", false) + "\x05";
    TStorageVesk s;
    ASSERT_TRUE(s.Open(Make(dir, bytes)));
    EXPECT_EQ(Walk(s, 1).size(), 1u);
    EXPECT_THROW(Walk(s), EReadError);
}

// Each case must fail Open with its error code and leave nothing to walk. badTable and the missing
// file are handled after the loop, because one raises and the other is not a file at all.
TEST(StorageVesk, OpenFailures) {
    vesktest::TempDir dir;
    std::string good = Header(dtGRF, 0, 0x20, "");
    // The table's size is 10 at offset 40 (the 32-byte header plus the 8 field bytes), but the
    // bytes there are not deflated data, so Open itself raises.
    std::string badTable = Header(dtGRF, 1, 0x30, "") + Le(10, 4) + Le(40, 4) + "notzlib!!!";
    std::string shortTable = Header(dtGRF, 3, 0x30, "");
    {
        // The table holds one entry (name length 1, name "a", flag 1) while the header counts 3.
        std::string t = DeflateBuffer(std::string("\x01"
                                                  "a\x01",
                                                  3)); // one deletion of three
        // The table sits right after its two fields, so its offset is the header size plus 8.
        shortTable += Le(uint32_t(t.size()), 4) + Le(uint32_t(shortTable.size() + 8), 4) + t;
    }
    // Cut cases: 28 bytes is short of even a 31-byte header; the 6-byte name makes a 38-byte
    // header, cut to 35; only 2 of the 8 table field bytes are present; a 100-byte table at offset
    // 10 runs past the file's end.
    struct Case {
        const char* what;
        std::string bytes;
        TStorageError error;
    } cases[] = {
        {"magic", "ASSF (C) 2007 Qubrel DEW" + good.substr(24), seInvalidFile},
        {"version 0x31", Header(dtGRF, 0, 0x31, ""), seInvalidVersion},
        {"version 0x15", Header(dtGRF, 0, 0x15, ""), seInvalidVersion},
        {"version 0", Header(dtGRF, 0, 0, ""), seInvalidVersion},
        {"target type 2", Header(2, 0, 0x20, ""), seInvalidFile},
        {"header cut", good.substr(0, 28), seInvalidFile},
        {"name cut", Header(dtGRF, 0, 0x20, "abcdef").substr(0, 35), seInvalidFile},
        {"table fields cut", Header(dtGRF, 0, 0x30, "") + "\1\0", seInvalidFile},
        {"table past end", Header(dtGRF, 1, 0x30, "") + Le(100, 4) + Le(10, 4), seDataCorrupt},
        {"table shorter than count", shortTable, seDataCorrupt},
    };
    for (const auto& c : cases) {
        TStorageVesk s;
        EXPECT_FALSE(s.Open(Make(dir, c.bytes))) << c.what;
        EXPECT_EQ(s.LastError(), c.error) << c.what;
        EXPECT_TRUE(Walk(s).empty()) << c.what;
    }
    // LastError keeps the last failure: the successful open at the end leaves seFileNotFound in
    // place.
    TStorageVesk s;
    EXPECT_THROW(s.Open(Make(dir, badTable)), EDecompressionError);
    EXPECT_FALSE(s.Open(dir / "missing.vsk"));
    EXPECT_EQ(s.LastError(), seFileNotFound);
    // The earlier failure stays after a success.
    EXPECT_TRUE(s.Open(Make(dir, good)));
    EXPECT_EQ(s.LastError(), seFileNotFound);
}

// A file stream holding the lock makes Open fail with seFileInUse, and an open TStorageVesk holds
// the file the same way until Close.
TEST(StorageVesk, ArchiveHeldByAnotherWriterIsInUse) {
    vesktest::TempDir dir;
    std::string path = Make(dir, Header(dtGRF, 0, 0x20, ""));
    {
        TFileStream other(path, fmOpenReadWrite);
        ASSERT_TRUE(other.TryLock(true));
        TStorageVesk s;
        EXPECT_FALSE(s.Open(path));
        EXPECT_EQ(s.LastError(), seFileInUse);
    }
    TStorageVesk s;
    ASSERT_TRUE(s.Open(path));
    // While open, the archive is in use for everyone else.
    TStorageVesk second;
    EXPECT_FALSE(second.Open(path));
    EXPECT_EQ(second.LastError(), seFileInUse);
    s.Close();
    EXPECT_TRUE(second.Open(path));
}

TEST(StorageVesk, DamagedRecordsRaiseInsteadOfAllocatingOrHanging) {
    vesktest::TempDir dir;
    // Every archive opens, and each walk must raise EReadError. The cases are a stored size of
    // 0xFFFFFFF0; a record cut at 14 bytes, leaving 4 data bytes after the 10 bytes of fields; a
    // count of 0xFFFFFFFF with two records; and a table entry at offset 0xFFFFFF00 with a stored
    // size of 0x10000.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"absurd stored size",
         Header(dtGRF, 1, 0x20, "") + Le(0xFFFFFFF0u, 4) + Le(5, 4) + "\1a" + "xyz"},
        {"data cut",
         Header(dtGRF, 1, 0x20, "") + AddRecord("a", "hello world", false).substr(0, 14)},
        {"count past the end",
         Header(dtGRF, 0xFFFFFFFFu, 0x21, "") + DeleteRecord("a") + DeleteRecord("b")},
        {"table offset past the end",
         [] {
             std::string h = Header(dtGRF, 1, 0x30, "");
             std::string t = DeflateBuffer(std::string("\1a\0", 3) + Le(0xFFFFFF00u, 4) +
                                           Le(0x10000, 4) + Le(1, 4));
             return h + Le(uint32_t(t.size()), 4) + Le(uint32_t(h.size() + 8), 4) + t;
         }()},
    };
    for (const auto& c : cases) {
        TStorageVesk s;
        ASSERT_TRUE(s.Open(Make(dir, c.bytes))) << c.what;
        EXPECT_THROW(Walk(s), EReadError) << c.what;
    }
}

// CheckHeader holds only for the magic plus at least one more byte. The magic alone, 44 bytes of
// other text and an empty stream are refused.
TEST(StorageVesk, CheckHeaderNeedsMagicAndOneMoreByte) {
    TStorageVesk s;
    std::string magic(kVeskMagic);
    struct Case {
        std::string data;
        bool ok;
    } cases[] = {
        {magic, false}, {magic + '\1', true}, {"ASSF" + std::string(40, ' '), false}, {"", false}};
    for (const auto& c : cases) {
        TMemoryStream m(c.data);
        EXPECT_EQ(s.CheckHeader(m, m.Size()), c.ok) << c.data.size();
    }
}
