// The main-thread loop that takes work handed over by other threads.
#include "events/MainThreadLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace vesk;

namespace {
// Waits (bounded) until Pred holds.
template <class P> bool WaitUntil(P Pred) {
    // Polls every 200 microseconds and returns false after 20 seconds.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
} // namespace

// On the thread that created the loop, Invoke runs the work at once and returns true, without Run
// and without queuing anything.
TEST(MainThreadLoop, OnTheMainThreadWorkRunsAtOnce) {
    TMainThreadLoop loop;
    EXPECT_TRUE(loop.IsMainThread());
    bool ran = false;
    EXPECT_TRUE(loop.Invoke([&] { ran = true; })); // no Run needed
    EXPECT_TRUE(ran);
    EXPECT_EQ(loop.Pending(), 0u);
}

// A worker thread invokes 50 pieces of work. They must all run on the main thread, in the order
// they were invoked. Stop is called only after the last Invoke has returned.
TEST(MainThreadLoop, WorkFromOtherThreadsRunsOnTheMainThreadInOrder) {
    TMainThreadLoop loop;
    const auto mainId = std::this_thread::get_id();
    std::vector<int> order;
    bool allOnMain = true;
    std::jthread worker([&] {
        EXPECT_FALSE(loop.IsMainThread());
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(loop.Invoke([&, i] {
                order.push_back(i);
                allOnMain = allOnMain && std::this_thread::get_id() == mainId;
            }));
        loop.Stop();
    });
    loop.Run();
    worker.join();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    EXPECT_TRUE(allOnMain);
}

// An exception thrown by the work comes back out of Invoke on the calling thread. Run keeps going
// and returns only at Stop.
TEST(MainThreadLoop, AnErrorRaisedByTheWorkReachesTheCaller) {
    TMainThreadLoop loop;
    std::string caught;
    std::jthread worker([&] {
        try {
            loop.Invoke([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        loop.Stop();
    });
    loop.Run(); // the loop itself survives the error
    worker.join();
    EXPECT_EQ(caught, "boom");
}

// Invoke returns 0 when its work is cancelled before the main thread takes it up, and the work is
// removed from the pending count.
TEST(MainThreadLoop, CancelWithdrawsWorkNotYetTakenUp) {
    TMainThreadLoop loop;
    std::stop_source cancel;
    std::atomic<int> result{-1};
    bool ran = false;
    std::jthread worker([&] { result = loop.Invoke([&] { ran = true; }, cancel.get_token()); });
    // Waiting for the pending count to reach 1 makes sure the cancel hits work that is queued but
    // not yet running.
    ASSERT_TRUE(WaitUntil([&] { return loop.Pending() == 1; }));
    cancel.request_stop();
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(loop.Pending(), 0u);
    loop.Stop();
    loop.Run(); // a Stop before Run returns at once, and the withdrawn work never runs
    EXPECT_FALSE(ran);
}

// Cancelling after the work has started does not cut it short: Invoke waits for the work to finish
// and returns 1.
TEST(MainThreadLoop, CancelWaitsForWorkAlreadyRunning) {
    TMainThreadLoop loop;
    std::stop_source cancel;
    std::atomic<bool> started{false};
    std::atomic<int> result{-1};
    bool finished = false;
    std::jthread worker([&] {
        result = loop.Invoke(
            [&] {
                started = true;
                // Keeps running until the caller has asked to cancel.
                WaitUntil([&] { return cancel.stop_requested(); });
                finished = true;
            },
            cancel.get_token());
        // Called after Invoke has returned, so Run ends only once the work is done.
        loop.Stop();
    });
    std::jthread canceller([&] {
        // Cancels only after the work has started, so the cancel arrives while it is running.
        WaitUntil([&] { return started.load(); });
        cancel.request_stop();
    });
    loop.Run();
    worker.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(finished);
}
