#pragma once
// The locked first-in, first-out queue of UI signals: any thread pushes, the
// delivery thread pops. A push wakes a consumer waiting in WaitForPush, so an
// idle consumer sleeps instead of polling.
#include "events/LinkedList.h"
#include "events/QueueEvent.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vesk {

class TThreadQueueList {
public:
    TThreadQueueList();
    // Frees the items still queued: they are never delivered.
    ~TThreadQueueList();
    TThreadQueueList(const TThreadQueueList&) = delete;
    TThreadQueueList& operator=(const TThreadQueueList&) = delete;

    // Appends an item; the queue holds it until it is popped. Null is ignored.
    void Push(std::unique_ptr<TQueueEvent> AnObject);
    // The oldest item, or null when the queue is empty.
    std::unique_ptr<TQueueEvent> Pop();
    int32_t Count();

    // Blocks until the queue holds an item or Stop is requested; returns
    // true when an item is there.
    bool WaitForPush(std::stop_token Stop);

    // Direct access to the list under the queue's lock (recursive, so the
    // holder may still Push and Pop). Every LockList needs an UnlockList.
    TLinkedList& LockList();
    void UnlockList();

private:
    TLinkedList fList{false}; // holds TQueueEvent objects released from their owners
    std::recursive_mutex fLock;
    std::condition_variable_any fPushed;
};

} // namespace vesk
