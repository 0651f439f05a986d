#pragma once
// Hashed table of entry names: a fixed number of buckets, each a doubly
// linked chain. One hash picks the bucket, a second screens candidates before
// the byte comparison. Enumeration order (bucket by bucket, newest first
// within a bucket) is the order in which archives are saved and walked.
#include "platform/LargeBlock.h"
#include "storage/MemoryManager.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace vesk {

struct TLeaf;
using PLeaf = TLeaf*;

struct TLeaf {
    PLeaf Previous; // null at the head of the chain
    PLeaf Next;     // null at the tail
    char* Name;     // NUL-terminated, owned by the table
    uint32_t Hash;  // check hash of Name
    void* Data;     // the owning storage's entry record
};

// Bucket hash (the ELF hash) and check hash of a name.
uint32_t BucketHash(std::string_view Name);
uint32_t CheckHash(std::string_view Name);

using THashListDeleteEvent = std::function<void(PLeaf Leaf)>;

class THashList;

class THashListEnumerator {
public:
    explicit THashListEnumerator(const THashList& AList) : fList(&AList) {}
    bool MoveNext();
    PLeaf Current() const { return fLeaf; }

private:
    const THashList* fList;
    uint32_t fIndex = 0; // wide enough to hold ListSize itself when exhausted
    PLeaf fLeaf = nullptr;
    bool fStarted = false;
};

class THashList {
    __extension__ typedef unsigned __int128 TWide;

public:
    // AMemory null: the table makes and owns a TDefaultMemoryManager.
    explicit THashList(uint16_t AListSize, TMemoryManager* AMemory = nullptr);
    ~THashList();
    THashList(const THashList&) = delete;
    THashList& operator=(const THashList&) = delete;

    // Copies the name into a new node and files it in front of any node of
    // the same name.
    PLeaf Add(const char* Key);
    PLeaf Add(const char* Key, size_t Len);
    // Files the names as Add of each in turn would (Leaves[i] is the node of
    // Names[i]), faster for many names: they are hashed side by side and
    // their buckets are fetched ahead. At most kBatch names a call.
    static constexpr size_t kBatch = 16;
    void AddBatch(const std::string_view* Names, size_t Count, PLeaf* Leaves);
    // Files a prepared node under its Name.
    PLeaf Add(PLeaf Leaf);
    // Nodes and names kept in memory of the caller's own (a storage that
    // holds the nodes of a table it read in one array, and their names in
    // that table): Lend names the two ranges. Such nodes are never released
    // one by one and OnDelete is not called for them; Clear forgets them
    // without visiting each. The ranges stay lent until Clear.
    void Lend(const void* NodesBegin, const void* NodesEnd, const void* NamesBegin,
              const void* NamesEnd);
    // Files lent nodes as Add of each name in turn would (Leaves[i] prepared
    // with Name = Names[i].data(), NUL-terminated, and Data), at most kBatch
    // a call. The filing of a batch is finished two calls later, so that the
    // memory it touches (its buckets, the chains' heads) arrives while the
    // caller prepares the next batches; FinishLent files what is pending,
    // and must come before the table is used in any other way.
    void AddLent(const std::string_view* Names, size_t Count, PLeaf* Leaves);
    void FinishLent();
    // The most recently filed node of that name, or null.
    PLeaf GetObject(const char* Key) const;
    PLeaf GetObject(std::string_view Key) const;
    // Unlinks the node, calls OnDelete and releases it.
    void Delete(PLeaf Leaf);
    // Refiles the node under a copy of NewName; Data is kept, OnDelete is not called.
    void Rename(PLeaf Leaf, const char* NewName);
    // Releases every node: OnDelete once for each node of the table's own;
    // lent nodes are forgotten without it.
    void Clear();

    THashListEnumerator GetEnumerator() const { return THashListEnumerator(*this); }
    uint32_t Count() const { return fCount; }
    uint16_t ListSize() const { return fListSize; }
    PLeaf Bucket(uint32_t Index) const { return fHashList[Index]; }
    TMemoryManager* Memory() const { return fMemory; }

    THashListDeleteEvent OnDelete;

private:
    void Unlink(PLeaf Leaf);
    void File(PLeaf Leaf, uint32_t Slot, uint32_t Check);
    // Hash % ListSize without a division (exact for 32-bit hashes and 16-bit
    // sizes): a division per name is a noticeable part of loading a table.
    uint32_t Slot(uint32_t Hash) const {
        return static_cast<uint32_t>((static_cast<TWide>(fModMagic * Hash) * fListSize) >> 64);
    }
    char* CopyName(const char* Key, size_t Len);
    void Hash(const std::string_view* Names, size_t Count, uint32_t* Slot, uint32_t* Check) const;
    void FileBatch(const std::string_view* Names, size_t Count, PLeaf* Leaves);
    // A batch of lent nodes on its way: hashed, its buckets being fetched.
    struct TLentBatch {
        PLeaf Leaves[kBatch];
        uint32_t Slot[kBatch], Check[kBatch];
        size_t Count = 0;
    };
    void FileLent(TLentBatch& Batch);
    bool LentNode(const void* P) const { return P >= fLentNodes[0] && P < fLentNodes[1]; }
    bool LentName(const void* P) const { return P >= fLentNames[0] && P < fLentNames[1]; }
    // Unlinked: OnDelete for a node of its own, then its memory back.
    void Release(PLeaf Leaf);

    uint16_t fListSize;
    uint64_t fModMagic;
    PLeaf* fHashList;
    TLargeBlock fBuckets; // holds fHashList when it is large
    uint32_t fCount = 0;
    uint32_t fLentCount = 0;   // nodes filed that lie in the lent range
    uint32_t fRenamedLent = 0; // of them, those with a name of the table's own
    const void* fLentNodes[2] = {nullptr, nullptr};
    const void* fLentNames[2] = {nullptr, nullptr};
    TLentBatch fLentBatch[2]; // the batches of the last two AddLent calls
    uint32_t fLentCalls = 0;
    TMemoryManager* fMemory;
    bool fOwnedMemManager = false;
};

} // namespace vesk
