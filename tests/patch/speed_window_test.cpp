// The speed on the status line: measured from the first moments over a
// window of a few seconds, carried from file to file, 0 while nothing comes.
// Time is given, not waited for.
#include "patch/ModulePatch.h"

#include <gtest/gtest.h>

using vesk::TSpeedWindow;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

TEST(SpeedWindow, ShownFromTheFirstMomentsAndCarriedAcrossFiles) {
    TSpeedWindow w;
    const Clock::time_point t0{};
    EXPECT_EQ(w.Rate(t0), 0u);
    w.Add(t0 + milliseconds(1), 100000);
    w.Add(t0 + milliseconds(501), 100000);
    // Half a second in: 200000 bytes over 0.5 s.
    EXPECT_EQ(w.Rate(t0 + milliseconds(501)), 400000u);
    // The next file goes on at the same pace: no drop to 0 at its start.
    for (int i = 1; i <= 20; ++i)
        w.Add(t0 + milliseconds(501 + 250 * i), 50000);
    const uint64_t steady = w.Rate(t0 + milliseconds(5501));
    EXPECT_GE(steady, 190000u);
    EXPECT_LE(steady, 210000u);
}

TEST(SpeedWindow, FollowsTheLastSecondsNotTheAverageOfTheRun) {
    TSpeedWindow w;
    const Clock::time_point t0{};
    // Twenty seconds at 1 MB/s, then ten at 100 kB/s.
    int64_t ms = 0;
    for (; ms <= 20000; ms += 100)
        w.Add(t0 + milliseconds(ms), 100000);
    for (; ms <= 30000; ms += 100)
        w.Add(t0 + milliseconds(ms), 10000);
    const uint64_t rate = w.Rate(t0 + milliseconds(30000));
    EXPECT_GE(rate, 90000u);
    EXPECT_LE(rate, 120000u);
}

TEST(SpeedWindow, FallsToZeroWhileNothingComes) {
    TSpeedWindow w;
    const Clock::time_point t0{};
    for (int i = 0; i <= 10; ++i)
        w.Add(t0 + milliseconds(100 * i), 100000);
    EXPECT_FALSE(w.Stalled(t0 + milliseconds(2000)));
    EXPECT_GT(w.Rate(t0 + milliseconds(2000)), 0u);
    // Reports without new bytes (the transfer's idle ticks) change nothing.
    w.Add(t0 + milliseconds(3000), 0);
    w.Add(t0 + milliseconds(4000), 0);
    EXPECT_TRUE(w.Stalled(t0 + milliseconds(4000)));
    EXPECT_EQ(w.Rate(t0 + milliseconds(4000)), 0u);
    // Bytes again: a speed again.
    w.Add(t0 + milliseconds(4500), 500000);
    EXPECT_FALSE(w.Stalled(t0 + milliseconds(4500)));
    EXPECT_GT(w.Rate(t0 + milliseconds(4500)), 0u);
}

} // namespace
