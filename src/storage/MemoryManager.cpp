#include "storage/MemoryManager.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Released blocks stay poisoned until handed out again, so a use after
// release is caught as it would be with the heap.
#define VESK_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VESK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VESK_POISON(p, n) ((void)(p), (void)(n))
#define VESK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vesk {

void* TDefaultMemoryManager::Allocate(size_t Size) {
    void* p = std::calloc(1, Size ? Size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void TDefaultMemoryManager::Deallocate(void* MemoryPointer, int32_t) {
    std::free(MemoryPointer);
}

// Every block is preceded by an 8-byte word holding its size class, or 0 for
// a block of its own from the heap; that is how Deallocate, which is mostly
// told size 0, finds where a block belongs.

TPoolMemoryManager::~TPoolMemoryManager() {
    while (fSlabs) {
        TSlab* next = fSlabs->Next;
        std::free(fSlabs);
        fSlabs = next;
    }
}

void* TPoolMemoryManager::Allocate(size_t Size) {
    if (Size > kMaxSmall) {
        if (Size > SIZE_MAX - kGrain) throw std::bad_alloc();
        auto* p = static_cast<uint64_t*>(std::calloc(1, Size + kGrain));
        if (!p) throw std::bad_alloc();
        *p = 0;
        return p + 1;
    }
    const size_t cls = Size ? (Size + kGrain - 1) / kGrain : 1;
    if (TFree* f = fFree[cls]) {
        VESK_UNPOISON(f, cls * kGrain);
        fFree[cls] = f->Next;
        std::memset(f, 0, cls * kGrain); // reused blocks must be zero-filled too
        return f;
    }
    const size_t need = (cls + 1) * kGrain;
    if (static_cast<size_t>(fLimit - fCursor) < need) {
        // Slab memory comes zero-filled from calloc and is never written
        // before it is handed out.
        const size_t bytes = fNextSlab;
        auto* slab = static_cast<unsigned char*>(std::calloc(1, bytes));
        if (!slab) throw std::bad_alloc();
        reinterpret_cast<TSlab*>(slab)->Next = fSlabs;
        fSlabs = reinterpret_cast<TSlab*>(slab);
        fCursor = slab + kGrain;
        fLimit = slab + bytes;
        if (fNextSlab < (1u << 20)) fNextSlab *= 2;
    }
    auto* head = reinterpret_cast<uint64_t*>(fCursor);
    *head = cls;
    fCursor += need;
    return head + 1;
}

void TPoolMemoryManager::Deallocate(void* MemoryPointer, int32_t) {
    if (!MemoryPointer) return;
    uint64_t* head = static_cast<uint64_t*>(MemoryPointer) - 1;
    const uint64_t cls = *head;
    if (cls == 0) {
        std::free(head);
        return;
    }
    auto* f = static_cast<TFree*>(MemoryPointer);
    f->Next = fFree[cls];
    fFree[cls] = f;
    VESK_POISON(f, cls * kGrain);
}

} // namespace vesk
