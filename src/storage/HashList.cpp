#include "storage/HashList.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vesk {

namespace {

// One byte of the bucket hash. The ELF step folds the top nibble back into
// bits 4-7 and clears it; clearing it can wait until the end, since the next
// shift pushes it out of the word before it could matter.
inline uint32_t ElfStep(uint32_t h, uint32_t b) {
    const uint32_t x = (h << 4) + b;
    return x ^ ((x >> 24) & 0xF0u);
}
inline uint32_t CheckEven(uint32_t c, uint32_t b) {
    return c ^ ((c << 7) ^ b ^ (c >> 3));
}
inline uint32_t CheckOdd(uint32_t c, uint32_t b) {
    return c ^ ~((c << 11) ^ b ^ (c >> 5));
}
constexpr uint32_t kCheckSeed = 0xAAAAAAAAu;
constexpr uint32_t kElfMask = 0x0FFFFFFFu;

// Both hashes in one pass: they are independent chains, so the processor
// overlaps them.
inline void BothHashes(const unsigned char* p, size_t n, uint32_t& Bucket, uint32_t& Check) {
    uint32_t h = 0, c = kCheckSeed;
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        h = ElfStep(ElfStep(h, p[i]), p[i + 1]);
        c = CheckOdd(CheckEven(c, p[i]), p[i + 1]);
    }
    if (i < n) {
        h = ElfStep(h, p[i]);
        c = CheckEven(c, p[i]);
    }
    Bucket = h & kElfMask;
    Check = c;
}

// Four names side by side over their common length, each finished alone.
void FourHashes(const std::string_view* Names, uint32_t* Bucket, uint32_t* Check) {
    const unsigned char* p[4];
    uint32_t h[4], c[4];
    size_t common = Names[0].size();
    for (int k = 0; k < 4; ++k) {
        p[k] = reinterpret_cast<const unsigned char*>(Names[k].data());
        h[k] = 0;
        c[k] = kCheckSeed;
        common = std::min(common, Names[k].size());
    }
    size_t i = 0;
    for (; i + 1 < common; i += 2) {
        for (int k = 0; k < 4; ++k) {
            h[k] = ElfStep(ElfStep(h[k], p[k][i]), p[k][i + 1]);
            c[k] = CheckOdd(CheckEven(c[k], p[k][i]), p[k][i + 1]);
        }
    }
    for (int k = 0; k < 4; ++k) {
        uint32_t hk = h[k], ck = c[k];
        for (size_t j = i; j < Names[k].size(); ++j) {
            hk = ElfStep(hk, p[k][j]);
            ck = (j & 1) ? CheckOdd(ck, p[k][j]) : CheckEven(ck, p[k][j]);
        }
        Bucket[k] = hk & kElfMask;
        Check[k] = ck;
    }
}

} // namespace

uint32_t BucketHash(std::string_view Name) {
    uint32_t b, c;
    BothHashes(reinterpret_cast<const unsigned char*>(Name.data()), Name.size(), b, c);
    return b;
}

uint32_t CheckHash(std::string_view Name) {
    uint32_t b, c;
    BothHashes(reinterpret_cast<const unsigned char*>(Name.data()), Name.size(), b, c);
    return c;
}

bool THashListEnumerator::MoveNext() {
    const uint32_t size = fList->ListSize();
    if (fIndex >= size) return false;
    if (fStarted && fLeaf && fLeaf->Next) {
        fLeaf = fLeaf->Next;
        return true;
    }
    uint32_t i = fStarted ? fIndex + 1 : 0;
    fStarted = true;
    for (; i < size; ++i) {
        if (PLeaf head = fList->Bucket(i)) {
            fIndex = i;
            fLeaf = head;
            return true;
        }
    }
    fIndex = size;
    fLeaf = nullptr;
    return false;
}

THashList::THashList(uint16_t AListSize, TMemoryManager* AMemory)
    : fListSize(AListSize ? AListSize : 1), fModMagic(UINT64_MAX / fListSize + 1),
      fMemory(AMemory) {
    if (!fMemory) {
        fMemory = new TDefaultMemoryManager;
        fOwnedMemManager = true;
    }
    fHashList = new PLeaf[fListSize]();
}

THashList::~THashList() {
    Clear();
    delete[] fHashList;
    if (fOwnedMemManager) delete fMemory;
}

char* THashList::CopyName(const char* Key, size_t Len) {
    char* name = static_cast<char*>(fMemory->Allocate(Len + 1));
    std::memcpy(name, Key, Len); // the block is zero-filled, so the NUL is there
    return name;
}

void THashList::File(PLeaf Leaf, uint32_t Slot, uint32_t Check) {
    PLeaf& head = fHashList[Slot];
    Leaf->Hash = Check;
    Leaf->Previous = nullptr;
    Leaf->Next = head;
    if (head) head->Previous = Leaf;
    head = Leaf;
    ++fCount;
}

PLeaf THashList::Add(const char* Key) {
    return Add(Key, std::strlen(Key));
}

PLeaf THashList::Add(const char* Key, size_t Len) {
    uint32_t b, c;
    BothHashes(reinterpret_cast<const unsigned char*>(Key), Len, b, c);
    PLeaf leaf = static_cast<PLeaf>(fMemory->Allocate(sizeof(TLeaf)));
    try {
        leaf->Name = CopyName(Key, Len);
    } catch (...) {
        fMemory->Deallocate(leaf, sizeof(TLeaf));
        throw;
    }
    File(leaf, Slot(b), c);
    return leaf;
}

void THashList::AddBatch(const std::string_view* Names, size_t Count, PLeaf* Leaves) {
    if (Count > kBatch) throw std::invalid_argument("THashList::AddBatch: too many names");
    size_t made = 0;
    try {
        for (; made < Count; ++made) {
            PLeaf leaf = static_cast<PLeaf>(fMemory->Allocate(sizeof(TLeaf)));
            try {
                leaf->Name = CopyName(Names[made].data(), Names[made].size());
            } catch (...) {
                fMemory->Deallocate(leaf, sizeof(TLeaf));
                throw;
            }
            Leaves[made] = leaf;
        }
    } catch (...) {
        for (size_t k = 0; k < made; ++k) {
            fMemory->Deallocate(Leaves[k]->Name, 0);
            fMemory->Deallocate(Leaves[k], sizeof(TLeaf));
        }
        throw;
    }
    FileBatch(Names, Count, Leaves);
}

void THashList::Lend(const void* NodesBegin, const void* NodesEnd, const void* NamesBegin,
                     const void* NamesEnd) {
    fLentNodes[0] = NodesBegin;
    fLentNodes[1] = NodesEnd;
    fLentNames[0] = NamesBegin;
    fLentNames[1] = NamesEnd;
}

void THashList::AddLent(const std::string_view* Names, size_t Count, PLeaf* Leaves) {
    if (Count > kBatch) throw std::invalid_argument("THashList::AddLent: too many names");
    FileBatch(Names, Count, Leaves);
    fLentCount += static_cast<uint32_t>(Count);
}

void THashList::FileBatch(const std::string_view* Names, size_t Count, PLeaf* Leaves) {
    uint32_t bucket[kBatch], check[kBatch];
    size_t i = 0;
    for (; i + 4 <= Count; i += 4)
        FourHashes(Names + i, bucket + i, check + i);
    for (; i < Count; ++i)
        BothHashes(reinterpret_cast<const unsigned char*>(Names[i].data()), Names[i].size(),
                   bucket[i], check[i]);
    // Bucket slots first, then the nodes they hold: on a large table both
    // are cache misses, and fetched together they overlap instead of
    // stalling one after the other.
    for (i = 0; i < Count; ++i) {
        bucket[i] = Slot(bucket[i]);
        __builtin_prefetch(&fHashList[bucket[i]], 1);
    }
    for (i = 0; i < Count; ++i)
        if (PLeaf head = fHashList[bucket[i]]) __builtin_prefetch(head, 1);
    for (i = 0; i < Count; ++i)
        File(Leaves[i], bucket[i], check[i]);
}

PLeaf THashList::Add(PLeaf Leaf) {
    const char* name = Leaf->Name ? Leaf->Name : "";
    uint32_t b, c;
    BothHashes(reinterpret_cast<const unsigned char*>(name), std::strlen(name), b, c);
    File(Leaf, Slot(b), c);
    return Leaf;
}

PLeaf THashList::GetObject(const char* Key) const {
    return GetObject(std::string_view(Key ? Key : ""));
}

PLeaf THashList::GetObject(std::string_view Key) const {
    uint32_t b, c;
    BothHashes(reinterpret_cast<const unsigned char*>(Key.data()), Key.size(), b, c);
    for (PLeaf p = fHashList[Slot(b)]; p; p = p->Next) {
        if (p->Hash == c && std::strncmp(p->Name, Key.data(), Key.size()) == 0 &&
            p->Name[Key.size()] == '\0')
            return p;
    }
    return nullptr;
}

void THashList::Unlink(PLeaf Leaf) {
    if (Leaf->Previous) {
        Leaf->Previous->Next = Leaf->Next;
    } else {
        // The head: find its bucket from the name.
        PLeaf& head = fHashList[Slot(BucketHash(Leaf->Name))];
        head = Leaf->Next;
    }
    if (Leaf->Next) Leaf->Next->Previous = Leaf->Previous;
    Leaf->Previous = Leaf->Next = nullptr;
}

void THashList::Release(PLeaf Leaf) {
    if (LentNode(Leaf)) {
        --fLentCount;
        if (!LentName(Leaf->Name)) { // renamed since
            --fRenamedLent;
            fMemory->Deallocate(Leaf->Name, 0);
        }
        return;
    }
    if (OnDelete) OnDelete(Leaf);
    if (!LentName(Leaf->Name)) fMemory->Deallocate(Leaf->Name, 0);
    fMemory->Deallocate(Leaf, sizeof(TLeaf));
}

void THashList::Delete(PLeaf Leaf) {
    if (!Leaf) return;
    Unlink(Leaf);
    Release(Leaf);
    --fCount;
}

void THashList::Rename(PLeaf Leaf, const char* NewName) {
    if (!Leaf) return;
    char* name = CopyName(NewName, std::strlen(NewName)); // before unlinking: may raise
    Unlink(Leaf);
    if (!LentName(Leaf->Name))
        fMemory->Deallocate(Leaf->Name, 0);
    else if (LentNode(Leaf))
        ++fRenamedLent;
    Leaf->Name = name;
    --fCount; // File counts it again
    Add(Leaf);
}

void THashList::Clear() {
    // Only lent nodes, none renamed: nothing to release one by one.
    if (fCount != 0 && fCount == fLentCount && fRenamedLent == 0) {
        std::fill_n(fHashList, fListSize, nullptr);
        fCount = 0;
    }
    if (fCount != 0) {
        for (uint32_t i = fListSize; i-- > 0;) {
            PLeaf p = fHashList[i];
            fHashList[i] = nullptr;
            while (p) {
                PLeaf next = p->Next;
                Release(p);
                p = next;
            }
        }
    }
    fCount = fLentCount = fRenamedLent = 0;
    fLentNodes[0] = fLentNodes[1] = fLentNames[0] = fLentNames[1] = nullptr;
}

} // namespace vesk
