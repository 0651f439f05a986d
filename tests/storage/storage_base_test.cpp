// What the storage base class does by itself: forwarding name strings to
// raw names, adding a file from disk, the error that sticks, and ownership
// of the memory manager.
#include "TestSupport.h"
#include "storage/Storage.h"

#include <gtest/gtest.h>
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

} // namespace

TEST(StorageBase, BaseOperationsFailWithoutTouchingLastError) {
    TBareStorage s;
    TMemoryStream data("x");
    std::string out;
    const std::string name = "a\\b.txt";
    EXPECT_TRUE(s.Open("anything"));
    EXPECT_TRUE(s.Save());
    const bool results[] = {
        s.Add(name.c_str(), data),
        s.Add(name, data),
        s.AddRaw(name, data, 1),
        s.AddRaw(name.c_str(), data, 1),
        s.Rename(name, "c"),
        s.Rename(name.c_str(), "c"),
        s.Delete(static_cast<PLeaf>(nullptr)),
        s.Delete(name),
        s.Delete(name.c_str()),
        s.ExtractToStream(static_cast<PLeaf>(nullptr), data),
        s.ExtractToStreamRaw(nullptr, data),
        s.ExtractToStream(name, data),
        s.ExtractToStream(name.c_str(), data),
        s.ExtractToString(static_cast<PLeaf>(nullptr), out),
        s.ExtractToString(name, out),
        s.ExtractToString(name.c_str(), out),
        s.ExtractToFile(static_cast<PLeaf>(nullptr), "x"),
        s.ExtractToFile(name, "x"),
        s.ExtractToFile(name.c_str(), "x"),
        s.CheckHeader(data, 1),
    };
    for (bool r : results)
        EXPECT_FALSE(r);
    EXPECT_EQ(s.LastError(), seSuccess);
    EXPECT_EQ(s.FileCount(), 0u);
    EXPECT_EQ(s.TargetType(), dtFile);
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
