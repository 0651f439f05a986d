// The hashed name table: both hashes, duplicates, chain surgery, renaming,
// clearing and the bucket-order enumeration archives are saved in.
#include "storage/HashList.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <set>
#include <stdexcept>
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

// The table copies a name without writing its end and leaves a new node's
// Data unset: both rely on the manager's zero-filled blocks. Names and nodes
// made in blocks that used nodes and names filling every byte just gave back
// must still read as themselves, with no entry record, from either manager.
TEST(HashList, NodesMadeInReleasedMemoryStartClean) {
    TDefaultMemoryManager heap;
    TPoolMemoryManager pool;
    for (TMemoryManager* mem :
         {static_cast<TMemoryManager*>(&heap), static_cast<TMemoryManager*>(&pool)}) {
        SCOPED_TRACE(mem == &heap ? "default manager" : "pooled manager");
        THashList list(7, mem);
        int record = 0;
        for (char c : {'a', 'b', 'c'}) {
            // Ten names per 8-byte size class, each one filling its block.
            std::vector<std::string> used;
            for (size_t cls = 1; cls <= 6; ++cls)
                for (char i = 0; i < 10; ++i)
                    used.push_back(std::string(cls * 8 - 2, 'X') + char('A' + i));
            for (const auto& n : used)
                list.Add(n.c_str())->Data = &record;
            for (const auto& n : used)
                list.Delete(list.GetObject(n.c_str()));
            ASSERT_EQ(list.Count(), 0u);
            for (size_t len = 1; len <= 40; ++len) {
                const std::string name(len, c);
                PLeaf leaf = list.Add(name.c_str());
                EXPECT_EQ(std::string(leaf->Name), name);
                EXPECT_EQ(leaf->Data, nullptr) << name;
                EXPECT_EQ(list.GetObject(name.c_str()), leaf) << name;
            }
            list.Clear();
        }
    }
}

// Filing names a batch at a time must leave exactly the table that filing
// them one by one leaves: same chains, same order, same winners among
// duplicates, also when a batch holds duplicates and shares buckets.
TEST(HashList, BatchFilingEqualsOneByOne) {
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i)
        names.push_back("data\\n" + std::to_string(i % 23) + (i % 3 ? ".spr" : ".act"));
    names.push_back("");
    names.push_back("a");
    names.push_back("a");
    for (uint16_t buckets : {uint16_t{1}, uint16_t{7}, uint16_t{521}, uint16_t{54251}}) {
        for (size_t batch : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, THashList::kBatch}) {
            SCOPED_TRACE(std::to_string(buckets) + " buckets, batches of " + std::to_string(batch));
            THashList single(buckets), batched(buckets);
            std::vector<PLeaf> one, many(names.size());
            for (const auto& n : names)
                one.push_back(single.Add(n.c_str()));
            for (size_t i = 0; i < names.size(); i += batch) {
                const size_t n = std::min(batch, names.size() - i);
                std::vector<std::string_view> views(names.begin() + static_cast<long>(i),
                                                    names.begin() + static_cast<long>(i + n));
                batched.AddBatch(views.data(), n, many.data() + i);
            }
            EXPECT_EQ(Enumerate(batched), Enumerate(single));
            EXPECT_EQ(batched.Count(), single.Count());
            for (size_t i = 0; i < names.size(); ++i) {
                EXPECT_EQ(many[i]->Name, names[i]);
                EXPECT_EQ(many[i]->Hash, one[i]->Hash);
                // The same position among duplicates wins in both.
                const auto pos = [&](const THashList& L, const std::vector<PLeaf>& Made) {
                    return std::find(Made.begin(), Made.end(), L.GetObject(names[i])) -
                           Made.begin();
                };
                EXPECT_EQ(pos(batched, many), pos(single, one));
            }
        }
    }
    THashList list(7);
    std::string_view tooMany[THashList::kBatch + 1];
    PLeaf out[THashList::kBatch + 1];
    EXPECT_THROW(list.AddBatch(tooMany, THashList::kBatch + 1, out), std::invalid_argument);
    EXPECT_EQ(list.Count(), 0u);
}

// An allocation failing inside a batch leaves the table as it was and
// returns every block of the batch.
TEST(HashList, FailedBatchLeavesTableUnchanged) {
    class TFailingMemory : public TMemoryManager {
    public:
        void* Allocate(size_t Size) override {
            if (left-- == 0) throw std::bad_alloc();
            ++live;
            return fDefault.Allocate(Size);
        }
        void Deallocate(void* P, int32_t Size) override {
            --live;
            fDefault.Deallocate(P, Size);
        }
        int left = 0, live = 0;

    private:
        TDefaultMemoryManager fDefault;
    } mem;
    const std::string_view names[] = {"a", "b", "c", "d", "e"};
    for (int fail = 0; fail < 10; ++fail) {
        SCOPED_TRACE(fail);
        THashList list(7, &mem);
        mem.left = 2;
        list.Add("kept");
        mem.left = fail;
        PLeaf out[5];
        EXPECT_THROW(list.AddBatch(names, 5, out), std::bad_alloc);
        EXPECT_EQ(list.Count(), 1u);
        EXPECT_EQ(Enumerate(list), std::vector<std::string>{"kept"});
        EXPECT_EQ(mem.live, 2);
    }
}

// The pooled manager hands out zero-filled blocks, fresh or reused, of any
// size, and reuses what was released instead of growing.
TEST(HashList, PooledMemory) {
    TPoolMemoryManager pool;
    auto zero = [](const void* P, size_t N) {
        const auto* b = static_cast<const unsigned char*>(P);
        return std::all_of(b, b + N, [](unsigned char c) { return c == 0; });
    };
    std::vector<std::pair<void*, size_t>> blocks;
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{40}, size_t{255},
                        size_t{256}, size_t{257}, size_t{100000}}) {
        void* p = pool.Allocate(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << size;
        EXPECT_TRUE(zero(p, size)) << size;
        std::memset(p, 0xAB, size);
        blocks.emplace_back(p, size);
    }
    // Released blocks come back zero-filled.
    for (auto& [p, size] : blocks)
        pool.Deallocate(p, 0);
    for (auto& [p, size] : blocks) {
        void* q = pool.Allocate(size);
        EXPECT_TRUE(zero(q, size)) << size;
        pool.Deallocate(q, 0);
    }
    // Steady use of one size does not grow the pool.
    std::set<void*> seen;
    for (int i = 0; i < 10000; ++i) {
        void* p = pool.Allocate(40);
        seen.insert(p);
        pool.Deallocate(p, 0);
    }
    EXPECT_EQ(seen.size(), 1u);
    pool.Deallocate(nullptr, 0);
    // Many blocks at once span several slabs and stay distinct.
    std::vector<void*> many;
    for (int i = 0; i < 50000; ++i) {
        auto* p = static_cast<uint32_t*>(pool.Allocate(48));
        *p = static_cast<uint32_t>(i);
        many.push_back(p);
    }
    for (int i = 0; i < 50000; ++i)
        EXPECT_EQ(*static_cast<uint32_t*>(many[static_cast<size_t>(i)]), static_cast<uint32_t>(i));
    EXPECT_EQ(std::set<void*>(many.begin(), many.end()).size(), many.size());
}

// Names filed in batches (hashed eight and four side by side) get the
// hashes and chain places of names added one by one, for every length and
// every byte value, long and short names mixed in one batch; so do lent
// nodes, filed a batch behind. The lent ones are never released by the
// table: the counting manager sees only the names it copied.
TEST(HashList, BatchesAndLentNodesFileAsOneByOne) {
    std::vector<std::string> names;
    unsigned seed = 7;
    for (size_t len = 0; len < 90; ++len) {
        std::string n;
        for (size_t i = 0; i < len; ++i) {
            seed = seed * 1103515245u + 12345u;
            n.push_back(static_cast<char>(1 + (seed >> 16) % 255)); // no NUL
        }
        names.push_back(n);
    }
    std::reverse(names.begin() + 45, names.end());
    for (int i = 0; i < 60; ++i)
        names.push_back("dir\\n" + std::to_string(i % 31) + ".txt"); // duplicates too
    std::string area; // the names back to back, each with its NUL
    std::vector<size_t> at;
    for (const auto& n : names) {
        at.push_back(area.size());
        area += n;
        area.push_back('\0');
    }
    std::vector<std::string_view> views;
    for (size_t i = 0; i < names.size(); ++i)
        views.emplace_back(area.data() + at[i], names[i].size());

    // Batches of 16 (sixteen side by side where the processor can), and of
    // 12 (eight and four side by side).
    for (const auto& [buckets, batch] : {std::pair<uint16_t, size_t>{1, THashList::kBatch},
                                         {7, 12},
                                         {54251, THashList::kBatch},
                                         {54251, 12}}) {
        SCOPED_TRACE(std::to_string(buckets) + " buckets, batches of " + std::to_string(batch));
        TCountingMemory memory;
        THashList single(buckets), batched(buckets), lent(buckets, &memory);
        std::vector<PLeaf> one, many(names.size());
        for (const auto& n : names)
            one.push_back(single.Add(n.c_str()));
        std::vector<TLeaf> nodes(names.size());
        lent.Lend(nodes.data(), nodes.data() + nodes.size(), area.data(),
                  area.data() + area.size());
        for (size_t i = 0; i < names.size(); i += batch) {
            const size_t n = std::min(batch, names.size() - i);
            batched.AddBatch(views.data() + i, n, many.data() + i);
            PLeaf leaves[THashList::kBatch];
            for (size_t k = 0; k < n; ++k) {
                nodes[i + k].Name = const_cast<char*>(views[i + k].data());
                nodes[i + k].Data = nullptr;
                leaves[k] = &nodes[i + k];
            }
            lent.AddLent(views.data() + i, n, leaves);
        }
        lent.FinishLent();
        EXPECT_EQ(Enumerate(batched), Enumerate(single));
        EXPECT_EQ(Enumerate(lent), Enumerate(single));
        EXPECT_EQ(lent.Count(), names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(many[i]->Hash, CheckHash(names[i])) << "name " << i;
            EXPECT_EQ(nodes[i].Hash, CheckHash(names[i])) << "name " << i;
            EXPECT_EQ(one[i]->Hash, CheckHash(names[i])) << "name " << i;
        }
        const size_t newest = names.size() - 1; // a duplicate of an earlier one
        EXPECT_EQ(lent.GetObject(names[newest]), &nodes[newest]);
        EXPECT_EQ(memory.live, 0);

        lent.Rename(&nodes[3], "renamed");
        EXPECT_EQ(memory.live, 1); // the new name only
        EXPECT_EQ(lent.GetObject("renamed"), &nodes[3]);
        lent.Delete(&nodes[3]);
        lent.Delete(&nodes[4]);
        EXPECT_EQ(memory.live, 0);
        PLeaf own = lent.Add("own");
        EXPECT_EQ(memory.live, 2);
        EXPECT_EQ(lent.GetObject("own"), own);
        EXPECT_EQ(lent.Count(), names.size() - 1);
        lent.Rename(&nodes[5], "again");
        lent.Clear();
        EXPECT_EQ(memory.live, 0);
        EXPECT_EQ(lent.Count(), 0u);
        EXPECT_EQ(lent.GetObject(names[0]), nullptr);
    }
}
