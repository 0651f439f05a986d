// The linked list and the locked FIFO queue underneath the UI signals.
#include "events/LinkedList.h"
#include "events/ThreadQueueList.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace vesk;

namespace {
// Counts its destructions, so a test sees who freed what.
struct TTracked : TQueueEvent {
    int Id;
    int* Freed;
    TTracked(int AId, int* AFreed) : Id(AId), Freed(AFreed) {}
    ~TTracked() override { ++*Freed; }
};

std::vector<int> Walk(const TLinkedList& L) {
    std::vector<int> ids;
    for (PLinkedNode n = L.Root(); n; n = n->Next)
        ids.push_back(static_cast<TTracked*>(n->Data)->Id);
    return ids;
}
} // namespace

TEST(LinkedList, AddPutsTheNewNodeInFrontAndKeepsLinksConsistent) {
    int freed = 0;
    TTracked a(1, &freed), b(2, &freed), c(3, &freed);
    TLinkedList list(false);
    PLinkedNode na = list.Add(&a);
    EXPECT_EQ(list.Root(), na);
    EXPECT_EQ(list.Tail(), na);
    PLinkedNode nb = list.Add(&b);
    PLinkedNode nc = list.Add(&c);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(Walk(list), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(list.Root(), nc);
    EXPECT_EQ(list.Tail(), na);
    EXPECT_EQ(nb->Previous, nc);
    EXPECT_EQ(nb->Next, na);

    // Middle, then tail, then the last node.
    list.Remove(nb);
    EXPECT_EQ(Walk(list), (std::vector<int>{3, 1}));
    EXPECT_EQ(nc->Next, na);
    EXPECT_EQ(na->Previous, nc);
    list.Remove(na);
    EXPECT_EQ(list.Tail(), nc);
    EXPECT_EQ(nc->Next, nullptr);
    list.Remove(nullptr); // ignored
    EXPECT_EQ(list.Count(), 1);
    list.Remove(nc);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Root(), nullptr);
    EXPECT_EQ(list.Tail(), nullptr);
    EXPECT_EQ(freed, 0); // not owning: the objects live on
}

TEST(LinkedList, OwningListFreesItsObjectsOnRemoveAndClear) {
    int freed = 0;
    {
        TLinkedList list(true);
        PLinkedNode first = list.Add(new TTracked(1, &freed));
        list.Add(new TTracked(2, &freed));
        list.Add(new TTracked(3, &freed));
        list.Add(nullptr); // null data is allowed and not freed
        list.Remove(first);
        EXPECT_EQ(freed, 1);
        list.Clear();
        EXPECT_EQ(freed, 3);
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(list.Root(), nullptr);
        EXPECT_EQ(list.Tail(), nullptr);
        list.Add(new TTracked(4, &freed)); // usable after Clear; the destructor frees it
    }
    EXPECT_EQ(freed, 4);
}

TEST(ThreadQueueList, FirstInFirstOutAndNullWhenEmpty) {
    int freed = 0;
    TThreadQueueList q;
    EXPECT_EQ(q.Pop(), nullptr);
    for (int i = 1; i <= 3; ++i)
        q.Push(std::make_unique<TTracked>(i, &freed));
    q.Push(nullptr); // ignored
    EXPECT_EQ(q.Count(), 3);
    for (int i = 1; i <= 3; ++i) {
        auto item = q.Pop();
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(static_cast<TTracked*>(item.get())->Id, i);
    }
    EXPECT_EQ(q.Pop(), nullptr);
    EXPECT_EQ(q.Count(), 0);
    EXPECT_EQ(freed, 3); // freed by whoever popped them, not by the queue
}

TEST(ThreadQueueList, ItemsLeftInTheQueueAreFreedWithIt) {
    int freed = 0;
    {
        TThreadQueueList q;
        for (int i = 0; i < 5; ++i)
            q.Push(std::make_unique<TTracked>(i, &freed));
        q.Pop(); // freed at once by the returned pointer
        EXPECT_EQ(freed, 1);
    }
    EXPECT_EQ(freed, 5);
}

TEST(ThreadQueueList, LockListIsRecursiveForTheHolder) {
    int freed = 0;
    TThreadQueueList q;
    TLinkedList& list = q.LockList();
    q.Push(std::make_unique<TTracked>(7, &freed)); // same thread: no deadlock
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(q.Count(), 1);
    q.UnlockList();
    EXPECT_EQ(q.Pop()->ThreadSafe(), true);
}

TEST(ThreadQueueList, WaitForPushWakesOnPushAndOnStop) {
    int freed = 0;
    TThreadQueueList q;
    {
        std::stop_source never;
        std::jthread pusher([&] { q.Push(std::make_unique<TTracked>(1, &freed)); });
        EXPECT_TRUE(q.WaitForPush(never.get_token()));
    }
    q.Pop();
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_FALSE(q.WaitForPush(stop.get_token())); // returns, empty
}
