// The free space of an archive file: gaps between used extents, best fit,
// the end, and extents given back joining their neighbours.
#include "storage/FreeSpace.h"

#include <gtest/gtest.h>

using namespace vesk;

namespace {

std::vector<TFreeSpace::TExtent> Gaps(const TFreeSpace& S, uint64_t Upto) {
    // The gaps as seen through allocation would change them; probe instead
    // with a copy that takes every byte one at a time.
    std::vector<TFreeSpace::TExtent> gaps;
    TFreeSpace probe = S;
    for (;;) {
        const uint64_t at = probe.AllocateAbove(0, 1);
        if (at >= Upto || at >= S.End()) break;
        if (!gaps.empty() && gaps.back().Start + gaps.back().Length == at)
            ++gaps.back().Length;
        else
            gaps.push_back({at, 1});
    }
    return gaps;
}

bool Same(const std::vector<TFreeSpace::TExtent>& A, const std::vector<TFreeSpace::TExtent>& B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (A[i].Start != B[i].Start || A[i].Length != B[i].Length) return false;
    return true;
}

} // namespace

TEST(FreeSpace, BuildsGapsFromUsedExtentsInAnyOrderOverlappingOrNot) {
    std::vector<TFreeSpace::TExtent> used = {{300, 50}, {100, 20}, {110, 30}, {0, 0},
                                             {200, 10}, {205, 3},  {500, 1}};
    TFreeSpace s;
    s.Build(used, 46);
    EXPECT_EQ(s.End(), 501u);
    EXPECT_TRUE(Same(Gaps(s, 1000), {{46, 54}, {140, 60}, {210, 90}, {350, 150}}));
    EXPECT_EQ(s.GapBytes(), 54u + 60 + 90 + 150);
    EXPECT_EQ(s.GapCount(), 4u);

    std::vector<TFreeSpace::TExtent> none;
    TFreeSpace empty;
    empty.Build(none, 46);
    EXPECT_EQ(empty.End(), 46u);
    EXPECT_EQ(empty.GapCount(), 0u);
}

TEST(FreeSpace, BestFitThenTheEnd) {
    std::vector<TFreeSpace::TExtent> used = {{0, 100}, {150, 10}, {200, 10}, {230, 10}};
    TFreeSpace s; // gaps 100+50, 160+40, 210+20; end 240
    s.Build(used, 0);
    const struct {
        uint64_t length, at, end;
    } steps[] = {
        {20, 210, 240}, // exactly the smallest gap
        {30, 160, 240}, // the smallest that takes it, not the first
        {10, 190, 240}, // what is left of that one
        {60, 240, 300}, // no gap takes it: the end
        {0, 300, 300},  // nothing taken
        {50, 100, 300}, // the last gap, exactly
        {1, 300, 301},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.length);
        EXPECT_EQ(s.Allocate(st.length), st.at);
        EXPECT_EQ(s.End(), st.end);
    }
    EXPECT_EQ(s.GapCount(), 0u);
    // Equal gaps: the lowest first.
    std::vector<TFreeSpace::TExtent> even = {{0, 10}, {20, 10}, {40, 10}, {60, 10}};
    s.Build(even, 0);
    EXPECT_EQ(s.Allocate(10), 10u);
    EXPECT_EQ(s.Allocate(10), 30u);
}

TEST(FreeSpace, WhatReachesTheEndMovesTheEndBack) {
    std::vector<TFreeSpace::TExtent> used = {{0, 100}, {100, 10}};
    TFreeSpace s;
    s.Build(used, 0);
    s.Release(60, 50); // the end moves back over what reaches it, with the gap before
    EXPECT_EQ(s.End(), 60u);
    EXPECT_EQ(s.GapCount(), 0u);
    s.Build(used, 0);
    s.Release(20, 10);               // a gap of 10 in the middle
    EXPECT_EQ(s.Allocate(15), 110u); // too large for it: the end
    s.Release(110, 15);
    EXPECT_EQ(s.End(), 110u);
}

TEST(FreeSpace, ReleasedExtentsJoinTheirNeighbours) {
    std::vector<TFreeSpace::TExtent> used = {{0, 1000}};
    TFreeSpace s;
    s.Build(used, 0);
    s.Release(100, 50);
    s.Release(300, 50);
    s.Release(150, 150); // joins both
    EXPECT_TRUE(Same(Gaps(s, 1000), {{100, 250}}));
    EXPECT_EQ(s.GapBytes(), 250u);
    s.Release(900, 100); // reaches the end
    EXPECT_EQ(s.End(), 900u);
    s.Release(350, 550); // joins the gap before and reaches the end
    EXPECT_EQ(s.End(), 100u);
    EXPECT_EQ(s.GapCount(), 0u);
}

TEST(FreeSpace, AllocateAboveTakesTheLowestPlaceAtOrAboveTheLimit) {
    std::vector<TFreeSpace::TExtent> used = {{0, 100}, {120, 10}, {200, 10}};
    TFreeSpace s; // gaps 100+20, 130+70; end 210
    s.Build(used, 0);
    EXPECT_EQ(s.AllocateAbove(110, 10), 110u); // inside the first gap
    EXPECT_TRUE(Same(Gaps(s, 1000), {{100, 10}, {130, 70}}));
    EXPECT_EQ(s.AllocateAbove(140, 100), 210u); // nothing above fits: the end
    EXPECT_EQ(s.AllocateAbove(150, 20), 150u);
    EXPECT_EQ(s.AllocateAbove(400, 5), 400u); // past the end: the space between is a gap
    EXPECT_EQ(s.End(), 405u);
    EXPECT_EQ(s.AllocateAbove(310, 90), 310u);
}
