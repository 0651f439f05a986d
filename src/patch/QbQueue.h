#pragma once
// A locked first-in-first-out queue of item pointers between two threads.
// The queue does not own its items. Nodes are allocated outside the lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vesk {

template <class T> class TQbQueue {
public:
    TQbQueue() = default;
    ~TQbQueue() { Flush(); }
    TQbQueue(const TQbQueue&) = delete;
    TQbQueue& operator=(const TQbQueue&) = delete;

    void Enqueue(T* Item) {
        auto* node = new TNode{nullptr, Item};
        std::lock_guard lk(fLock);
        if (Tail)
            Tail->Next = node;
        else
            Head = node;
        Tail = node;
        fCount.fetch_add(1, std::memory_order_release);
    }

    // Hands out the oldest item; OnTaken runs under the lock together with
    // the removal (the consumer marks itself busy there, so nobody sees an
    // empty queue and an idle consumer while an item is between the two).
    bool Dequeue(T*& Item, const std::function<void()>& OnTaken = {}) {
        TNode* node;
        {
            std::lock_guard lk(fLock);
            node = Head;
            if (!node) {
                Item = nullptr;
                return false;
            }
            Head = node->Next;
            if (!Head) Tail = nullptr;
            fCount.fetch_sub(1, std::memory_order_release);
            if (OnTaken) OnTaken();
        }
        Item = node->Item;
        delete node;
        return true;
    }

    // Frees every node; the items are not freed.
    void Flush() {
        std::lock_guard lk(fLock);
        while (Head) {
            TNode* n = Head;
            Head = n->Next;
            delete n;
        }
        Tail = nullptr;
        fCount.store(0, std::memory_order_release);
    }

    // Visits the items in order under the lock (used to avoid name clashes
    // with files still waiting).
    template <class F> void ForEach(F&& Fn) {
        std::lock_guard lk(fLock);
        for (TNode* n = Head; n; n = n->Next)
            Fn(n->Item);
    }

    // Runs Fn with the count under the lock, so what Fn reads together with
    // it (a consumer's busy flag set in OnTaken) is one consistent view.
    template <class F> void WithLock(F&& Fn) {
        std::lock_guard lk(fLock);
        Fn(fCount.load(std::memory_order_relaxed));
    }

    uint32_t Count() const { return fCount.load(std::memory_order_acquire); }

private:
    struct TNode {
        TNode* Next;
        T* Item;
    };
    TNode* Head = nullptr;
    TNode* Tail = nullptr;
    std::mutex fLock;
    std::atomic<uint32_t> fCount{0};
};

} // namespace vesk
