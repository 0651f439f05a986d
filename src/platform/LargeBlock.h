#pragma once
// Large blocks of memory straight from the system, for buffers of megabytes
// that are filled once and dropped whole (an archive's table and the nodes
// built from it). Blocks from 256 KiB on are laid out so that the system can
// back them with huge pages: a fresh megabyte then costs half a page fault
// instead of 256, which is most of the price of memory touched only once.
#include <cstddef>
#include <utility>

namespace vesk {

class TLargeBlock {
public:
    TLargeBlock() = default;
    ~TLargeBlock() { Reset(); }
    TLargeBlock(const TLargeBlock&) = delete;
    TLargeBlock& operator=(const TLargeBlock&) = delete;

    // Drops the old block and makes one of Size bytes, zero-filled; its pages
    // are only taken when first touched. Raises std::bad_alloc.
    void Allocate(size_t Size);
    void Reset();
    void Swap(TLargeBlock& Other) noexcept {
        std::swap(fData, Other.fData);
        std::swap(fSize, Other.fSize);
        std::swap(fMap, Other.fMap);
        std::swap(fMapSize, Other.fMapSize);
    }

    unsigned char* Data() const { return fData; }
    size_t Size() const { return fSize; }
    bool Contains(const void* P) const {
        return fData && P >= fData && static_cast<const unsigned char*>(P) < fData + fSize;
    }

private:
    unsigned char* fData = nullptr;
    size_t fSize = 0;
    void* fMap = nullptr; // the whole mapping, alignment slack included
    size_t fMapSize = 0;
};

} // namespace vesk
