#pragma once
// The main thread's work loop for programs without a window (the headless
// tool, the tests): other threads hand work over with Invoke and wait for it;
// the main thread runs it in Run, one piece at a time, in hand-over order.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vesk {

class TMainThreadLoop {
public:
    // The constructing thread is the main thread.
    TMainThreadLoop();
    // Every thread that hands work over must have ended (or been stopped)
    // before the loop goes.
    ~TMainThreadLoop() = default;
    TMainThreadLoop(const TMainThreadLoop&) = delete;
    TMainThreadLoop& operator=(const TMainThreadLoop&) = delete;

    // Runs handed-over work on the main thread until Stop. A Stop that came
    // before Run makes Run return at once. Run may be entered again later;
    // work handed over in between waits for it.
    void Run();
    // From any thread (also from work being run): Run returns after the
    // current piece of work.
    void Stop();

    // Runs Work on the main thread and returns true once it has run; an error
    // raised by Work is raised again here. Called on the main thread, Work
    // runs at once. When Cancel is requested before the main thread has taken
    // the work up, the work is withdrawn and Invoke returns false; work that
    // has started is always waited for.
    bool Invoke(const std::function<void()>& Work, std::stop_token Cancel = {});

    bool IsMainThread() const { return std::this_thread::get_id() == fMainThread; }
    // Number of handed-over pieces waiting for the main thread.
    size_t Pending();

    // The hand-over in the shape the delivery thread takes.
    std::function<bool(const std::function<void()>&, std::stop_token)> Handover() {
        return [this](const std::function<void()>& Work, std::stop_token Cancel) {
            return Invoke(Work, std::move(Cancel));
        };
    }

private:
    enum TWorkState { wsPending, wsRunning, wsDone };
    struct TWork {
        const std::function<void()>* Fn;
        TWorkState State = wsPending;
        std::exception_ptr Error;
    };

    const std::thread::id fMainThread;
    std::mutex fLock;
    std::condition_variable fWorkAvailable;
    std::condition_variable_any fWorkDone;
    std::deque<TWork*> fQueue;
    bool fStopRequested = false;
};

} // namespace vesk
