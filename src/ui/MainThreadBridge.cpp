#include "ui/MainThreadBridge.h"

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vesk {

struct TMainThreadBridge::TShared {
    std::atomic<uint64_t> Delivered{0};
};

namespace {

enum THandoverState { hsPending, hsRunning, hsFinished, hsWithdrawn };

struct THandover {
    std::mutex Lock;
    std::condition_variable_any Done;
    THandoverState State = hsPending;
    const std::function<void()>* Work = nullptr;
    std::exception_ptr Error;
};

// The posted piece of work. When the event loop destroys it without running
// it (the bridge is gone), the waiting caller is released with "not run".
class TPosted {
public:
    TPosted(std::shared_ptr<THandover> H, std::shared_ptr<std::atomic<uint64_t>> Count)
        : fHandover(std::move(H)), fCount(std::move(Count)) {}
    TPosted(TPosted&&) = default;
    TPosted& operator=(TPosted&&) = delete;
    TPosted(const TPosted&) = delete;
    ~TPosted() {
        if (!fHandover) return;
        std::lock_guard lock(fHandover->Lock);
        if (fHandover->State == hsPending) {
            fHandover->State = hsWithdrawn;
            fHandover->Done.notify_all();
        }
    }

    void operator()() {
        THandover& h = *fHandover;
        {
            std::lock_guard lock(h.Lock);
            if (h.State != hsPending) return; // withdrawn by a stopping caller
            h.State = hsRunning;
        }
        std::exception_ptr error;
        try {
            (*h.Work)();
        } catch (...) {
            error = std::current_exception();
        }
        if (fCount) ++*fCount;
        std::lock_guard lock(h.Lock);
        h.Error = error;
        h.State = hsFinished;
        h.Done.notify_all();
    }

private:
    std::shared_ptr<THandover> fHandover;
    std::shared_ptr<std::atomic<uint64_t>> fCount;
};

} // namespace

TMainThreadBridge::TMainThreadBridge(QObject* Parent)
    : QObject(Parent), fShared(std::make_shared<TShared>()) {}

TMainThreadBridge::~TMainThreadBridge() = default;

bool TMainThreadBridge::Invoke(const std::function<void()>& Work, std::stop_token Cancel) {
    if (QThread::currentThread() == thread()) {
        Work();
        ++fShared->Delivered;
        return true;
    }
    auto h = std::make_shared<THandover>();
    h->Work = &Work;
    // The counter is shared so that a hand-over finishing after the bridge
    // went still has somewhere to count.
    std::shared_ptr<std::atomic<uint64_t>> count(fShared, &fShared->Delivered);
    QMetaObject::invokeMethod(this, TPosted(h, std::move(count)), Qt::QueuedConnection);

    std::unique_lock lock(h->Lock);
    auto settled = [&h] { return h->State == hsFinished || h->State == hsWithdrawn; };
    if (!h->Done.wait(lock, Cancel, settled)) {
        if (h->State == hsPending) {
            h->State = hsWithdrawn; // the GUI thread will skip it
            return false;
        }
        h->Done.wait(lock, settled); // it is running: it will end
    }
    if (h->State == hsWithdrawn) return false;
    if (h->Error) std::rethrow_exception(h->Error);
    return true;
}

TRunOnMainThread TMainThreadBridge::Handover() {
    return [this](const std::function<void()>& Work, std::stop_token Cancel) {
        return Invoke(Work, std::move(Cancel));
    };
}

uint64_t TMainThreadBridge::Delivered() const {
    return fShared->Delivered.load();
}

} // namespace vesk
