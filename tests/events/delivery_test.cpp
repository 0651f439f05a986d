// Signals pushed from any thread, carried by the delivery thread to the main
// thread's loop and handed to the script hook and the handlers there.
#include "events/EventThread.h"
#include "events/MainThreadLoop.h"
#include "events/ThreadQueueList.h"
#include "events/UIEventManager.h"
#include "events/UISignalEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace vesk;

namespace {

// Checks Pred every 200 microseconds and returns true as soon as it holds, even on the first
// check. It gives up and returns false once 20 seconds have passed, so a broken delivery fails the
// test instead of hanging it.
template <class P> bool WaitUntil(P Pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Add and Get both take M. Get returns a copy, so a test compares a fixed snapshot while the
// delivery thread or destructors may still be adding entries.
struct TLog {
    std::mutex M;
    std::vector<std::string> V;
    void Add(const std::string& S) {
        std::lock_guard l(M);
        V.push_back(S);
    }
    std::vector<std::string> Get() {
        std::lock_guard l(M);
        return V;
    }
};

// A signal that notes when it is freed (its payload goes with it).
class TTracedSignal : public TUISignalEvent {
public:
    // Picks the event type from the payload: ueContext when V is set, ueNone when V is null.
    // PushTraced relies on this for signals that carry no text.
    TTracedSignal(TUIEventManager* M, const std::string& Name, TValuePtr V, TLog* Log,
                  std::atomic<int>* Freed)
        : TTracedSignal(M, Name, V ? ueContext : ueNone, std::move(V), Log, Freed) {}
    TTracedSignal(TUIEventManager* M, const std::string& Name, TUIEventType T, TValuePtr V,
                  TLog* Log, std::atomic<int>* Freed)
        : TUISignalEvent(M, Name, T, std::move(V)), fLog(Log), fFreed(Freed) {}
    // The log entry is written only when a log was given; ManySendersAtOnce passes none. The Freed
    // counter is always incremented, so it must never be null.
    ~TTracedSignal() override {
        if (fLog) fLog->Add("freed:" + EventName());
        ++*fFreed;
    }

private:
    TLog* fLog;
    std::atomic<int>* fFreed;
};

// The pieces a program wires together; members go in reverse order, so the
// delivery thread is stopped before the queue and the registry.
struct TPlumbing {
    TLog Log; // outlives the queue, whose leftovers note their freeing here
    std::atomic<int> Freed{0};
    TMainThreadLoop Loop;
    TThreadQueueList Queue;
    TUIEventManager Manager;
    // Built from Queue and the loop's hand-over, so it must be declared after both. Being declared
    // later also means it is destroyed first.
    TEventThread Thread{Queue, Loop.Handover()};
    TUISignalSender Sender{Queue, Manager};

    // A null Text pushes the signal with no payload, which makes it a ueNone signal.
    void PushTraced(const std::string& Name, const char* Text = nullptr) {
        TValuePtr v;
        if (Text) {
            v = std::make_unique<TValue>();
            v->SetAsString(Text);
        }
        Queue.Push(std::make_unique<TTracedSignal>(&Manager, Name, std::move(v), &Log, &Freed));
    }
    // Each entry is the tag alone, or "tag:payload" when the handler receives a payload. The tests
    // compare these strings exactly.
    TUICallBack Logger(const std::string& Tag) {
        return [this, Tag](TUIEventType, PTValue V, void*) {
            Log.Add(Tag + (V ? ":" + V->GetAsString() : std::string()));
        };
    }
};

} // namespace

// Handlers are registered as "A", "b", "C" and "c", but the signals are sent as "a", "b", "c". The
// expected log shows that names match whatever their case, and that the script hook sees them in
// upper case ("OnEvent(B)"). The hook runs before the handlers, and handlers run in the order they
// were registered. The "C" logger therefore writes "C" before the stopping handler of "c" ends the
// loop.
TEST(Delivery, SignalsFromOneThreadReachScriptAndHandlersInOrderOnTheMainThread) {
    TPlumbing p;
    const auto mainId = std::this_thread::get_id();
    std::atomic<bool> offMain{false};
    p.Manager.SetScriptHook([&](const std::string& n) {
        p.Log.Add("OnEvent(" + n + ")");
        if (std::this_thread::get_id() != mainId) offMain = true;
    });
    for (const char* n : {"A", "b", "C"})
        p.Manager.RegisterEvent(n, p.Logger(n), nullptr);
    p.Manager.RegisterEvent(
        "c", [&](TUIEventType, PTValue, void*) { p.Loop.Stop(); }, nullptr);
    p.Thread.Start(); // idle until the worker's first push wakes it
    std::jthread worker([&] {
        for (const char* n : {"a", "b", "c"})
            p.Sender.Send(n);
    });
    // Returns only when the handler of the third signal calls Stop. By then all three signals have
    // been handed to the main thread.
    p.Loop.Run();
    EXPECT_EQ(p.Log.Get(),
              (std::vector<std::string>{"OnEvent(A)", "A", "OnEvent(B)", "b", "OnEvent(C)", "C"}));
    EXPECT_FALSE(offMain);
}

// "a" has two handlers: the logger runs first, then a handler that sends "x". At that point "b"
// and "c" are already queued, so "x" must be delivered after them and not straight after "a".
TEST(Delivery, ASignalPushedByAHandlerComesAfterEverythingAlreadyQueued) {
    TPlumbing p;
    for (const char* n : {"a", "b", "c", "x"})
        p.Manager.RegisterEvent(n, p.Logger(n), nullptr);
    p.Manager.RegisterEvent(
        "a", [&](TUIEventType, PTValue, void*) { p.Sender.Send("x"); }, nullptr);
    p.Manager.RegisterEvent(
        "x", [&](TUIEventType, PTValue, void*) { p.Loop.Stop(); }, nullptr);
    // All three are queued before the delivery thread starts, so "x" cannot overtake them.
    for (const char* n : {"a", "b", "c"})
        p.Sender.Send(n);
    p.Thread.Start();
    p.Loop.Run();
    EXPECT_EQ(p.Log.Get(), (std::vector<std::string>{"a", "b", "c", "x"}));
}

// The expected log places "freed:status" after both labels but before "button". Each signal,
// together with its payload, is freed after its last handler and before the next signal is
// handled.
TEST(Delivery, PayloadIsFreedAfterEveryHandlerRan) {
    TPlumbing p;
    p.Manager.RegisterEvent("status", p.Logger("label1"), nullptr);
    p.Manager.RegisterEvent("status", p.Logger("label2"), nullptr);
    p.Manager.RegisterEvent("complete", p.Logger("button"), nullptr);
    p.Manager.RegisterEvent(
        "complete", [&](TUIEventType, PTValue, void*) { p.Loop.Stop(); }, nullptr);
    p.PushTraced("status", "Downloading 2.gpf");
    p.PushTraced("complete"); // null payload
    p.Thread.Start();
    p.Loop.Run();
    // The "complete" signal is freed after its stopping handler has run, which may be after Run
    // has returned. The counter is therefore polled instead of read at once.
    ASSERT_TRUE(WaitUntil([&] { return p.Freed == 2; }));
    EXPECT_EQ(p.Log.Get(),
              (std::vector<std::string>{"label1:Downloading 2.gpf", "label2:Downloading 2.gpf",
                                        "freed:status", "button", "freed:complete"}));
}

TEST(Delivery, ThreadSafeItemsRunOnTheDeliveryThreadInQueueOrder) {
    // A plain queue item rather than a signal: the item's Execute records the thread it runs on
    // and writes "item" to the log.
    struct TOwnThreadItem : TQueueEvent {
        TLog* Log;
        std::thread::id* Where;
        void Execute() override {
            *Where = std::this_thread::get_id();
            Log->Add("item");
        }
    };
    TPlumbing p;
    std::thread::id where;
    p.Manager.RegisterEvent("after", p.Logger("after"), nullptr);
    p.Manager.RegisterEvent(
        "after", [&](TUIEventType, PTValue, void*) { p.Loop.Stop(); }, nullptr);
    auto item = std::make_unique<TOwnThreadItem>();
    item->Log = &p.Log;
    item->Where = &where;
    // Pushed before "after", so the expected log also shows that such items keep their place in
    // the queue order.
    p.Queue.Push(std::move(item));
    p.Sender.Send("after");
    p.Thread.Start();
    p.Loop.Run();
    EXPECT_EQ(p.Log.Get(), (std::vector<std::string>{"item", "after"}));
    // The item ran away from the main thread, unlike the signal handlers.
    EXPECT_NE(where, std::this_thread::get_id());
}

// Many senders at once: every signal is delivered exactly once, on the main
// thread, one at a time, in push order; every signal (and payload) is freed.
TEST(Delivery, ManySendersAtOnce) {
    // 4 senders times 2500 signals gives 10000 signals in total; each signal carries a code that
    // is unique across all senders.
    constexpr int kSenders = 4, kEach = 2500, kTotal = kSenders * kEach;
    // In the serialized round, each push happens under pushLock together with its entry in
    // pushOrder, so pushOrder is the exact queue order. In the free round, only the order within
    // each sender is known.
    for (bool serialized : {true, false}) {
        SCOPED_TRACE(serialized ? "pushes serialized: global order" : "free pushes");
        TPlumbing p;
        const auto mainId = std::this_thread::get_id();
        std::mutex pushLock;
        int nextSeq = 0;                  // global push order, under pushLock
        std::vector<int> seen(kTotal, 0); // deliveries per signal
        std::vector<int> lastOfSender(kSenders, -1);
        std::vector<int> globalOrder;
        int delivered = 0, inFlight = 0, maxInFlight = 0;
        bool offMain = false, outOfOrder = false;
        // The free round pushes "Progress" with ueMax, while this handler is registered as
        // "progress". This relies on names matching whatever their case. Only uePart signals,
        // which come from the serialized round, are added to globalOrder.
        p.Manager.RegisterEvent(
            "progress",
            [&](TUIEventType T, PTValue V, void*) {
                // inFlight rises above 1 only if the handler is entered while another call is
                // still running, whether on another thread or re-entered.
                maxInFlight = std::max(maxInFlight, ++inFlight);
                offMain = offMain || std::this_thread::get_id() != mainId;
                const int64_t code = V->fInteger; // sender * kEach + index
                // Decodes the code: for example, sender 2 with index 7 sends 2*2500+7 = 5007, and
                // 5007/2500 = 2, 5007%2500 = 7.
                const int sender = int(code / kEach), index = int(code % kEach);
                ++seen[size_t(code)];
                // A sender's indexes must strictly rise; a repeat or a step back counts as out of
                // order.
                if (index <= lastOfSender[size_t(sender)]) outOfOrder = true;
                lastOfSender[size_t(sender)] = index;
                if (T == uePart) globalOrder.push_back(int(code));
                // Stop is called on the 10000th delivery, so Run returns only once every signal
                // has arrived.
                if (++delivered == kTotal) p.Loop.Stop();
                --inFlight;
            },
            nullptr);
        std::vector<int> pushOrder;
        p.Thread.Start();
        {
            std::vector<std::jthread> senders;
            for (int s = 0; s < kSenders; ++s)
                senders.emplace_back([&, s] {
                    for (int i = 0; i < kEach; ++i) {
                        const int64_t code = int64_t(s) * kEach + i;
                        if (serialized) {
                            std::lock_guard l(pushLock);
                            pushOrder.push_back(int(code));
                            ++nextSeq;
                            // Sending while pushLock is held makes the queue order equal to the
                            // order recorded in pushOrder.
                            p.Sender.SendInteger("progress", uePart, code);
                        } else {
                            // Traced, so that every signal's freeing is counted.
                            auto v = std::make_unique<TValue>();
                            // The largest code, 9999, fits in 32 bits.
                            v->SetAsInteger(int32_t(code));
                            p.Queue.Push(std::make_unique<TTracedSignal>(
                                &p.Manager, "Progress", ueMax, std::move(v), nullptr, &p.Freed));
                        }
                    }
                });
            p.Loop.Run();
        }
        EXPECT_EQ(delivered, kTotal);
        // Every one of the 10000 entries must be exactly 1, so no signal is lost or duplicated.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kTotal);
        EXPECT_EQ(maxInFlight, 1);
        EXPECT_FALSE(offMain);
        EXPECT_FALSE(outOfOrder);
        if (serialized) {
            EXPECT_EQ(nextSeq, kTotal);
            EXPECT_EQ(globalOrder, pushOrder);
        } else {
            // Only the free round uses traced signals, so Freed is checked only there. The signals
            // may still be freed after Run returns.
            EXPECT_TRUE(WaitUntil([&] { return p.Freed == kTotal; })) << p.Freed;
        }
    }
}

// The main thread never calls Run. The delivery thread hands over the first signal and then blocks
// waiting for it to be taken.
TEST(Delivery, StoppingWhileTheMainThreadNeverRunsItsLoopDoesNotHang) {
    std::atomic<int> freed{0};
    bool handled = false;
    {
        TMainThreadLoop loop;
        TThreadQueueList queue;
        TUIEventManager manager;
        manager.RegisterEvent(
            "status", [&](TUIEventType, PTValue, void*) { handled = true; }, nullptr);
        for (int i = 0; i < 3; ++i) {
            auto v = std::make_unique<TValue>();
            v->SetAsString("text");
            queue.Push(
                std::make_unique<TTracedSignal>(&manager, "status", std::move(v), nullptr, &freed));
        }
        TEventThread thread(queue, loop.Handover());
        thread.Start();
        // The delivery thread now waits for the main thread to take the first one.
        ASSERT_TRUE(WaitUntil([&] { return loop.Pending() == 1; }));
        // Ending the thread while a hand-over is still pending must withdraw that hand-over
        // instead of waiting for a loop that never runs.
        thread.Terminate();
        EXPECT_TRUE(thread.WaitFor()); // the main thread waits: the hand-over is withdrawn
        EXPECT_EQ(loop.Pending(), 0u);
        EXPECT_EQ(freed, 1);         // the withdrawn one
        EXPECT_EQ(queue.Count(), 2); // the rest stay queued...
    }
    EXPECT_EQ(freed, 3); // ...and go with the queue
    // No handler ran, either for the withdrawn signal or for the two left in the queue.
    EXPECT_FALSE(handled);
}

// A stop request arrives while a handler is running. WaitFor must return only after both handlers
// of that signal have run and the signal has been freed. The next signal must not be taken.
TEST(Delivery, StoppingFromAnotherThreadWaitsForTheRunningSignal) {
    TPlumbing p;
    std::atomic<bool> slowStarted{false};
    p.Manager.RegisterEvent(
        "slow",
        [&](TUIEventType, PTValue, void*) {
            slowStarted = true;
            // Still running when the stop request comes in.
            ASSERT_TRUE(WaitUntil([&] { return p.Thread.Terminated(); }));
            p.Log.Add("slow 1");
        },
        nullptr);
    p.Manager.RegisterEvent("slow", p.Logger("slow 2"), nullptr);
    p.Manager.RegisterEvent("after", p.Logger("after"), nullptr);
    p.PushTraced("slow");
    p.PushTraced("after");
    p.Thread.Start();
    bool waited = false;
    std::jthread stopper([&] {
        WaitUntil([&] { return slowStarted.load(); });
        p.Thread.Terminate();
        waited = p.Thread.WaitFor();
        // The loop is stopped only after WaitFor has returned, so the main thread keeps running
        // until "slow" is finished.
        p.Loop.Stop();
    });
    p.Loop.Run();
    // Joining first makes the plain bool waited safe to read.
    stopper.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(p.Log.Get(), (std::vector<std::string>{"slow 1", "slow 2", "freed:slow"}));
    EXPECT_EQ(p.Queue.Count(), 1); // "after" was not taken
}

TEST(Delivery, WaitingForTheThreadFromItsOwnSignalOnlyAsksItToEnd) {
    TPlumbing p;
    bool waitedInside = true;
    p.Manager.RegisterEvent(
        "quit",
        [&](TUIEventType, PTValue, void*) {
            // Called from the thread's own signal, WaitFor returns false here, and per the test
            // name it only asks the thread to end. The second handler still runs and the signal is
            // still freed.
            waitedInside = p.Thread.WaitFor();
            p.Loop.Stop();
        },
        nullptr);
    p.Manager.RegisterEvent("quit", p.Logger("quit 2"), nullptr);
    p.Manager.RegisterEvent("next", p.Logger("next"), nullptr);
    p.PushTraced("quit");
    p.PushTraced("next");
    p.Thread.Start();
    p.Loop.Run();
    EXPECT_FALSE(waitedInside);
    EXPECT_TRUE(p.Thread.WaitFor());
    // "next" was never delivered: the thread ended after the signal that asked it to.
    EXPECT_EQ(p.Log.Get(), (std::vector<std::string>{"quit 2", "freed:quit"}));
}

TEST(Delivery, AnErrorInAHandlerIsReportedAndDeliveryGoesOn) {
    TPlumbing p;
    TLog errors;
    // The handler receives the error as an exception_ptr and rethrows it to read its message.
    p.Thread.SetErrorHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            errors.Add(x.what());
        }
    });
    p.Manager.RegisterEvent(
        "bad", [](TUIEventType, PTValue, void*) { throw std::runtime_error("handler broke"); },
        nullptr);
    // Registered after the throwing handler, so it is skipped: the expected log has no "never"
    // entry.
    p.Manager.RegisterEvent("bad", p.Logger("never"), nullptr);
    p.Manager.RegisterEvent("good", p.Logger("good"), nullptr);
    p.Manager.RegisterEvent(
        "good", [&](TUIEventType, PTValue, void*) { p.Loop.Stop(); }, nullptr);
    p.PushTraced("bad", "payload");
    p.PushTraced("good");
    p.Thread.Start();
    p.Loop.Run();
    ASSERT_TRUE(WaitUntil([&] { return p.Freed == 2; }));
    EXPECT_EQ(errors.Get(), (std::vector<std::string>{"handler broke"}));
    // The failed signal is still freed, and delivery goes on with "good".
    EXPECT_EQ(p.Log.Get(), (std::vector<std::string>{"freed:bad", "good", "freed:good"}));
}

TEST(Delivery, SenderWithoutQueueDropsSignalsAndFreesPayloads) {
    // Default-constructed with no queue or registry, so every send has nowhere to go and its
    // payload is dropped.
    TUISignalSender none;
    EXPECT_FALSE(none.Connected());
    none.SendText("status", ueContext, "dropped"); // nothing to deliver to; ASan sees no leak
    none.SendInteger("progress", uePart, 5);
    TThreadQueueList q;
    TUIEventManager m;
    TUISignalSender s(q, m);
    s.SendFlag("visible", ueVisible, true);
    // 5<<32 is 21474836480, which needs more than 32 bits. The checks below show the full 64-bit
    // value is kept as vtInteger.
    s.SendInteger("progress", ueMax, int64_t(5) << 32); // beyond 32 bits
    // Pops come out in send order, so the flag is first.
    auto flag = q.Pop();
    auto big = q.Pop();
    auto* f = static_cast<TUISignalEvent*>(flag.get());
    auto* b = static_cast<TUISignalEvent*>(big.get());
    // Signals report that they are not thread-safe, which sends them to the main thread, unlike
    // the queue item in ThreadSafeItemsRunOnTheDeliveryThreadInQueueOrder.
    EXPECT_FALSE(f->ThreadSafe());
    EXPECT_EQ(f->EventType(), ueVisible);
    EXPECT_TRUE(f->Value()->GetAsBoolean());
    EXPECT_EQ(b->Value()->fType, vtInteger);
    EXPECT_EQ(b->Value()->fInteger, int64_t(5) << 32);
}
