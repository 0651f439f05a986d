/*
 * Runs work handed over by other threads on the thread that constructed the loop. Invoke queues a
 * TWork held on its own stack and blocks. Run pops each item, executes it with the lock released,
 * then marks it done and wakes the waiters.
 */
#include "events/MainThreadLoop.h"

#include <algorithm>

namespace vesk {

TMainThreadLoop::TMainThreadLoop() : fMainThread(std::this_thread::get_id()) {}

void TMainThreadLoop::Run() {
    std::unique_lock lock(fLock);
    for (;;) {
        fWorkAvailable.wait(lock, [this] { return fStopRequested || !fQueue.empty(); });
        // A stop takes precedence over queued work and clears the flag so that Run can be entered
        // again; queued items stay queued.
        if (fStopRequested) {
            fStopRequested = false;
            return;
        }
        TWork* w = fQueue.front();
        fQueue.pop_front();
        w->State = wsRunning;
        // Unlocked while Fn runs, so other threads can queue or cancel work meanwhile.
        lock.unlock();
        std::exception_ptr error;
        try {
            (*w->Fn)();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        w->Error = error;
        w->State = wsDone;
        fWorkDone.notify_all();
    }
}

void TMainThreadLoop::Stop() {
    {
        std::lock_guard lock(fLock);
        fStopRequested = true;
    }
    fWorkAvailable.notify_all();
}

bool TMainThreadLoop::Invoke(const std::function<void()>& Work, std::stop_token Cancel) {
    // On the loop's own thread Work runs directly, because waiting for Run there could never
    // finish.
    if (IsMainThread()) {
        Work();
        return true;
    }
    // w lives in this frame, so Invoke must not return while Run can still reach it.
    TWork w{&Work};
    std::unique_lock lock(fLock);
    fQueue.push_back(&w);
    fWorkAvailable.notify_all();
    auto finished = [&w] { return w.State == wsDone; };
    if (!fWorkDone.wait(lock, Cancel, finished)) {
        // Cancelled while still pending: it is taken off the queue so that Run never uses the
        // ended frame.
        if (w.State == wsPending) {
            fQueue.erase(std::find(fQueue.begin(), fQueue.end(), &w));
            return false;
        }
        fWorkDone.wait(lock, finished); // it is running: it will end
    }
    // An error raised by Work is raised again in the calling thread.
    if (w.Error) std::rethrow_exception(w.Error);
    return true;
}

size_t TMainThreadLoop::Pending() {
    std::lock_guard lock(fLock);
    return fQueue.size();
}

} // namespace vesk
