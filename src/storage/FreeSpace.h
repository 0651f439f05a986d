#pragma once
// The unused space of an archive file: the gaps between the extents that
// something still references, and everything from the end of the last one
// on. Requests are served best fit: the smallest gap that takes them, so
// that entries of the same size keep reusing each other's place; when no
// gap is large enough, the end (taking in a gap that reaches it).
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace vesk {

class TFreeSpace {
public:
    // A byte range [Start, Start + Length).
    struct TExtent {
        uint64_t Start;
        uint64_t Length;
    };

    // Everything below Start is used; between Start and the end of the last
    // of Used (which may come in any order and overlap) the bytes no extent
    // covers are free, and so is everything after it.
    void Build(std::vector<TExtent>& Used, uint64_t Start);
    // Takes Length bytes and returns where they start.
    uint64_t Allocate(uint64_t Length);
    // As Allocate, at the lowest place at or above Min.
    uint64_t AllocateAbove(uint64_t Min, uint64_t Length);
    // Gives an extent back; it joins the free neighbours it touches.
    void Release(uint64_t Start, uint64_t Length);

    // Where the space that runs on without end begins.
    uint64_t End() const { return fEnd; }
    // Free bytes before End, in gaps.
    uint64_t GapBytes() const { return fGapBytes; }
    size_t GapCount() const { return fByStart.size(); }

private:
    void AddGap(uint64_t Start, uint64_t Length);
    void RemoveGap(std::map<uint64_t, uint64_t>::iterator It);
    // Takes Length bytes at Start from the gap It, which holds them.
    uint64_t TakeFrom(std::map<uint64_t, uint64_t>::iterator It, uint64_t Start, uint64_t Length);

    std::map<uint64_t, uint64_t> fByStart;           // start -> length
    std::set<std::pair<uint64_t, uint64_t>> fBySize; // (length, start)
    uint64_t fEnd = 0;
    uint64_t fGapBytes = 0;
};

} // namespace vesk
