// The record of a download kept across runs reads back only whole and
// unaltered, and the sweep at the start of a run keeps exactly the kept
// downloads a run can continue.
#include "SetEnv.h"
#include "TestSupport.h"

#include "patch/DownloadStore.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

using namespace vesktest;

namespace {

vesk::TPartialRecord Sample() {
    vesk::TPartialRecord r;
    r.Name = "data/p1.vsk";
    r.URL = "http://127.0.0.1:8080/files/data/p1.vsk";
    r.Size = 3146000;
    r.Validator = "\"5f3a-1c\"";
    r.Boot = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    r.Durable = 1 << 20;
    return r;
}

TEST(KeptDownloadRecord, ReadsBackOnlyWholeAndUnaltered) {
    const std::string text = vesk::EncodePartialRecord(Sample());
    vesk::TPartialRecord back;
    ASSERT_TRUE(vesk::DecodePartialRecord(text, back));
    EXPECT_EQ(back, Sample());

    // A record cut short anywhere (a save that ended early) or with any one
    // byte changed (a damaged disk block) vouches for nothing.
    for (size_t n = 0; n < text.size(); ++n)
        EXPECT_FALSE(vesk::DecodePartialRecord(text.substr(0, n), back)) << "length " << n;
    for (size_t i = 0; i < text.size(); ++i)
        for (const char flip : {char(0x01), char(0x20)}) {
            std::string bad = text;
            bad[i] ^= flip;
            EXPECT_FALSE(vesk::DecodePartialRecord(bad, back)) << "byte " << i;
        }
    EXPECT_FALSE(vesk::DecodePartialRecord(text + "x\n", back));

    // Values that would break the lines are never written.
    for (auto bad : {std::string("a\nb"), std::string("a\rb"), std::string()}) {
        vesk::TPartialRecord r = Sample();
        r.Name = bad;
        EXPECT_EQ(vesk::EncodePartialRecord(r), "");
    }
    vesk::TPartialRecord noValidator = Sample();
    noValidator.Validator.clear();
    ASSERT_TRUE(vesk::DecodePartialRecord(vesk::EncodePartialRecord(noValidator), back));
    EXPECT_EQ(back, noValidator);

    // The earlier form (no boot, no durable length) never vouches for a part.
    const std::string v1 = "vesk kept download 1\nname=data/p1.vsk\nurl=http://127.0.0.1:8080/"
                           "files/data/p1.vsk\nsize=3146000\nvalidator=\"5f3a-1c\"\n";
    char check[32];
    std::snprintf(check, sizeof check, "check=%08x\n",
                  unsigned(crc32(0L, reinterpret_cast<const Bytef*>(v1.data()), uInt(v1.size()))));
    EXPECT_FALSE(vesk::DecodePartialRecord(v1 + check, back));
}

// Which of a kept part's bytes the next run continues: all of them in the
// boot its record was written in (a kill keeps what was written), only those
// known flushed in another boot or when the boot is unknown (a power cut may
// have left zeros or stale blocks past them).
TEST(KeptDownloadRecord, ResumeAfterWhatTheBootCanVouchFor) {
    const std::string boot = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    const std::string other = "0a1b2c3d-0000-4000-8000-000000000001";
    struct Case {
        const char* What;
        std::string RecordBoot, Boot;
        int64_t Durable, PartSize, Want;
    } cases[] = {
        {"same boot: every byte written", boot, boot, 1000, 5000, 5000},
        {"same boot, nothing flushed yet", boot, boot, 0, 5000, 5000},
        {"other boot: the flushed bytes", boot, other, 1000, 5000, 1000},
        {"other boot, nothing flushed", boot, other, 0, 5000, 0},
        {"other boot, part shorter than flushed", boot, other, 8000, 5000, 5000},
        {"record without a boot", "", boot, 1000, 5000, 1000},
        {"this boot unknown", boot, "", 1000, 5000, 1000},
        {"both unknown", "", "", 1000, 5000, 1000},
        {"no part", boot, boot, 1000, 0, 0},
        {"part unreadable", boot, other, 1000, -1, 0},
    };
    for (const Case& c : cases) {
        vesk::TPartialRecord r = Sample();
        r.Boot = c.RecordBoot;
        r.Durable = c.Durable;
        EXPECT_EQ(vesk::ResumableLength(r, c.PartSize, c.Boot), c.Want) << c.What;
    }
    // A record read back without those fields is the earlier form: refused
    // above; one with them empty or 0 continues nothing after a restart.
    vesk::TPartialRecord bare = Sample();
    bare.Boot.clear();
    bare.Durable = 0;
    vesk::TPartialRecord back;
    ASSERT_TRUE(vesk::DecodePartialRecord(vesk::EncodePartialRecord(bare), back));
    EXPECT_EQ(vesk::ResumableLength(back, 5000, boot), 0);
}

TEST(KeptDownloadStore, SavesTheRecordWithThisBoot) {
    TempDir game;
    // The machine's own boot when no test names one.
    UnsetEnv("VESK_TEST_BOOT_ID");
    const std::string real = vesk::CurrentBootId();
#ifdef _WIN32
    EXPECT_EQ(real, ""); // none there: only durable bytes are continued
#else
    EXPECT_EQ(real.size(), 36u) << real;
#endif
    SetEnv("VESK_TEST_BOOT_ID", "boot-of-this-test");
    vesk::TDownloadStore store(game.path());
    UnsetEnv("VESK_TEST_BOOT_ID");
    ASSERT_TRUE(store.Prepare());
    vesk::TPartialRecord r = Sample();
    r.Boot = "another-boot";
    ASSERT_TRUE(store.Save(r));
    vesk::TPartialRecord back;
    ASSERT_TRUE(store.Load(r.Name, back));
    EXPECT_EQ(back.Boot, "boot-of-this-test");
    EXPECT_EQ(back.Durable, r.Durable);
}

TEST(KeptDownloadStore, SweepKeepsWhatARunCanContinue) {
    TempDir game;
    vesk::TDownloadStore store(game.path());
    ASSERT_TRUE(store.Prepare());
    auto keep = [&](const std::string& Name) {
        vesk::TPartialRecord r = Sample();
        r.Name = Name;
        ASSERT_TRUE(store.Save(r));
        WriteFile(store.PartPath(Name), "kept bytes of " + Name);
    };
    keep("pending.vsk");
    keep("applied.vsk");
    keep("old.vsk");
    struct utimbuf old;
    old.actime = old.modtime = ::time(nullptr) - 15 * 24 * 3600;
    ::utime(store.PartPath("old.vsk").c_str(), &old);
    keep("young.vsk"); // 13 days: still kept
    old.actime = old.modtime = ::time(nullptr) - 13 * 24 * 3600;
    ::utime(store.PartPath("young.vsk").c_str(), &old);
    WriteFile(store.PartPath("norecord.vsk"), "bytes nobody vouches for");
    keep("nopart.vsk");
    vesk::DeleteFile(store.PartPath("nopart.vsk"));
    keep("damaged.vsk");
    std::string rec = ReadFile(store.RecordPath("damaged.vsk"));
    rec[rec.size() / 2] ^= 1;
    WriteFile(store.RecordPath("damaged.vsk"), rec);
    WriteFile(store.Folder() + "/0123456789abcdef.rec.new", "a save cut short");
    WriteFile(store.PartPath("pending.vsk") + ".temp", "an archive inflated meanwhile");

    store.Sweep(
        {"pending.vsk", "old.vsk", "young.vsk", "norecord.vsk", "nopart.vsk", "damaged.vsk"});

    vesk::TPartialRecord r;
    for (const char* name : {"pending.vsk", "young.vsk"}) {
        EXPECT_TRUE(store.Load(name, r)) << name;
        EXPECT_EQ(ReadFile(store.PartPath(name)), std::string("kept bytes of ") + name);
    }
    for (const char* name :
         {"applied.vsk", "old.vsk", "norecord.vsk", "nopart.vsk", "damaged.vsk"}) {
        EXPECT_FALSE(vesk::PathExists(store.PartPath(name))) << name;
        EXPECT_FALSE(vesk::PathExists(store.RecordPath(name))) << name;
    }
    EXPECT_EQ(vesk::ListDirectory(store.Folder()).size(), 4u);

    // A record is its own patch's only: another name never loads it.
    EXPECT_FALSE(store.Load("other.vsk", r));
    store.Drop("pending.vsk");
    EXPECT_FALSE(store.Load("pending.vsk", r));
    EXPECT_FALSE(vesk::PathExists(store.PartPath("pending.vsk")));
}

} // namespace
