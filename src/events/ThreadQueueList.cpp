#include "events/ThreadQueueList.h"

namespace vesk {

TThreadQueueList::TThreadQueueList() = default;

TThreadQueueList::~TThreadQueueList() {
    std::lock_guard lock(fLock);
    // The list does not own its objects (Pop hands them out), so whatever is
    // left is freed here rather than leaked along with its payload.
    while (PLinkedNode node = fList.Tail()) {
        TLinkedObject* data = node->Data;
        fList.Remove(node);
        delete data;
    }
}

void TThreadQueueList::Push(std::unique_ptr<TQueueEvent> AnObject) {
    if (!AnObject) return;
    {
        std::lock_guard lock(fLock);
        fList.Add(AnObject.get());
        AnObject.release();
    }
    fPushed.notify_all();
}

std::unique_ptr<TQueueEvent> TThreadQueueList::Pop() {
    std::lock_guard lock(fLock);
    PLinkedNode node = fList.Tail();
    if (!node) return nullptr;
    // Only TQueueEvent objects are ever added (Push is the one way in).
    std::unique_ptr<TQueueEvent> item(static_cast<TQueueEvent*>(node->Data));
    fList.Remove(node);
    return item;
}

int32_t TThreadQueueList::Count() {
    std::lock_guard lock(fLock);
    return fList.Count();
}

bool TThreadQueueList::WaitForPush(std::stop_token Stop) {
    std::unique_lock lock(fLock);
    return fPushed.wait(lock, Stop, [this] { return fList.Count() > 0; });
}

TLinkedList& TThreadQueueList::LockList() {
    fLock.lock();
    return fList;
}

void TThreadQueueList::UnlockList() {
    fLock.unlock();
}

} // namespace vesk
