#include "platform/LargeBlock.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace vesk {

namespace {
constexpr size_t kHuge = size_t{2} << 20;
// From here on a huge page, zeroed in one go, is cheaper than the small
// pages it replaces, each of which costs a fault (dearer still in a virtual
// machine). The rest of the last huge page is address space only.
constexpr size_t kHugeFrom = size_t{256} << 10;
} // namespace

void TLargeBlock::Allocate(size_t Size) {
    Reset();
    if (Size == 0) Size = 1;
    if (Size > SIZE_MAX - 2 * kHuge) throw std::bad_alloc();
    const bool huge = Size >= kHugeFrom;
    const size_t rounded = (Size + kHuge - 1) & ~(kHuge - 1);
    const size_t mapSize = huge ? rounded + kHuge : Size;
    void* map = ::mmap(nullptr, mapSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    auto* data = static_cast<unsigned char*>(map);
    if (huge) {
        const uintptr_t at = (reinterpret_cast<uintptr_t>(map) + kHuge - 1) & ~(kHuge - 1);
        data = reinterpret_cast<unsigned char*>(at);
        ::madvise(data, rounded, MADV_HUGEPAGE);
    }
    fMap = map;
    fMapSize = mapSize;
    fData = data;
    fSize = Size;
}

void TLargeBlock::Reset() {
    if (fMap) ::munmap(fMap, fMapSize);
    fMap = nullptr;
    fMapSize = 0;
    fData = nullptr;
    fSize = 0;
}

} // namespace vesk
