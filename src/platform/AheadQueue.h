#pragma once
// Work done ahead on a second thread: a producer (reading and inflating
// archive entries, say) fills a queue of bounded size while the calling
// thread takes the items off in order (and writes them out), so both
// processors are busy. An error the producer raises reaches the consumer
// after the items pushed before it; a consumer that stops early makes the
// producer's next Push return false.
#include "platform/CrashReporter.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace vesk {

template <class T> class TAheadQueue {
public:
    // Budget: the total cost (bytes, say) of the items waiting; a producer
    // that would exceed it waits, except for the first item.
    explicit TAheadQueue(size_t Budget) : fBudget(Budget) {}
    ~TAheadQueue() { Stop(); }
    TAheadQueue(const TAheadQueue&) = delete;
    TAheadQueue& operator=(const TAheadQueue&) = delete;

    // Runs Producer on its own thread; the queue ends when it returns.
    void Start(std::function<void(TAheadQueue&)> Producer) {
        fThread = std::thread([this, P = std::move(Producer)] {
            PrepareThreadForCrashReports();
            try {
                P(*this);
            } catch (...) {
                std::lock_guard lk(fLock);
                fError = std::current_exception();
            }
            std::lock_guard lk(fLock);
            fEnded = true;
            fChanged.notify_all();
        });
    }

    // Producer side: queues Item; false when the consumer has stopped.
    bool Push(T Item, size_t Cost) {
        std::unique_lock lk(fLock);
        fChanged.wait(lk, [&] { return fStopped || fItems.empty() || fUsed + Cost <= fBudget; });
        if (fStopped) return false;
        fItems.emplace_back(std::move(Item), Cost);
        fUsed += Cost;
        fChanged.notify_all();
        return true;
    }

    // Producer side, for an item that refers to something the producer must
    // keep alive (a window onto an open archive): queues it and waits until
    // the consumer has called Release for it. False when the consumer has
    // stopped.
    bool PushAndWait(T Item) {
        std::unique_lock lk(fLock);
        fChanged.wait(lk, [&] { return fStopped || fItems.empty(); });
        if (fStopped) return false;
        fItems.emplace_back(std::move(Item), 0);
        fHeld = true;
        fChanged.notify_all();
        fChanged.wait(lk, [&] { return fStopped || !fHeld; });
        return !fStopped;
    }
    // Consumer side: done with the item that PushAndWait handed over.
    void Release() {
        std::lock_guard lk(fLock);
        fHeld = false;
        fChanged.notify_all();
    }

    // Consumer side: the next item, in the order pushed; false at the end.
    // Rethrows the producer's error once the items before it are taken.
    bool Pop(T& Item) {
        std::unique_lock lk(fLock);
        fChanged.wait(lk, [&] { return !fItems.empty() || fEnded; });
        if (fItems.empty()) {
            if (fError) std::rethrow_exception(std::exchange(fError, nullptr));
            return false;
        }
        Item = std::move(fItems.front().first);
        fUsed -= fItems.front().second;
        fItems.pop_front();
        fChanged.notify_all();
        return true;
    }

    // The cost of the items waiting: near the budget, the consumer is the
    // slower of the two.
    size_t Waiting() {
        std::lock_guard lk(fLock);
        return fUsed;
    }
    // The consumer wants no more items: the producer is told, and awaited.
    void Stop() {
        {
            std::lock_guard lk(fLock);
            fStopped = true;
            fItems.clear();
            fUsed = 0;
            fChanged.notify_all();
        }
        if (fThread.joinable()) fThread.join();
    }

private:
    const size_t fBudget;
    std::mutex fLock;
    std::condition_variable fChanged;
    std::deque<std::pair<T, size_t>> fItems;
    size_t fUsed = 0;
    bool fStopped = false;
    bool fEnded = false;
    bool fHeld = false;
    std::exception_ptr fError;
    std::thread fThread;
};

} // namespace vesk
