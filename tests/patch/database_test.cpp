/*
 * Exercises TDatabase, the gzip-compressed tag store behind the status file, and
 * ReadLegacyPatchID, the reader for the older flat layout. Most tests set a variable under the Sys
 * compound, then open the file again with a fresh TDatabase or TNBTClass, so what they check is
 * what reached the disk. TestSupport supplies a temporary folder per test, whole-file read and
 * write helpers, and RunTool, which drives the command-line "status" subcommand. One test forks
 * writers and kills them at random moments to check that a cut write does not leave a lower patch
 * number.
 */
#include "patch/Database.h"

#include "TestSupport.h"
#include "storage/Gzip.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vesk;

namespace {

// Reads the whole file into memory and inflates it, so tests can compare the stored tag bytes
// exactly.
std::string Gunzip(const std::string& file) {
    TMemoryStream in(vesktest::ReadFile(file)), out;
    GzipReadStream(in, out);
    return out.ToString();
}

// Casts Sys to a compound without checking, so call it only where Sys is known to be a compound,
// as it is once a TDatabase has been created or has written.
size_t SysChildren(TDatabase& db) {
    return static_cast<TTagCompound*>(db.NBT().GetTag("Sys"))->List.size();
}

} // namespace

TEST(DatabaseTest, FirstRunThenFirstWrite) {
    vesktest::TempDir dir;
    const std::string file = dir / "status.dat";
    TDatabase db(file);
    EXPECT_TRUE(db.GetSysVariable("patch_id").IsEmpty());
    ASSERT_NE(db.NBT().GetTag("Sys"), nullptr);
    // Construction only builds an empty Sys in memory; the first SetSysVariable is what creates
    // the file.
    EXPECT_FALSE(vesktest::Exists(file)); // creation writes nothing
    db.SetSysVariable("patch_id", TDbValue::UInt32(7));
    EXPECT_EQ(Gunzip(file),
              std::string("\x0A\x00\x03Sys\x03\x00\x08patch_id\x00\x00\x00\x07\x00\x00", 23));
    // The container header is the fixed one of the writer.
    EXPECT_EQ(vesktest::ReadFile(file).substr(0, 10),
              std::string("\x1F\x8B\x08\0\0\0\0\0\0\0", 10));
    TDatabase again(file);
    EXPECT_EQ(again.GetSysVariable("patch_id").ToText(), "7");
}

// The stored kinds reload as Int32 or AnsiString: the unsigned and 16-bit kinds come back as
// Int32, so UInt32 4294967295 keeps its 32 bits but reads as -1. Int64, Wide and empty values
// delete the variable, and SetSysVariable still returns true.
TEST(DatabaseTest, ValueKinds) {
    vesktest::TempDir dir;
    const std::string file = dir / "st";
    TDatabase db(file);
    struct {
        TDbValue in;
        TDbValue::TKind outKind; // after a reload
        std::string outText;
    } cases[] = {
        {TDbValue::UInt32(4294967295u), TDbValue::dvInt32, "-1"},
        {TDbValue::Int32(-5), TDbValue::dvInt32, "-5"},
        {TDbValue::Int16(-3), TDbValue::dvInt32, "-3"},
        {TDbValue::UInt16(65535), TDbValue::dvInt32, "65535"},
        {TDbValue::Ansi("text \xE9"), TDbValue::dvAnsiString, "text \xE9"},
        // Kinds that are not stored remove the variable.
        {TDbValue::Int64(5), TDbValue::dvEmpty, ""},
        {TDbValue::Wide(u"wide"), TDbValue::dvEmpty, ""},
        {TDbValue(), TDbValue::dvEmpty, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outText);
        db.SetSysVariable("patch_id", TDbValue::UInt32(1)); // something to remove
        vesktest::WriteFile(file, "");                      // every set rewrites the file
        EXPECT_TRUE(db.SetSysVariable("patch_id", c.in));
        EXPECT_EQ(SysChildren(db), c.outKind == TDbValue::dvEmpty ? 0u : 1u);
        TDatabase re(file);
        const TDbValue v = re.GetSysVariable("patch_id");
        EXPECT_EQ(v.fKind, c.outKind);
        EXPECT_EQ(v.ToText(), c.outText);
    }
    // 4294967295 is stored as FF FF FF FF and comes back with the same bits.
    db.SetSysVariable("patch_id", TDbValue::UInt32(4294967295u));
    const std::string tags = Gunzip(file);
    EXPECT_EQ(tags.substr(17, 4), "\xFF\xFF\xFF\xFF");
    // Casting fInt back to uint32 recovers the unsigned number from the signed Int tag.
    EXPECT_EQ(uint32_t(TDatabase(file).GetSysVariable("patch_id").fInt), 4294967295u);
}

TEST(DatabaseTest, SetTwiceKeepsOneTagAndOtherTagsSurvive) {
    vesktest::TempDir dir;
    const std::string file = dir / "st";
    {
        TDatabase db(file);
        db.SetSysVariable("other", TDbValue::Ansi("kept"));
        db.SetSysVariable("patch_id", TDbValue::UInt32(1));
        // The second set replaces the existing tag, so Sys still has two children: "other" and one
        // "patch_id".
        db.SetSysVariable("patch_id", TDbValue::UInt32(2));
        EXPECT_EQ(SysChildren(db), 2u);
    }
    TDatabase db(file);
    EXPECT_EQ(SysChildren(db), 2u);
    EXPECT_EQ(db.GetSysVariable("patch_id").ToText(), "2");
    EXPECT_EQ(db.GetSysVariable("other").ToText(), "kept");
    // A variable of another tag type reads as empty.
    new TTagLong("long", static_cast<TTagCompound*>(db.NBT().GetTag("Sys")), 5);
    // A child of Sys with a tag type that GetSysVariable does not read gives an empty value, not
    // an error.
    EXPECT_TRUE(db.GetSysVariable("long").IsEmpty());
}

// In the first file Sys is an Int: reading finds no variables, and the first set replaces it with
// a compound. In the second, a bare gzip magic followed by junk fails to load, and the database
// starts from an empty Sys and can still write.
TEST(DatabaseTest, ForeignOrDamagedFilesStartEmpty) {
    vesktest::TempDir dir;
    const std::string file = dir / "st";
    // "Sys" is no compound in this file: reading finds nothing, writing
    // replaces it.
    {
        TNBTClass n;
        new TTagInt("Sys", n.Root(), 3);
        ASSERT_TRUE(n.Save(file));
    }
    {
        TDatabase db(file);
        EXPECT_TRUE(db.GetSysVariable("patch_id").IsEmpty());
        EXPECT_TRUE(db.SetSysVariable("patch_id", TDbValue::UInt32(9)));
        EXPECT_EQ(TDatabase(file).GetSysVariable("patch_id").ToText(), "9");
    }
    vesktest::WriteFile(file, "\x1F\x8B garbage");
    TDatabase db(file);
    EXPECT_TRUE(db.GetSysVariable("patch_id").IsEmpty());
    ASSERT_NE(db.NBT().GetTag("Sys"), nullptr);
    EXPECT_TRUE(db.SetSysVariable("patch_id", TDbValue::UInt32(4)));
    EXPECT_EQ(TDatabase(file).GetSysVariable("patch_id").ToText(), "4");
}

TEST(DatabaseTest, LegacyLayout) {
    vesktest::TempDir dir;
    // The legacy layout is a three-byte "ACE" marker, eight bytes that are skipped, then a
    // four-byte little-endian id: 07 00 00 00 gives 7, and the whole body is 3 + 8 + 4 = 15 bytes.
    const std::string body = "ACE" + std::string(8, '\x11') + std::string("\x07\x00\x00\x00", 4);
    struct {
        std::string data;
        bool legacy;
        uint32_t id;
    } cases[] = {
        {body, true, 7},
        {body + "trailing bytes", true, 7},
        {"ACE" + std::string(8, '\0') + "\xFF\xFF\xFF\xFF", true, 4294967295u},
        {body.substr(0, 14), false, 0}, // too short for the number
        {"ACE", false, 0},
        {"ACX" + body.substr(3), false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        vesktest::WriteFile(dir / "st", c.data);
        // The preset value is checked only when the call returns true, so nothing is assumed about
        // id after a failure.
        uint32_t id = 12345;
        EXPECT_EQ(ReadLegacyPatchID(dir / "st", id), c.legacy) << c.data;
        if (c.legacy) {
            EXPECT_EQ(id, c.id);
        }
    }
    uint32_t id = 0;
    EXPECT_FALSE(ReadLegacyPatchID(dir / "missing", id));
}

// A process that keeps setting the variable is killed at random moments; the
// file it leaves must always read back with a number no lower than before.
TEST(DatabaseTest, KilledWriterNeverLosesThePatchNumber) {
    vesktest::TempDir dir;
    const std::string file = dir / "st";
    {
        TDatabase db(file);
        db.SetSysVariable("patch_id", TDbValue::UInt32(1));
        // Padding makes every write take longer, widening the window a kill
        // can hit.
        auto* sys = static_cast<TTagCompound*>(db.NBT().GetTag("Sys"));
        auto* pad = new TTagByteArray("pad", sys);
        std::mt19937 rng(1);
        for (int i = 0; i < 200000; ++i)
            pad->Data.WriteLE<uint8_t>(uint8_t(rng()));
        db.SetSysVariable("patch_id", TDbValue::UInt32(1));
    }
    // One load plus one write, as the child does them, sets the time scale.
    const auto t0 = std::chrono::steady_clock::now();
    {
        TDatabase db(file);
        db.SetSysVariable("patch_id", TDbValue::UInt32(1));
    }
    // The unit is the measured time of one load plus one write, in microseconds, with a floor of
    // 1000.
    const auto unit = std::max<int64_t>(1000, std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now() - t0)
                                                  .count());
    std::mt19937 rng(std::random_device{}());
    uint32_t last = 1;
    for (int round = 0; round < 25; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child loads the current number and writes ever higher values until it is killed; the
        // loop has no exit, so the child never reaches the test code that follows.
        if (pid == 0) {
            TDatabase db(file);
            uint32_t v = uint32_t(db.GetSysVariable("patch_id").fInt);
            for (;;)
                db.SetSysVariable("patch_id", TDbValue::UInt32(++v));
        }
        // The kill lands between unit/2 and about 4.5 units: with unit 2000, rng() % 8000 adds 0
        // to 7999 to 1000, a sleep of 1000 to 8999 microseconds.
        std::this_thread::sleep_for(
            std::chrono::microseconds(unit / 2 + int64_t(rng() % uint64_t(4 * unit))));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // This fails if the child ended in some other way, for example if it crashed before the
        // kill and exited.
        ASSERT_TRUE(WIFSIGNALED(status));
        TNBTClass n;
        // After each kill the file must load as a whole tree that still has an Int patch_id and
        // the pad, so a write cut part-way must never leave a truncated or mixed file.
        ASSERT_TRUE(n.Load(file)) << "round " << round;
        TTag* t = n.GetTag("Sys:patch_id");
        ASSERT_NE(t, nullptr) << "round " << round;
        ASSERT_EQ(t->TagType(), TAG_Int);
        const uint32_t now = uint32_t(static_cast<TTagInt*>(t)->Value);
        EXPECT_GE(now, last) << "round " << round;
        ASSERT_NE(n.GetTag("Sys:pad"), nullptr);
        last = now;
    }
    // Passing only by reading 1 every round would not show that any write survived, so at least
    // one child must have raised the number.
    EXPECT_GT(last, 1u) << "unit " << unit; // the writers did get through
}

TEST(DatabaseTest, ToolStatusShowAndSet) {
    vesktest::TempDir dir;
    const std::string file = dir / "status.dat";
    // "show" on a file that does not exist fails and writes a message to stderr.
    auto r = vesktest::RunTool({"status", "show", file});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err, "");

    r = vesktest::RunTool({"status", "set", file, "4294967295"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = vesktest::RunTool({"status", "show", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // "show" prints patch_id as unsigned, while the tag dump prints the stored Int as -1.
    EXPECT_EQ(r.out, "patch_id=4294967295\nSys Compound, 1 children\nSys:patch_id Int -1\n");

    {
        TDatabase db(file);
        // An empty value deletes patch_id, and the set of "name" saves the whole tree, including
        // the List and ByteArray added at the root.
        db.SetSysVariable("patch_id", TDbValue());
        auto* list = new TTagList("L", db.NBT().Root(), TAG_Short);
        new TTagShort("", list, -7);
        auto* ba = new TTagByteArray("B", db.NBT().Root());
        ba->Data.WriteString("\x01\xAB");
        db.SetSysVariable("name", TDbValue::Ansi("v"));
    }
    r = vesktest::RunTool({"status", "show", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "patch_id=\n"
                     "B ByteArray 2 bytes 01ab\n"
                     "L List of Short, 1 elements\n"
                     "L[0] Short -7\n"
                     "Sys Compound, 1 children\n"
                     "Sys:name String v\n");

    // Negative, too large for 32 bits, non-numeric and empty arguments are all refused.
    for (const char* bad : {"-1", "4294967296", "x", ""}) {
        r = vesktest::RunTool({"status", "set", file, bad});
        EXPECT_NE(r.exitCode, 0) << bad;
    }
    // A target whose folders are missing makes "set" exit with code 1.
    EXPECT_EQ(vesktest::RunTool({"status", "set", dir / "no/dir/st", "1"}).exitCode, 1);

    vesktest::WriteFile(file, "damaged");
    r = vesktest::RunTool({"status", "show", file});
    // A file that is not a valid status file makes "show" exit with code 1, and its error text
    // contains "damaged".
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("damaged"), std::string::npos);
}
