#include "storage/HashList.h"

#include <cstring>

namespace vesk {

namespace {

// Both hashes in one pass: they are independent chains, so the processor
// overlaps them.
inline void BothHashes(const unsigned char* p, size_t n, uint32_t& Bucket, uint32_t& Check) {
    uint32_t h = 0, c = 0xAAAAAAAAu;
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        uint32_t b0 = p[i], b1 = p[i + 1];
        h = (h << 4) + b0;
        uint32_t g = h & 0xF0000000u;
        h ^= g >> 24; // both steps do nothing when g is 0: no branch to mispredict
        h &= ~g;
        h = (h << 4) + b1;
        g = h & 0xF0000000u;
        h ^= g >> 24;
        h &= ~g;
        c ^= (c << 7) ^ b0 ^ (c >> 3);
        c ^= ~((c << 11) ^ b1 ^ (c >> 5));
    }
    if (i < n) {
        uint32_t b0 = p[i];
        h = (h << 4) + b0;
        uint32_t g = h & 0xF0000000u;
        h ^= g >> 24;
        h &= ~g;
        c ^= (c << 7) ^ b0 ^ (c >> 3);
    }
    Bucket = h;
    Check = c;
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
    : fListSize(AListSize ? AListSize : 1), fMemory(AMemory) {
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

void THashList::File(PLeaf Leaf, uint32_t Bucket, uint32_t Check) {
    PLeaf& head = fHashList[Bucket % fListSize];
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
    File(leaf, b, c);
    return leaf;
}

PLeaf THashList::Add(PLeaf Leaf) {
    const char* name = Leaf->Name ? Leaf->Name : "";
    uint32_t b, c;
    BothHashes(reinterpret_cast<const unsigned char*>(name), std::strlen(name), b, c);
    File(Leaf, b, c);
    return Leaf;
}

PLeaf THashList::GetObject(const char* Key) const {
    return GetObject(std::string_view(Key ? Key : ""));
}

PLeaf THashList::GetObject(std::string_view Key) const {
    uint32_t b, c;
    BothHashes(reinterpret_cast<const unsigned char*>(Key.data()), Key.size(), b, c);
    for (PLeaf p = fHashList[b % fListSize]; p; p = p->Next) {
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
        PLeaf& head = fHashList[BucketHash(Leaf->Name) % fListSize];
        head = Leaf->Next;
    }
    if (Leaf->Next) Leaf->Next->Previous = Leaf->Previous;
    Leaf->Previous = Leaf->Next = nullptr;
}

void THashList::Delete(PLeaf Leaf) {
    if (!Leaf) return;
    Unlink(Leaf);
    if (OnDelete) OnDelete(Leaf);
    fMemory->Deallocate(Leaf->Name, 0);
    fMemory->Deallocate(Leaf, sizeof(TLeaf));
    --fCount;
}

void THashList::Rename(PLeaf Leaf, const char* NewName) {
    if (!Leaf) return;
    char* name = CopyName(NewName, std::strlen(NewName)); // before unlinking: may raise
    Unlink(Leaf);
    fMemory->Deallocate(Leaf->Name, 0);
    Leaf->Name = name;
    --fCount; // File counts it again
    Add(Leaf);
}

void THashList::Clear() {
    if (fCount == 0) return; // spares the walk over every bucket of an empty table
    for (uint32_t i = fListSize; i-- > 0;) {
        PLeaf p = fHashList[i];
        fHashList[i] = nullptr;
        while (p) {
            PLeaf next = p->Next;
            if (OnDelete) OnDelete(p);
            fMemory->Deallocate(p->Name, 0);
            fMemory->Deallocate(p, sizeof(TLeaf));
            p = next;
        }
    }
    fCount = 0;
}

} // namespace vesk
