// Lookup cost in a large configuration container: load once, then Get
// entries by name. Prints timings and the number of names compared.
#include "BenchResult.h"
#include "config/ConfWriter.h"
#include "config/LibConfigStream.h"

#include <chrono>
#include <cstdio>
#include <string>

using namespace vesk;
using Clock = std::chrono::steady_clock;

// Milliseconds from a to b as a fraction, so loads and lookups shorter than a millisecond still
// show.
static double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

int main(int argc, char** argv) {
    // The first argument sets the entry count, 10,000 without one; std::stoi throws on text that
    // is not a number.
    int entries = argc > 1 ? std::stoi(argv[1]) : 10000;
    TConfWriter w;
    // Every name is written with forward slashes and carries the same 64-byte payload, so the
    // container grows only with the names.
    for (int i = 0; i < entries; ++i)
        w.AddData("images/skin/part" + std::to_string(i) + ".png", std::string(64, 'p'));
    TMemoryStream s;
    // Only SaveToStream is timed between t0 and t1; the load and its error check fall between t1
    // and t2.
    auto t0 = Clock::now();
    w.SaveToStream(s);
    auto t1 = Clock::now();
    TConfStream c;
    if (!c.Load(s)) {
        std::fprintf(stderr, "load failed: %s\n", c.LastError().c_str());
        return 1;
    }
    auto t2 = Clock::now();
    // Each get picks entry (i * 7919) mod entries. With 10,000 entries, i = 1 gives 7919 and i = 2
    // gives 5838, so consecutive gets jump around the index. The largest product, 99,999 * 7919,
    // stays within int.
    const int gets = 100000;
    for (int i = 0; i < gets; ++i) {
        // A fresh stream for each get, so its setup counts in the per-get time and no payloads
        // pile up.
        TMemoryStream out;
        // Lookup names use backslashes where AddData was given forward slashes.
        c.Get("images\\skin\\part" + std::to_string((i * 7919) % entries) + ".png", out);
    }
    auto t3 = Clock::now();
    std::printf("entries                 %d\n", entries);
    std::printf("container size          %lld bytes\n", static_cast<long long>(s.Size()));
    std::printf("pack                    %.1f ms\n", Ms(t0, t1));
    std::printf("load (index inflations %llu) %.2f ms\n",
                static_cast<unsigned long long>(c.IndexInflations()), Ms(t1, t2));
    std::printf("get                     %.2f us each (%d gets)\n", Ms(t2, t3) * 1000.0 / gets,
                gets);
    std::printf("names compared per get  %.3f\n", static_cast<double>(c.NameCompares()) / gets);
    vesk::bench::Report(
        "configuration container: get an entry by name among " + std::to_string(entries),
        vesk::bench::Fixed(Ms(t2, t3) * 1000.0 / gets, 2) + " us", "-",
        vesk::bench::Fixed(static_cast<double>(c.NameCompares()) / gets, 3) + " names compared");
    return 0;
}
