#include "events/EventThread.h"

#include "platform/CrashReporter.h"

#include <cstdio>
#include <stdexcept>

namespace vesk {

namespace {
// The delivery thread whose item the current thread is running, if any.
thread_local const TEventThread* tlsDelivering = nullptr;

struct TDeliveringScope {
    const TEventThread* Saved;
    explicit TDeliveringScope(const TEventThread* T) : Saved(tlsDelivering) { tlsDelivering = T; }
    ~TDeliveringScope() { tlsDelivering = Saved; }
};

void DefaultErrorHandler(std::exception_ptr Error) {
    try {
        std::rethrow_exception(Error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk: error while delivering a UI signal: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vesk: unknown error while delivering a UI signal\n");
    }
}
} // namespace

TEventThread::TEventThread(TThreadQueueList& AnEventList, TRunOnMainThread RunOnMainThread)
    : fEventList(AnEventList), fRunOnMainThread(std::move(RunOnMainThread)),
      fOnError(DefaultErrorHandler) {}

TEventThread::~TEventThread() {
    Terminate();
    WaitFor();
}

void TEventThread::Start() {
    if (fThread.joinable()) return;
    fThread = std::jthread([this](std::stop_token Stop) {
        PrepareThreadForCrashReports();
        Execute(std::move(Stop));
    });
}

void TEventThread::Terminate() {
    if (fThread.joinable()) fThread.request_stop();
}

bool TEventThread::WaitFor() {
    if (!fThread.joinable()) return true;
    if (tlsDelivering == this) {
        fThread.request_stop();
        return false;
    }
    fThread.join();
    return true;
}

bool TEventThread::Terminated() const {
    return fThread.get_stop_token().stop_requested();
}

void TEventThread::Execute(std::stop_token Stop) {
    while (!Stop.stop_requested()) {
        while (!Stop.stop_requested()) {
            std::unique_ptr<TQueueEvent> item = fEventList.Pop();
            if (!item) break;
            Deliver(*item, Stop);
            // Freed here, after every handler ran: a signal's payload goes with it.
        }
        fEventList.WaitForPush(Stop); // returns early when stop is requested
    }
}

void TEventThread::Deliver(TQueueEvent& Item, std::stop_token Stop) {
    std::exception_ptr error;
    auto work = [this, &Item, &error] {
        TDeliveringScope scope(this);
        try {
            Item.Execute();
        } catch (...) {
            error = std::current_exception();
        }
    };
    if (Item.ThreadSafe() || !fRunOnMainThread) {
        work();
    } else {
        try {
            // False: withdrawn because we are stopping; the item is dropped.
            fRunOnMainThread(work, Stop);
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error && fOnError) {
        try {
            fOnError(error);
        } catch (...) {
            // A failing error handler must not end the delivery thread.
        }
    }
}

} // namespace vesk
