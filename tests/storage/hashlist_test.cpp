// The hashed name table: both hashes, duplicates, chain surgery, renaming,
// clearing and the bucket-order enumeration archives are saved in.
#include "storage/HashList.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using namespace vesk;

namespace {

// Counts live blocks so tests can see that everything handed out comes back.
class TCountingMemory : public TMemoryManager {
public:
    void* Allocate(size_t Size) override {
        ++live;
        return fDefault.Allocate(Size);
    }
    void Deallocate(void* P, int32_t Size) override {
        --live;
        fDefault.Deallocate(P, Size);
    }
    int live = 0;

private:
    TDefaultMemoryManager fDefault;
};

std::vector<std::string> Enumerate(const THashList& List) {
    std::vector<std::string> out;
    for (auto en = List.GetEnumerator(); en.MoveNext();)
        out.push_back(en.Current()->Name);
    return out;
}

} // namespace

TEST(HashList, HashesOfKnownNames) {
    EXPECT_EQ(BucketHash("abc"), 0x6783u);
    EXPECT_EQ(BucketHash("abc") % 54251, 26499u);
    EXPECT_EQ(BucketHash("abc") % 521, 449u);
    EXPECT_EQ(CheckHash("abc"), 0xE5C645BEu);
    EXPECT_EQ(BucketHash(""), 0u);
    EXPECT_EQ(CheckHash(""), 0xAAAAAAAAu);
    // Long names exercise the high-nibble fold of the bucket hash.
    const std::string longName = "data\\texture\\effect\\\xC0\xAF\xC0\xFA\\particle_01.bmp";
    uint32_t h = 0;
    for (unsigned char c : longName) {
        h = (h << 4) + c;
        const uint32_t g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    EXPECT_EQ(BucketHash(longName), h);
    // Case matters for both hashes' inputs and for lookups.
    THashList list(521);
    list.Add("Abc");
    EXPECT_EQ(list.GetObject("abc"), nullptr);
    EXPECT_NE(list.GetObject("Abc"), nullptr);
}

TEST(HashList, DuplicatesNewestWins) {
    THashList list(521);
    PLeaf first = list.Add("a");
    PLeaf second = list.Add("a");
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.GetObject("a"), second);
    list.Delete(second);
    EXPECT_EQ(list.GetObject("a"), first);
    EXPECT_EQ(list.Count(), 1u);
}

TEST(HashList, DeleteHeadMiddleTailOfOneChain) {
    // One bucket puts every node in the same chain: c (head), b, a (tail).
    for (const char* victim : {"c", "b", "a"}) {
        SCOPED_TRACE(victim);
        THashList list(1);
        for (const char* n : {"a", "b", "c"})
            list.Add(n);
        ASSERT_EQ(Enumerate(list), (std::vector<std::string>{"c", "b", "a"}));
        list.Delete(list.GetObject(victim));
        std::vector<std::string> rest;
        for (const char* n : {"c", "b", "a"}) {
            if (std::string(n) == victim) {
                EXPECT_EQ(list.GetObject(n), nullptr);
            } else {
                EXPECT_NE(list.GetObject(n), nullptr) << n;
                rest.push_back(n);
            }
        }
        EXPECT_EQ(Enumerate(list), rest);
        EXPECT_EQ(list.Count(), 2u);
    }
}

TEST(HashList, EnumerationIsBucketOrderNewestFirst) {
    THashList list(7);
    const std::vector<std::string> names = {"alpha", "beta", "gamma", "delta",
                                            "x",     "y",    "z",     "alpha2"};
    for (const auto& n : names)
        list.Add(n.c_str());
    std::vector<std::string> expected;
    for (uint32_t b = 0; b < 7; ++b)
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            if (BucketHash(*it) % 7 == b) expected.push_back(*it);
    EXPECT_EQ(Enumerate(list), expected);

    THashList empty(54251);
    auto en = empty.GetEnumerator();
    EXPECT_FALSE(en.MoveNext());
    EXPECT_FALSE(en.MoveNext());
    EXPECT_EQ(en.Current(), nullptr);

    auto done = list.GetEnumerator();
    while (done.MoveNext()) {
    }
    EXPECT_FALSE(done.MoveNext());
}

TEST(HashList, RenameKeepsDataAndSkipsOnDelete) {
    THashList list(521);
    int deletes = 0;
    list.OnDelete = [&](PLeaf) { ++deletes; };
    int payload = 42;
    PLeaf leaf = list.Add("old\\name.txt");
    leaf->Data = &payload;
    list.Add("other");
    list.Rename(leaf, "new\\name.txt");
    EXPECT_EQ(list.GetObject("old\\name.txt"), nullptr);
    EXPECT_EQ(list.GetObject("new\\name.txt"), leaf);
    EXPECT_EQ(leaf->Data, &payload);
    EXPECT_EQ(leaf->Hash, CheckHash("new\\name.txt"));
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_EQ(deletes, 0);
    EXPECT_NE(list.GetObject("other"), nullptr);
}

TEST(HashList, ClearReleasesEveryNodeOnce) {
    TCountingMemory mem;
    std::multiset<std::string> seen;
    {
        THashList list(3, &mem);
        list.OnDelete = [&](PLeaf l) { seen.insert(l->Name); };
        for (int i = 0; i < 50; ++i)
            list.Add(("n" + std::to_string(i % 40)).c_str());
        list.Rename(list.GetObject("n1"), "renamed");
        EXPECT_EQ(mem.live, 100); // a node and a name each
        list.Clear();
        EXPECT_EQ(seen.size(), 50u);
        EXPECT_EQ(seen.count("n2"), 2u);
        EXPECT_EQ(seen.count("renamed"), 1u);
        EXPECT_EQ(list.Count(), 0u);
        EXPECT_EQ(mem.live, 0);
        auto en = list.GetEnumerator();
        EXPECT_FALSE(en.MoveNext());
        list.Add("again");
        EXPECT_EQ(mem.live, 2);
        list.OnDelete = nullptr;
    }
    EXPECT_EQ(mem.live, 0); // destruction clears; the borrowed manager lives on
}

TEST(HashList, DefaultMemoryIsZeroFilled) {
    TDefaultMemoryManager mem;
    auto* p = static_cast<unsigned char*>(mem.Allocate(4096));
    bool zero = true;
    for (int i = 0; i < 4096; ++i)
        zero = zero && p[i] == 0;
    EXPECT_TRUE(zero);
    mem.Deallocate(p, 4096);
}
