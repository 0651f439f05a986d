// Work done ahead on a second thread: order, the size bound, errors that
// arrive after the items before them, items the producer must keep alive,
// and a consumer that stops early.
#include "platform/AheadQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

using namespace vesk;

TEST(AheadQueue, ItemsArriveInOrderWithinTheBudget) {
    TAheadQueue<int> q(10);
    std::atomic<int> pushed{0};
    std::atomic<size_t> maxAhead{0};
    std::atomic<int> taken{0};
    q.Start([&](TAheadQueue<int>& Q) {
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(Q.Push(i, 3));
            ++pushed;
            const size_t ahead = size_t(pushed - taken);
            if (ahead > maxAhead) maxAhead = ahead;
        }
    });
    int item, expected = 0;
    while (q.Pop(item)) {
        EXPECT_EQ(item, expected++);
        ++taken;
    }
    EXPECT_EQ(expected, 1000);
    EXPECT_LE(maxAhead.load(), 5u); // at most three of cost 3 fit in 10, plus the one in hand
}

TEST(AheadQueue, AnErrorArrivesAfterTheItemsBeforeIt) {
    TAheadQueue<int> q(100);
    q.Start([](TAheadQueue<int>& Q) {
        Q.Push(1, 1);
        Q.Push(2, 1);
        throw std::runtime_error("archive cut short");
    });
    int item;
    ASSERT_TRUE(q.Pop(item));
    EXPECT_EQ(item, 1);
    ASSERT_TRUE(q.Pop(item));
    EXPECT_EQ(item, 2);
    EXPECT_THROW(q.Pop(item), std::runtime_error);
    EXPECT_FALSE(q.Pop(item));
}

TEST(AheadQueue, HeldItemsWaitForTheConsumerAndStopEndsTheProducer) {
    TAheadQueue<std::vector<int>*> q(100);
    std::vector<int> live{7};
    std::atomic<bool> returned{false};
    std::atomic<bool> sawStop{false};
    q.Start([&](TAheadQueue<std::vector<int>*>& Q) {
        EXPECT_TRUE(Q.PushAndWait(&live));
        returned = true;
        live.push_back(8); // only once the consumer is done with it
        // The consumer stops: the producer hears of it at its next push.
        for (int i = 0; i < 1000000 && !sawStop; ++i)
            sawStop = !Q.Push(nullptr, 1);
    });
    std::vector<int>* item = nullptr;
    ASSERT_TRUE(q.Pop(item));
    ASSERT_EQ(item, &live);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(live, std::vector<int>{7});
    q.Release();
    ASSERT_TRUE(q.Pop(item));
    q.Stop();
    EXPECT_TRUE(sawStop.load());
    EXPECT_EQ(live, (std::vector<int>{7, 8}));
}
