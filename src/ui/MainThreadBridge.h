#pragma once
// The hand-over from the core's delivery thread into Qt's event loop: work
// handed over from another thread is posted to the GUI thread's event queue
// and the caller sleeps until it has run there. Nothing polls, so an idle
// window uses no processor time.
#include "events/EventThread.h"

#include <QObject>

#include <functional>
#include <memory>
#include <stop_token>

namespace vesk {

class TMainThreadBridge : public QObject {
    Q_OBJECT
public:
    // Lives on the thread that creates it (the GUI thread). It must outlive
    // every thread that hands work over through it: the main object stops
    // its delivery thread before the bridge goes.
    explicit TMainThreadBridge(QObject* Parent = nullptr);
    ~TMainThreadBridge() override;
    TMainThreadBridge(const TMainThreadBridge&) = delete;
    TMainThreadBridge& operator=(const TMainThreadBridge&) = delete;

    // Runs Work on the GUI thread and returns true once it has run; an error
    // raised by Work is raised again here. On the GUI thread Work runs at once
    // (a blocking post to oneself would never return). Returns false without
    // running Work when Cancel is requested before the GUI thread took it up,
    // or when the event loop dropped it (the bridge went away first); work
    // that has started is always waited for.
    bool Invoke(const std::function<void()>& Work, std::stop_token Cancel = {});

    // The hand-over in the shape TEngineHooks::RunOnMainThread takes.
    TRunOnMainThread Handover();

    // Hand-overs that have run on the GUI thread so far.
    uint64_t Delivered() const;

private:
    struct TShared;
    std::shared_ptr<TShared> fShared;
};

} // namespace vesk
