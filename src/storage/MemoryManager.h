#pragma once
// Pluggable allocator for table nodes, names and entry records. Every block
// handed out is zero-filled: callers rely on it.
#include <cstddef>
#include <cstdint>

namespace vesk {

class TMemoryManager {
public:
    virtual ~TMemoryManager() = default;
    // Returns a zero-filled block of Size bytes; raises std::bad_alloc.
    virtual void* Allocate(size_t Size) = 0;
    // Returns a block. MemorySize is the block's size where the caller knows
    // it (nodes, fixed buffers) and 0 for names and entry records.
    virtual void Deallocate(void* MemoryPointer, int32_t MemorySize) = 0;
};

// Zero-filled blocks from the general heap; the size is ignored on release.
class TDefaultMemoryManager : public TMemoryManager {
public:
    void* Allocate(size_t Size) override;
    void Deallocate(void* MemoryPointer, int32_t MemorySize) override;
};

// Small blocks carved from large slabs, with a free list per 8-byte size
// class; larger blocks come from the heap. An archive's table is hundreds of
// thousands of blocks of a few dozen bytes: one heap call per block costs
// more than reading the table, and closing the archive frees a few slabs
// instead of every block. Released small blocks are reused, never returned
// to the heap before the manager goes. Serves one thread at a time.
class TPoolMemoryManager : public TMemoryManager {
public:
    TPoolMemoryManager() = default;
    ~TPoolMemoryManager() override;
    TPoolMemoryManager(const TPoolMemoryManager&) = delete;
    TPoolMemoryManager& operator=(const TPoolMemoryManager&) = delete;

    void* Allocate(size_t Size) override;
    void Deallocate(void* MemoryPointer, int32_t MemorySize) override;

private:
    static constexpr size_t kGrain = 8;
    static constexpr size_t kMaxSmall = 256; // largest block served from slabs
    static constexpr size_t kClasses = kMaxSmall / kGrain + 1;

    struct TSlab {
        TSlab* Next;
    };
    struct TFree {
        TFree* Next;
    };

    TSlab* fSlabs = nullptr;
    unsigned char* fCursor = nullptr; // next free byte of the newest slab
    unsigned char* fLimit = nullptr;
    size_t fNextSlab = 64u << 10; // slabs grow to 1 MiB
    TFree* fFree[kClasses] = {};
};

} // namespace vesk
