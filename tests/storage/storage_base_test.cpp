// What the storage base class does by itself: forwarding name strings to
// raw names, adding a file from disk, the error that sticks, ownership of
// the memory manager, and the calls the read-only archives refuse.
#include "GameFixture.h"
#include "TestSupport.h"
#include "storage/StorageRGZ.h"
#include "storage/StorageVesk.h"

#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <sys/stat.h>

using namespace vesk;

namespace {

class TBareStorage : public TStorage {
public:
    using TStorage::TStorage;
    void ExtractAll(const TExtractCallBack&) override {}
};

// Keeps what reaches its raw-name Add, to see the forwarding and the content.
class TRecordingStorage : public TStorage {
public:
    using TStorage::Add;
    using TStorage::TStorage;
    bool Add(const char* Name, TStream& Data) override {
        name = Name;
        Data.SetPosition(0);
        content = Data.ReadString(static_cast<size_t>(Data.Size()));
        return true;
    }
    void ExtractAll(const TExtractCallBack&) override {}
    std::string name, content;
};

class TCountingMemory : public TMemoryManager {
public:
    explicit TCountingMemory(int* Destroyed) : fDestroyed(Destroyed) {}
    ~TCountingMemory() override { ++*fDestroyed; }
    void* Allocate(size_t Size) override { return fMem.Allocate(Size); }
    void Deallocate(void* P, int32_t S) override { fMem.Deallocate(P, S); }

private:
    int* fDestroyed;
    TDefaultMemoryManager fMem;
};

// What ExtractAll hands on, one "name=content" line per entry.
std::string Walk(TStorage& S) {
    std::string out;
    S.ExtractAll([&](const char* Name, uint32_t, TVeskFileFlag, bool, TStream& Data) {
        Data.SetPosition(0);
        out += std::string(Name) + "=" + Data.ReadString(static_cast<size_t>(Data.Size())) + "\n";
        return true;
    });
    return out;
}

} // namespace

// The archives a patch run only reads (RGZ and patch archives) cannot be
// changed or read entry by entry: each such call fails, the error of the
// last real failure stays, and the file on disk is left byte for byte as it
// was, still handing on the same entries.
TEST(StorageBase, ReadOnlyArchivesRefuseChangesAndKeepTheirError) {
    vesktest::TempDir dir, game;
    vesktest::MakeRGZ(dir / "a.rgz", {{"data/x.txt", "rgz"}});
    vesktest::MakeVeskPatch(dir / "a.vsk", kVeskVersion30, {{"data\\x.txt", "vsk"}});
    vesktest::WriteFile(dir / "plain.txt", "new content");
    auto rgz = std::make_unique<TStorageRGZ>();
    rgz->SetGameDir(game.path());
    auto vsk = std::make_unique<TStorageVesk>();
    const struct {
        std::string path;
        TStorage* storage;
    } kinds[] = {{dir / "a.rgz", rgz.get()}, {dir / "a.vsk", vsk.get()}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.path);
        TStorage& s = *k.storage;
        const std::string bytes = vesktest::ReadFile(k.path);
        EXPECT_FALSE(s.Open(dir / "missing"));
        ASSERT_EQ(s.LastError(), seFileNotFound);
        ASSERT_TRUE(s.Open(k.path));
        const TStorageError kept = s.LastError();
        const std::string entries = Walk(s);
        ASSERT_NE(entries.find("x.txt="), std::string::npos) << entries;
        // The patch archive's table gives a real entry handle.
        PLeaf leaf = nullptr;
        if (k.storage == vsk.get()) {
            ASSERT_NE(vsk->Files(), nullptr);
            leaf = vsk->Files()->GetObject("data\\x.txt");
            ASSERT_NE(leaf, nullptr);
        }
        TMemoryStream data("x");
        std::string out;
        const std::string name = "data\\x.txt";
        const bool results[] = {
            s.Add(name.c_str(), data),
            s.Add(name, data),
            s.Add(name, dir / "plain.txt"),
            s.AddRaw(name, data, 1),
            s.AddRaw(name.c_str(), data, 1),
            s.Rename(name, "data\\y.txt"),
            s.Rename(name.c_str(), "data\\y.txt"),
            s.Delete(leaf),
            s.Delete(name),
            s.Delete(name.c_str()),
            s.ExtractToStream(leaf, data),
            s.ExtractToStreamRaw(leaf, data),
            s.ExtractToStream(name, data),
            s.ExtractToStream(name.c_str(), data),
            s.ExtractToString(leaf, out),
            s.ExtractToString(name, out),
            s.ExtractToString(name.c_str(), out),
            s.ExtractToFile(leaf, dir / "out1"),
            s.ExtractToFile(name, dir / "out2"),
            s.ExtractToFile(name.c_str(), dir / "out3"),
        };
        for (size_t i = 0; i < std::size(results); ++i)
            EXPECT_FALSE(results[i]) << "call " << i;
        EXPECT_EQ(s.LastError(), kept);
        EXPECT_EQ(Walk(s), entries);
        s.Close();
        EXPECT_TRUE(vesktest::ReadFile(k.path) == bytes) << "the archive was changed";
        for (const char* o : {"out1", "out2", "out3"})
            EXPECT_FALSE(vesktest::Exists(dir / o)) << o;
    }
}

TEST(StorageBase, AddFromDisk) {
    vesktest::TempDir dir;
    TRecordingStorage s;
    vesktest::WriteFile(dir / "plain.txt", "hello");
    EXPECT_TRUE(s.Add(std::string("data\\plain.txt"), dir / "plain.txt"));
    EXPECT_EQ(s.name, "data\\plain.txt");
    EXPECT_EQ(s.content, "hello");

    EXPECT_FALSE(s.Add(std::string("x"), dir / "missing.txt"));
    EXPECT_EQ(s.LastError(), seFileNotFound);

    // Held with a write lock by another opener: in use.
    vesktest::WriteFile(dir / "locked.txt", "l");
    {
        TFileStream holder(dir / "locked.txt", fmOpenReadWrite);
        ASSERT_TRUE(holder.TryLock(true));
        EXPECT_FALSE(s.Add(std::string("x"), dir / "locked.txt"));
        EXPECT_EQ(s.LastError(), seFileInUse);
    }
    EXPECT_TRUE(IsFileInUse(dir / "locked.txt") == false);

    // A read-only file counts as in use.
    vesktest::WriteFile(dir / "ro.txt", "r");
    ::chmod((dir / "ro.txt").c_str(), 0444);
    EXPECT_TRUE(IsFileInUse(dir / "ro.txt"));
    s.name.clear();
    EXPECT_FALSE(s.Add(std::string("x"), dir / "ro.txt"));
    EXPECT_EQ(s.LastError(), seFileInUse);
    EXPECT_TRUE(s.name.empty());

    // The earlier failure stays after a later success.
    EXPECT_TRUE(s.Add(std::string("again"), dir / "plain.txt"));
    EXPECT_EQ(s.LastError(), seFileInUse);
    EXPECT_FALSE(IsFileInUse(dir / "missing.txt"));
}

TEST(StorageBase, MemoryManagerOwnership) {
    int destroyed = 0;
    auto* shared = new TCountingMemory(&destroyed);
    {
        TBareStorage a(shared), b(shared);
        EXPECT_EQ(a.Memory(), shared);
        EXPECT_EQ(b.Memory(), shared);
    }
    EXPECT_EQ(destroyed, 0); // borrowed: still alive for its other users
    delete shared;
    EXPECT_EQ(destroyed, 1);
    TBareStorage own; // makes its own; ASan reports it if it leaked
    ASSERT_NE(own.Memory(), nullptr);
    void* p = own.Memory()->Allocate(16);
    own.Memory()->Deallocate(p, 16);
}

TEST(StorageBase, WriteIntWritesLowBytesLittleEndian) {
    vesktest::TempDir dir;
    {
        TStorageFileStream f(dir / "ints.bin", fmCreate);
        EXPECT_EQ(f.WriteInt(0x11223344u, 4), 4u);
        EXPECT_EQ(f.WriteInt(0xAABBCCDDu, 2), 2u);
        EXPECT_EQ(f.WriteInt(0x000000EEu, 1), 1u);
        EXPECT_EQ(f.WriteInt(0x00FFEE99u, 3), 3u);
    }
    EXPECT_EQ(vesktest::ReadFile(dir / "ints.bin"),
              std::string("\x44\x33\x22\x11\xDD\xCC\xEE\x99\xEE\xFF", 10));
}
