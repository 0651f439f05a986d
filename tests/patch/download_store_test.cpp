// The record of a download kept across runs reads back only whole and
// unaltered, and the sweep at the start of a run keeps exactly the kept
// downloads a run can continue.
#include "TestSupport.h"

#include "patch/DownloadStore.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

using namespace vesktest;

namespace {

vesk::TPartialRecord Sample() {
    vesk::TPartialRecord r;
    r.Name = "data/p1.vsk";
    r.URL = "http://127.0.0.1:8080/files/data/p1.vsk";
    r.Size = 3146000;
    r.Validator = "\"5f3a-1c\"";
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
