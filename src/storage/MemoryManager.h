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

} // namespace vesk
