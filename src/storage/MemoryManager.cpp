#include "storage/MemoryManager.h"

#include <cstdlib>
#include <new>

namespace vesk {

void* TDefaultMemoryManager::Allocate(size_t Size) {
    void* p = std::calloc(1, Size ? Size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void TDefaultMemoryManager::Deallocate(void* MemoryPointer, int32_t) {
    std::free(MemoryPointer);
}

} // namespace vesk
