#include "platform/LargeBlock.h"

#include "platform/WinUtil.h"

#include <cstdint>
#include <new>

namespace vesk {

// Committed memory from VirtualAlloc is zeroed and only backed by pages
// when first touched, as an anonymous mapping is on Linux.
void TLargeBlock::Allocate(size_t Size) {
    Reset();
    if (Size == 0) Size = 1;
    void* map = VirtualAlloc(nullptr, Size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!map) throw std::bad_alloc();
    fMap = map;
    fMapSize = Size;
    fData = static_cast<unsigned char*>(map);
    fSize = Size;
}

void TLargeBlock::Reset() {
    if (fMap) VirtualFree(fMap, 0, MEM_RELEASE);
    fMap = nullptr;
    fMapSize = 0;
    fData = nullptr;
    fSize = 0;
}

} // namespace vesk
