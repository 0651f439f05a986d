#pragma once
// The delivery thread: takes the queued UI signals off one at a time and runs
// each to its end, on the window's thread, before taking the next. It sleeps
// while the queue is empty and wakes on the next push.
//
// Stopping: Terminate asks the thread to end after the item it is running;
// items still queued stay queued (the queue frees them). A hand-over that the
// window's thread has not taken up yet is withdrawn, so waiting for the thread
// never hangs on a main loop that no longer runs; one it has taken up is
// always waited for.
#include "events/ThreadQueueList.h"

#include <exception>
#include <functional>
#include <stop_token>
#include <thread>

namespace vesk {

// Runs Work on the window's thread and waits for it; returns true once it ran.
// It may instead return false without running Work when Cancel is requested
// before the window's thread has taken Work up. Work raises nothing.
using TRunOnMainThread =
    std::function<bool(const std::function<void()>& Work, std::stop_token Cancel)>;

class TEventThread {
public:
    // Created suspended: Start runs it. Without RunOnMainThread every item
    // runs on the delivery thread itself.
    TEventThread(TThreadQueueList& AnEventList, TRunOnMainThread RunOnMainThread);
    // Terminates and waits. Must not be destroyed from one of its own items.
    ~TEventThread();
    TEventThread(const TEventThread&) = delete;
    TEventThread& operator=(const TEventThread&) = delete;

    // Receives an error raised while an item ran, on the delivery thread,
    // after which delivery goes on with the next item. The default writes it
    // to standard error. Set it before Start.
    using TErrorHandler = std::function<void(std::exception_ptr Error)>;
    void SetErrorHandler(TErrorHandler Handler) { fOnError = std::move(Handler); }

    void Start();
    // Asks the thread to end after the current item; returns at once.
    void Terminate();
    // Waits for the thread to end; true when it has. Called from inside one
    // of the thread's own items it only asks the thread to end, and returns
    // false (waiting there could never finish).
    bool WaitFor();
    bool Terminated() const;
    bool Running() const { return fThread.joinable(); }

    // The queue this thread serves (not owned).
    TThreadQueueList& EventList() { return fEventList; }

private:
    void Execute(std::stop_token Stop);
    void Deliver(TQueueEvent& Item, std::stop_token Stop);

    TThreadQueueList& fEventList;
    TRunOnMainThread fRunOnMainThread;
    TErrorHandler fOnError;
    std::jthread fThread;
};

} // namespace vesk
