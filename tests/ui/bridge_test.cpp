// The hand-over from the core's delivery thread into Qt's event loop: UI
// signals sent from other threads reach their handlers on the GUI thread,
// one at a time and in order; a stopping delivery thread is never left
// waiting; nothing polls while the window is idle.
#include "QtTestEnv.h"

#include "events/UIEventManager.h"
#include "patch/EngineContext.h"
#include "ui/MainThreadBridge.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <stdexcept>
#include <thread>

using namespace vesk;
using vesktest::WaitFor;

namespace {

TEngineHooks BridgeHooks(TMainThreadBridge& Bridge) {
    TEngineHooks h;
    h.RunOnMainThread = Bridge.Handover();
    return h;
}

bool OnGuiThread() {
    return QThread::currentThread() == qApp->thread();
}

// Voluntary context switches of every thread of this process so far.
long ContextSwitches() {
    long total = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
    closedir(d);
    return total;
}

} // namespace

TEST(Bridge, SignalsFromManyThreadsRunOnTheGuiThreadInOrderOneAtATime) {
    TMainThreadBridge bridge;
    TEngineContext ctx(nullptr, BridgeHooks(bridge), "/tmp/");
    std::vector<std::string> seen;
    std::atomic<int> running{0};
    bool overlap = false, offThread = false;
    ctx.GUIEventManager->RegisterEvent(
        "tick",
        [&](TUIEventType, PTValue V, void*) {
            if (++running > 1) overlap = true;
            if (!OnGuiThread()) offThread = true;
            seen.push_back(V->GetAsString());
            // Give another hand-over the chance to overlap, if it could.
            QCoreApplication::processEvents();
            --running;
        },
        nullptr);
    const int threads = 4, each = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&ctx, t] {
            for (int i = 0; i < each; ++i)
                ctx.Signals().SendText("TICK", ueContext,
                                       std::to_string(t) + ":" + std::to_string(i));
        });
    for (auto& s : senders)
        s.join();
    ASSERT_TRUE(WaitFor([&] { return seen.size() == size_t(threads * each); }));
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(offThread);
    // Each sender's signals arrive in the order it sent them.
    std::vector<int> next(threads, 0);
    for (const std::string& s : seen) {
        const int t = std::stoi(s.substr(0, s.find(':')));
        const int i = std::stoi(s.substr(s.find(':') + 1));
        EXPECT_EQ(i, next[size_t(t)]++) << s;
    }
    EXPECT_GE(bridge.Delivered(), uint64_t(threads * each));
}

TEST(Bridge, SignalSentByAHandlerComesAfterThoseAlreadyQueued) {
    TMainThreadBridge bridge;
    TEngineHooks hooks = BridgeHooks(bridge);
    hooks.StartEventThread = false; // queue first, then deliver
    TEngineContext ctx(nullptr, hooks, "/tmp/");
    std::vector<std::string> seen;
    for (const char* name : {"A", "B", "C", "D"})
        ctx.GUIEventManager->RegisterEvent(
            name,
            [&, name](TUIEventType, PTValue, void*) {
                seen.push_back(name);
                if (std::string(name) == "A") ctx.Signals().Send("D");
            },
            nullptr);
    ctx.Signals().Send("a");
    ctx.Signals().Send("b");
    ctx.Signals().Send("c");
    ctx.EventThread->Start();
    ASSERT_TRUE(WaitFor([&] { return seen.size() == 4; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST(Bridge, OnTheGuiThreadWorkRunsAtOnce) {
    TMainThreadBridge bridge;
    bool ran = false;
    EXPECT_TRUE(bridge.Invoke([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(Bridge, ErrorsReachTheCaller) {
    TMainThreadBridge bridge;
    std::atomic<bool> caught{false};
    std::thread t([&] {
        try {
            bridge.Invoke([] { throw std::runtime_error("handler failed"); });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "handler failed";
        }
    });
    ASSERT_TRUE(WaitFor([&] { return caught.load(); }));
    t.join();
}

TEST(Bridge, StopWithdrawsWorkTheGuiThreadHasNotTakenUp) {
    TMainThreadBridge bridge;
    std::stop_source stop;
    std::atomic<int> result{-1};
    bool ran = false;
    // The GUI thread is busy in this test body: the work stays queued.
    std::thread t([&] { result = bridge.Invoke([&] { ran = true; }, stop.get_token()) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), -1); // still waiting
    stop.request_stop();
    t.join();
    EXPECT_EQ(result.load(), 0);
    vesktest::Spin(50); // the posted work is skipped when the loop reaches it
    EXPECT_FALSE(ran);
}

TEST(Bridge, WorkDroppedWithTheBridgeReleasesItsCaller) {
    auto bridge = std::make_unique<TMainThreadBridge>();
    std::atomic<int> result{-1};
    std::thread t([&] { result = bridge->Invoke([] {}) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bridge.reset(); // its posted work goes unrun
    t.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(Bridge, TeardownWithSignalsInFlightDoesNotHang) {
    TMainThreadBridge bridge;
    std::atomic<int> handled{0};
    {
        TEngineContext ctx(nullptr, BridgeHooks(bridge), "/tmp/");
        ctx.GUIEventManager->RegisterEvent(
            "x", [&](TUIEventType, PTValue, void*) { ++handled; }, nullptr);
        for (int i = 0; i < 100; ++i)
            ctx.Signals().Send("x");
        // The delivery thread is now waiting for this (busy) GUI thread; the
        // context's destructor stops it and returns.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    vesktest::Spin(50);
    EXPECT_EQ(handled.load(), 0);
}

TEST(Bridge, AnIdleLoopDoesNotPoll) {
    TMainThreadBridge bridge;
    TEngineContext ctx(nullptr, BridgeHooks(bridge), "/tmp/");
    int handled = 0;
    ctx.GUIEventManager->RegisterEvent(
        "x", [&](TUIEventType, PTValue, void*) { ++handled; }, nullptr);
    ctx.Signals().Send("x");
    ASSERT_TRUE(WaitFor([&] { return handled == 1; }));
    // One idle second of the real event loop, the delivery thread waiting.
    QEventLoop loop;
    const long before = ContextSwitches();
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    loop.exec();
    const long switches = ContextSwitches() - before;
    // A 1 ms poll would wake about a thousand times.
    EXPECT_LT(switches, 100);
    RecordProperty("idle_context_switches", int(switches));
    ctx.Signals().Send("x");
    ASSERT_TRUE(WaitFor([&] { return handled == 2; }));
}
