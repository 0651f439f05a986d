// The configuration container reader and writer, on real files.
#include "TestSupport.h"
#include "config/ConfWriter.h"
#include "config/LibConfigStream.h"
#include "platform/ZlibUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vesk;
using vesktest::TempDir;

namespace {

// One file for RawContainer: its name and its bytes before deflating.
struct RawEntry {
    std::string name;
    std::string data;
};

// Appends the raw bytes of v in the host's own byte order; every header and index field below is
// written this way.
template <class T> void Put(std::string& s, T v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Builds container bytes by hand, so tests can break one field at a time.
struct RawContainer {
    std::vector<RawEntry> entries;
    int64_t fileCount = -1; // -1: the real count
    bool brokenIndex = false;
    size_t cutIndex = 0; // bytes dropped from the end of the inflated index

    // Reserves an 18-byte header slot, appends each entry's deflated data and then the deflated
    // index, and finally overwrites the slot. The header holds four magic bytes, a 16-bit version
    // 1, then 32-bit file count, index size and index offset. Each index record is a length byte,
    // the name, the deflated size, the real size and the recorded position.
    std::string Build() const {
        std::string out(18, '\0');
        std::string index;
        for (const auto& e : entries) {
            // Positions are recorded as the byte offset minus 6. The first entry starts right
            // after the 18-byte header, so it is recorded as 12.
            uint32_t pos = static_cast<uint32_t>(out.size() - 6);
            std::string z = DeflateBuffer(e.data);
            out += z;
            // The name length fits in a single byte.
            index += static_cast<char>(e.name.size());
            index += e.name;
            Put<uint32_t>(index, static_cast<uint32_t>(z.size()));
            Put<uint32_t>(index, static_cast<uint32_t>(e.data.size()));
            Put<uint32_t>(index, pos);
        }
        // Trimming happens before deflating, so the compressed index is valid but ends inside a
        // record.
        index.resize(index.size() - cutIndex);
        std::string zi =
            brokenIndex ? std::string("\x78\x9c garbage not deflate") : DeflateBuffer(index);
        uint32_t indexPos = static_cast<uint32_t>(out.size());
        out += zi;
        std::string h = "ELY";
        h += '\0';
        Put<uint16_t>(h, 1);
        // Overrides only the header count, leaving the records as built, to test a count the index
        // cannot satisfy.
        Put<uint32_t>(h, static_cast<uint32_t>(fileCount < 0 ? entries.size() : fileCount));
        Put<uint32_t>(h, static_cast<uint32_t>(zi.size()));
        Put<uint32_t>(h, indexPos);
        out.replace(0, 18, h);
        return out;
    }
};

// Returns what Get wrote into a fresh stream and stores Get's result in ok when asked. It also
// expects Get to leave that stream at position 0, so the content can be read straight away.
std::string GetText(TConfStream& c, const std::string& name, bool* ok = nullptr) {
    TMemoryStream m;
    bool r = c.Get(name, m);
    if (ok) *ok = r;
    EXPECT_EQ(m.Position(), 0);
    return m.ToString();
}

} // namespace

// Packs a folder with TConfWriter and reads it back. Names are relative with forward slashes and
// sorted without case, so Scripts comes after images. The first entry starts at the 18-byte mark
// and RealLen is the unpacked size, 5000 + 3. A backslash finds the slashed name, an empty file
// reads as an empty success, and a name that differs only in case is not found.
TEST(ConfStream, PackedDirectoryReadsBackByNameAndBackslash) {
    TempDir t;
    vesktest::WriteFile(t / "skin/config.ini", "[Config:Main]\n");
    vesktest::WriteFile(t / "skin/images/bg.jpg", std::string(5000, 'x') + "end");
    vesktest::WriteFile(t / "skin/Scripts/main.js", "var a = 1;");
    vesktest::WriteFile(t / "skin/empty.txt", "");
    TConfWriter w;
    w.AddDirectory(t / "skin");
    w.SaveToFile(t / "p.conf");

    TConfStream c;
    ASSERT_TRUE(c.Load(t / "p.conf")) << c.LastError();
    // The reader that opens the file first holds it locked; see
    // SecondReaderOfALockedFileStillLoads.
    EXPECT_TRUE(c.Locked());
    ASSERT_EQ(c.FileCount(), 4u);
    // Stored in ascending order without regard to case, offsets past the header.
    std::vector<std::string> names;
    for (const auto& f : c.Files())
        names.push_back(f->Name);
    EXPECT_EQ(names, (std::vector<std::string>{"config.ini", "empty.txt", "images/bg.jpg",
                                               "Scripts/main.js"}));
    EXPECT_EQ(c.Files()[0]->Pos, 18u);
    EXPECT_EQ(c.Files()[2]->RealLen, 5003u);

    bool ok = false;
    EXPECT_EQ(GetText(c, "images\\bg.jpg", &ok), std::string(5000, 'x') + "end");
    EXPECT_TRUE(ok);
    EXPECT_EQ(GetText(c, "Scripts/main.js"), "var a = 1;");
    EXPECT_EQ(GetText(c, "empty.txt", &ok), "");
    EXPECT_TRUE(ok);
    GetText(c, "images/BG.jpg", &ok); // byte-exact names
    EXPECT_FALSE(ok);
}

TEST(ConfStream, LooseFilesFillOnlyMissingNames) {
    TempDir t;
    RawContainer rc;
    rc.entries = {{"images/bg.jpg", "from container"}};
    vesktest::WriteFile(t / "c.conf", rc.Build());
    vesktest::WriteFile(t / "Tools/images/bg.jpg", "loose copy");
    vesktest::WriteFile(t / "Tools/images/BG.jpg", "loose upper");
    vesktest::WriteFile(t / "Tools/config.ini", "loose ini");

    TConfStream c;
    ASSERT_TRUE(c.Load(t / "c.conf"));
    c.DebugPath = t / "Tools/";
    bool ok = false;
    EXPECT_EQ(GetText(c, "images/bg.jpg"), "from container");
    EXPECT_EQ(GetText(c, "images\\BG.jpg"), "loose upper");
    EXPECT_EQ(GetText(c, "config.ini"), "loose ini");
    TMemoryStream untouched("keep");
    EXPECT_FALSE(c.Get("missing.ini", untouched));
    EXPECT_EQ(untouched.ToString(), "keep");
    EXPECT_FALSE(c.Get(std::string("config.ini\0x", 12), untouched));

    // Without a container at all, loose files still serve.
    TConfStream none;
    // Load fails for a missing file, yet the object still serves loose files afterwards.
    EXPECT_FALSE(none.Load(t / "absent.conf"));
    none.DebugPath = t / "Tools/";
    EXPECT_EQ(GetText(none, "config.ini", &ok), "loose ini");
    EXPECT_TRUE(ok);
}

// No header case leaves any files, and every failure sets LastError. An index size of 0 loads
// despite a count of 5. These fail: version 2, a non-zero fourth magic byte, fewer than 18 bytes,
// an index reaching past the end, sizes near the 32-bit limit, a huge count against a 2-byte
// index, and foreign bytes.
TEST(ConfStream, HeaderCases) {
    // Builds the 18-byte header alone: 4 magic bytes, a 2-byte version, then count, index size and
    // index position.
    auto header = [](const char* magic, uint16_t version, uint32_t count, uint32_t size,
                     uint32_t pos) {
        std::string h(magic, 4);
        Put<uint16_t>(h, version);
        Put<uint32_t>(h, count);
        Put<uint32_t>(h, size);
        Put<uint32_t>(h, pos);
        return h;
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool loads;
    };
    const Case cases[] = {
        {"no index, count ignored", header("ELY\0", 1, 5, 0, 0), true},
        {"version 2", header("ELY\0", 2, 0, 0, 0), false},
        {"magic with non-zero fourth byte", header("ELY\1", 1, 0, 0, 0), false},
        {"truncated header", header("ELY\0", 1, 0, 0, 0).substr(0, 12), false},
        {"index beyond the end", header("ELY\0", 1, 1, 100, 18), false},
        {"huge sizes", header("ELY\0", 1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFF0), false},
        {"huge count, tiny index", header("ELY\0", 1, 0xFFFFFFFF, 2, 18) + "x\x9c", false},
        {"garbage", std::string("PK\3\4 not a container at all"), false},
    };
    for (const auto& c : cases) {
        TReadOnlyMemStream s(c.bytes.data(), c.bytes.size());
        TConfStream cs;
        EXPECT_EQ(cs.Load(s), c.loads) << c.what;
        EXPECT_TRUE(cs.Files().empty()) << c.what;
        if (!c.loads) {
            EXPECT_FALSE(cs.LastError().empty()) << c.what;
        }
    }
}

// Loading an empty file writes a fresh header into it: six bytes of magic and version 1, then
// twelve zero bytes for count, index size and position. Because of that write, the read-only empty
// stream below does not load.
TEST(ConfStream, EmptyFileBecomesEmptyContainer) {
    TempDir t;
    vesktest::WriteFile(t / "e.conf", "");
    TConfStream c;
    EXPECT_TRUE(c.Load(t / "e.conf"));
    EXPECT_EQ(c.FileCount(), 0u);
    std::string bytes = vesktest::ReadFile(t / "e.conf");
    EXPECT_EQ(bytes, std::string("ELY\0\1\0", 6) + std::string(12, '\0'));

    // An empty stream that cannot be written does not load.
    TReadOnlyMemStream ro("", 0);
    TConfStream c2;
    EXPECT_FALSE(c2.Load(ro));
}

// Each broken variant of a good two-entry container must fail Load and leave no files and a count
// of 0, so no half-read index stays behind.
TEST(ConfStream, BrokenIndexOrEntryFailsCleanly) {
    RawContainer good;
    good.entries = {{"a.txt", "alpha"}, {"b.txt", "beta"}};

    struct Case {
        const char* what;
        RawContainer rc;
    };
    std::vector<Case> cases;
    cases.push_back({"index not zlib", good});
    cases.back().rc.brokenIndex = true;
    cases.push_back({"index ends inside a record", good});
    cases.back().rc.cutIndex = 5;
    cases.push_back({"count larger than the records", good});
    cases.back().rc.fileCount = 3;
    for (auto& c : cases) {
        std::string bytes = c.rc.Build();
        TMemoryStream s(bytes);
        TConfStream cs;
        EXPECT_FALSE(cs.Load(s)) << c.what;
        EXPECT_TRUE(cs.Files().empty()) << c.what;
        EXPECT_EQ(cs.FileCount(), 0u) << c.what;
    }

    // Corrupt the first entry's deflate data: Get fails, the other entry reads.
    std::string bytes = good.Build();
    // Bytes 21 and 22 lie inside a.txt's deflated data, which starts at 18. Flipping them spoils
    // only that entry.
    bytes[18 + 3] ^= 0x55;
    bytes[18 + 4] ^= 0x55;
    TMemoryStream s(bytes);
    TConfStream cs;
    ASSERT_TRUE(cs.Load(s));
    TMemoryStream out("untouched");
    EXPECT_FALSE(cs.Get("a.txt", out));
    EXPECT_EQ(out.ToString(), "untouched");
    // The error text names the entry that could not be read.
    EXPECT_NE(cs.LastError().find("a.txt"), std::string::npos);
    EXPECT_EQ(GetText(cs, "b.txt"), "beta");

    // An entry whose offset points past the end of the container.
    RawContainer far;
    far.entries = {{"a.txt", "alpha"}};
    std::string fb = far.Build();
    TMemoryStream fs(fb);
    TConfStream fc;
    ASSERT_TRUE(fc.Load(fs));
    // Pos is changed after Load through const_cast to reach a read past the end, since a file
    // built that way might not load at all.
    const_cast<TConfFile&>(*fc.Files()[0]).Pos = 1u << 30;
    TMemoryStream o2;
    EXPECT_FALSE(fc.Get("a.txt", o2));
}

// When a name appears twice in the index, Get returns the data of the later record.
TEST(ConfStream, LaterDuplicateWins) {
    RawContainer rc;
    rc.entries = {{"x.ini", "first"}, {"y.ini", "other"}, {"x.ini", "second"}};
    std::string bytes = rc.Build();
    TMemoryStream s(bytes);
    TConfStream c;
    ASSERT_TRUE(c.Load(s));
    EXPECT_EQ(GetText(c, "x.ini"), "second");
}

TEST(ConfStream, NameHashIsDjb) {
    // The empty name gives 5381 and "a" gives 5381*33+97, so each byte is folded in as h*33+c.
    EXPECT_EQ(NameHash(""), 5381u);
    EXPECT_EQ(NameHash("a"), 5381u * 33u + 'a');
    // "aB" and "b!" collide: 33*'a'+'B' == 33*'b'+'!'.
    EXPECT_EQ(NameHash("aB"), NameHash("b!"));
}

// Puts 10002 entries in memory and measures the reader's counters. The index is inflated once, at
// Load. A hit on a unique hash costs one name comparison, the colliding pair costs three in all,
// and a name whose hash matches nothing costs none.
TEST(ConfStream, LookupComparesOnlyHashMatches) {
    TConfWriter w;
    for (int i = 0; i < 10000; ++i)
        w.AddData("data/file" + std::to_string(i) + ".bin", "x");
    w.AddData("aB", "first of a colliding pair");
    w.AddData("b!", "second of a colliding pair");
    TMemoryStream s;
    w.SaveToStream(s);

    TConfStream c;
    ASSERT_TRUE(c.Load(s));
    ASSERT_EQ(c.FileCount(), 10002u);
    EXPECT_EQ(c.IndexInflations(), 1u);

    uint64_t before = c.NameCompares();
    // The backslash form still costs only one comparison.
    EXPECT_EQ(GetText(c, "data\\file7777.bin"), "x");
    EXPECT_EQ(c.NameCompares() - before, 1u);

    before = c.NameCompares();
    EXPECT_EQ(GetText(c, "aB"), "first of a colliding pair");
    EXPECT_EQ(GetText(c, "b!"), "second of a colliding pair");
    // "b!" sorts after "aB" and is compared first: 2 + 1 comparisons.
    EXPECT_EQ(c.NameCompares() - before, 3u);

    bool ok = true;
    before = c.NameCompares();
    GetText(c, "data/nothing-here", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(c.NameCompares() - before, 0u);
    EXPECT_EQ(c.IndexInflations(), 1u); // Get never re-reads the index
}

// Two readers of one file both load, but only the first reports Locked.
TEST(ConfStream, SecondReaderOfALockedFileStillLoads) {
    TempDir t;
    TConfWriter w;
    w.AddData("config.ini", "[Config:Main]");
    w.SaveToFile(t / "p.conf");
    TConfStream first, second;
    ASSERT_TRUE(first.Load(t / "p.conf"));
    EXPECT_TRUE(first.Locked());
    ASSERT_TRUE(second.Load(t / "p.conf"));
    EXPECT_FALSE(second.Locked());
    EXPECT_EQ(GetText(second, "config.ini"), "[Config:Main]");

    // Replacing the file under a running reader leaves the reader's data alone.
    TConfWriter w2;
    w2.AddData("config.ini", "new");
    w2.SaveToFile(t / "p.conf");
    EXPECT_EQ(GetText(first, "config.ini"), "[Config:Main]");
}

// AddData throws EVeskError for a 256-byte name, an empty name and a name already added. 255 bytes
// is the longest name accepted, and it reads back after saving.
TEST(ConfWriter, RejectsNamesTheFormatCannotHold) {
    TConfWriter w;
    EXPECT_THROW(w.AddData(std::string(256, 'n'), "x"), EVeskError);
    EXPECT_THROW(w.AddData("", "x"), EVeskError);
    w.AddData(std::string(255, 'n'), "x");
    EXPECT_THROW(w.AddData(std::string(255, 'n'), "y"), EVeskError);

    TMemoryStream s;
    w.SaveToStream(s);
    TConfStream c;
    ASSERT_TRUE(c.Load(s));
    EXPECT_EQ(GetText(c, std::string(255, 'n')), "x");
}

// An empty folder saves as the bare 18-byte header. AddDirectory's second argument names a file to
// leave out, so packing into a file inside the folder does not take in the earlier output. A
// folder that does not exist throws.
TEST(ConfWriter, EmptyFolderGivesEmptyContainerAndSkipsOutput) {
    TempDir t;
    ASSERT_EQ(::mkdir((t / "empty").c_str(), 0755), 0);
    TConfWriter w;
    w.AddDirectory(t / "empty");
    w.SaveToFile(t / "e.conf");
    std::string bytes = vesktest::ReadFile(t / "e.conf");
    EXPECT_EQ(bytes, std::string("ELY\0\1\0", 6) + std::string(12, '\0'));

    // Packing a folder into a file inside it leaves the old output out.
    vesktest::WriteFile(t / "d/a.txt", "a");
    TConfWriter w1;
    w1.AddDirectory(t / "d");
    w1.SaveToFile(t / "d/out.conf");
    TConfWriter w2;
    // Without the exclusion, d would yield a.txt and out.conf.
    w2.AddDirectory(t / "d", t / "d/out.conf");
    EXPECT_EQ(w2.Count(), 1u);
    EXPECT_THROW(w2.AddDirectory(t / "nope"), EVeskError);
}
