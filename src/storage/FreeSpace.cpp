/*
 * Tracks the free byte ranges of a file in two indexes kept in step: fByStart maps gap start to
 * length for neighbour lookups, fBySize orders (length, start) pairs for best-fit search, and
 * fGapBytes sums the lengths. Build seeds them; Allocate, AllocateAbove and Release then change
 * gaps only through AddGap, RemoveGap and TakeFrom, which update all three together. fEnd moves as
 * the tail is taken or given back.
 */
#include "storage/FreeSpace.h"

#include <algorithm>
#include <iterator>

namespace vesk {

void TFreeSpace::Build(std::vector<TExtent>& Used, uint64_t Start) {
    fByStart.clear();
    fBySize.clear();
    fGapBytes = 0;
    // Sorting reorders the caller's vector in place.
    std::sort(Used.begin(), Used.end(),
              [](const TExtent& a, const TExtent& b) { return a.Start < b.Start; });
    uint64_t covered = Start; // everything before it is used
    for (const TExtent& e : Used) {
        // An empty extent beyond covered would otherwise open a gap and push fEnd past the real
        // data.
        if (e.Length == 0) continue;
        if (e.Start > covered) AddGap(covered, e.Start - covered);
        // max keeps covered from moving back when an extent lies inside an earlier one, so
        // overlaps open no false gap. With Used empty, fEnd is Start.
        covered = std::max(covered, e.Start + e.Length);
    }
    fEnd = covered;
}

void TFreeSpace::AddGap(uint64_t Start, uint64_t Length) {
    fByStart.emplace(Start, Length);
    fBySize.emplace(Length, Start);
    fGapBytes += Length;
}

void TFreeSpace::RemoveGap(std::map<uint64_t, uint64_t>::iterator It) {
    // The size entry is erased first, while It still points at a live node.
    fBySize.erase({It->second, It->first});
    fGapBytes -= It->second;
    fByStart.erase(It);
}

uint64_t TFreeSpace::TakeFrom(std::map<uint64_t, uint64_t>::iterator It, uint64_t Start,
                              uint64_t Length) {
    const uint64_t gapStart = It->first, gapEnd = It->first + It->second;
    RemoveGap(It);
    // Example: from gap [100,200), taking 20 bytes at 150 leaves gaps [100,150) and [170,200).
    if (Start > gapStart) AddGap(gapStart, Start - gapStart);
    if (Start + Length < gapEnd) AddGap(Start + Length, gapEnd - Start - Length);
    return Start;
}

uint64_t TFreeSpace::Allocate(uint64_t Length) {
    // A zero-length request takes nothing and just reports the current end.
    if (Length == 0) return fEnd;
    // lower_bound on (Length, 0) finds the smallest gap of at least Length, lowest start among
    // equal sizes: with gaps of 10 at 100 and 20 at 300, a request for 15 takes 300 and leaves 5
    // bytes at 315.
    auto best = fBySize.lower_bound({Length, 0});
    if (best != fBySize.end()) return TakeFrom(fByStart.find(best->second), best->second, Length);
    // No gap takes it: the end, starting in the last gap when that reaches it.
    uint64_t at = fEnd;
    if (!fByStart.empty()) {
        auto last = std::prev(fByStart.end());
        if (last->first + last->second == fEnd) {
            at = last->first;
            RemoveGap(last);
        }
    }
    fEnd = at + Length;
    return at;
}

uint64_t TFreeSpace::AllocateAbove(uint64_t Min, uint64_t Length) {
    // upper_bound finds the first gap starting after Min; the one before it is used instead when
    // it spans Min.
    auto it = fByStart.upper_bound(Min);
    if (it != fByStart.begin()) {
        auto before = std::prev(it);
        if (before->first + before->second > Min) it = before; // the gap holding Min
    }
    for (; it != fByStart.end(); ++it) {
        const uint64_t from = std::max(it->first, Min);
        const uint64_t gapEnd = it->first + it->second;
        if (gapEnd == fEnd) break; // reaches the end: taken below, without limit
        if (gapEnd - from >= Length) return TakeFrom(it, from, Length);
    }
    // Example: fEnd 1000, Min 1200, Length 50 with no fitting gap: [1000,1200) becomes a gap, 1200
    // is returned and fEnd becomes 1250.
    uint64_t at = std::max(fEnd, Min);
    if (it != fByStart.end()) {
        at = std::max(it->first, Min);
        const uint64_t gapStart = it->first;
        RemoveGap(it);
        if (at > gapStart) AddGap(gapStart, at - gapStart);
    } else if (Min > fEnd) {
        AddGap(fEnd, Min - fEnd);
    }
    fEnd = at + Length;
    return at;
}

void TFreeSpace::Release(uint64_t Start, uint64_t Length) {
    if (Length == 0) return;
    uint64_t end = Start + Length;
    auto next = fByStart.lower_bound(Start);
    if (next != fByStart.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == Start) {
            Start = prev->first;
            RemoveGap(prev);
        }
    }
    next = fByStart.lower_bound(end);
    if (next != fByStart.end() && next->first == end) {
        end += next->second;
        RemoveGap(next);
    }
    // A released range that reaches the end, after merging its neighbours, is not kept as a gap:
    // fEnd drops to its start.
    if (end >= fEnd) {
        fEnd = Start; // the end moves back over it
        return;
    }
    AddGap(Start, end - Start);
}

} // namespace vesk
