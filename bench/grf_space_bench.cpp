// The same 20 MiB patch applied 50 times to a GRF archive: the archive size
// after each application against the bound of the first application plus two
// patches' worth of space (old copies are reused once a save has freed them),
// the time of each application, and a repack at the end.
// usage: grf_space_bench [--dir DIR] [--rounds N]
#include "BenchResult.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "storage/StorageGRF.h"
#include "storage/StorageManager.h"
#include "storage/VeskWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace vesk;

namespace {

// Only the difference of two readings means anything, since the steady clock's epoch is
// unspecified.
double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Incompressible bytes: stored sizes equal the content's.
std::string Noise(size_t Len, uint64_t Seed) {
    std::mt19937_64 rng(Seed);
    std::string s(Len, '\0');
    // Fills whole 8-byte words from a generator seeded with Seed, so equal seeds give equal bytes;
    // the last Len % 8 bytes stay zero (Len 20 fills bytes 0 to 15, leaves 16 to 19).
    for (size_t i = 0; i + 8 <= Len; i += 8) {
        const uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    std::string dir = "/tmp/vesk-space-bench";
    int rounds = 50;
    // A flag missing its value, or any other argument, prints the usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(2, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: grf_space_bench [--dir DIR] [--rounds N]\n");
            return 2;
        }
    }
    const size_t MiB = 1u << 20;
    ForceDirectories(dir + "/src");
    const std::string grf = dir + "/game.grf";
    // Removes an archive left by an earlier run, so each run starts from a freshly built base.
    DeleteFile(grf);
    {
        // 64 MiB of base entries, 256 KiB to 1.75 MiB each.
        TStorageGRF g;
        if (!g.Open(grf)) return 1;
        for (int i = 0; i < 64; ++i) {
            // The size in KiB cycles through seven steps: i = 0 gives 256 KiB, i = 6 gives 1792
            // KiB, i = 7 is back to 256 KiB.
            TMemoryStream m(Noise((256 + (i % 7) * 256) * 1024, static_cast<uint64_t>(i)));
            if (!g.Add("data\\base\\" + std::to_string(i) + ".bin", m)) return 1;
        }
        if (!g.Save()) return 1;
    }
    // The patch: 20 MiB in entries of 16 KiB to 1 MiB, a third replacing
    // base entries (longer and shorter than they were), the rest new.
    std::vector<TTreeFile> files;
    size_t total = 0;
    std::mt19937 rng(7);
    // The loop stops once the total reaches 20 MiB, so the last entry may carry it past that.
    for (int i = 0; total < 20 * MiB; ++i) {
        // From 16 KiB up to 16 + 1007 = 1023 KiB.
        const size_t len = 16 * 1024 + rng() % (1008 * 1024);
        const std::string path = dir + "/src/" + std::to_string(i);
        const std::string content = Noise(len, 1000u + static_cast<uint64_t>(i));
        TFileStream f(path, fmCreate);
        f.WriteBuffer(content.data(), content.size());
        // Indices divisible by 3 replace base entry i % 64 (i = 3 gives 3.bin, i = 66 gives
        // 2.bin), so one patch can name the same base entry twice.
        files.push_back({i % 3 == 0 ? "data\\base\\" + std::to_string(i % 64) + ".bin"
                                    : "data\\patch\\" + std::to_string(i) + ".bin",
                         path});
        total += len;
    }
    TVeskWriteOptions o;
    o.Level = 1;
    WriteVeskArchive(dir + "/patch.vsk", o, files, {});
    // The patch's size on disk is the unit the growth bound is measured in.
    const int64_t patch = FileSizeOf(dir + "/patch.vsk");
    std::printf("base archive %.1f MiB, patch %.1f MiB in %zu entries\n",
                double(FileSizeOf(grf)) / MiB, double(patch) / MiB, files.size());

    TStorageManager m;
    m.SetGameDir(dir);
    m.SetDefaultGRF("game.grf");
    std::vector<double> times;
    int64_t first = 0, largest = 0, last = 0;
    for (int r = 1; r <= rounds; ++r) {
        const double t0 = Now();
        // Each round applies the same patch file to the same archive, so replaced entries keep
        // being rewritten.
        if (!m.PatchFile(dir + "/patch.vsk")) {
            std::fprintf(stderr, "apply failed: %s\n",
                         PatchErrorText(m.LastError(), m.ErrorFile()).c_str());
            return 1;
        }
        times.push_back(Now() - t0);
        last = FileSizeOf(grf);
        // The size after the first application is the baseline; the later rounds are held against
        // it.
        if (r == 1) first = last;
        largest = std::max(largest, last);
    }
    // For example, a first size of 90 MiB and a 20 MiB patch give a bound of 130 MiB.
    const int64_t bound = first + 2 * patch;
    bench::Result("one 20 MiB patch applied " + std::to_string(rounds) + " times: archive size",
                  "largest " + bench::Fixed(double(largest) / MiB, 1) + " MiB",
                  "after the first " + bench::Fixed(double(first) / MiB, 1) + " MiB",
                  "+" + bench::Fixed(double(largest - first) / double(patch), 2) + " patches",
                  "<= first + 2 patches", largest <= bound);
    std::sort(times.begin(), times.end());
    std::printf("after 1 application: %.1f MiB; largest over %d: %.1f MiB; after the last: %.1f "
                "MiB\n",
                double(first) / MiB, rounds, double(largest) / MiB, double(last) / MiB);
    std::printf("growth after the first: %.1f MiB (%.2f patches); bound first + 2 patches = %.1f "
                "MiB: %s\n",
                double(largest - first) / MiB, double(largest - first) / double(patch),
                double(bound) / MiB, largest <= bound ? "holds" : "EXCEEDED");
    std::printf("apply: %.3f s median, %.3f s to %.3f s\n", times[times.size() / 2], times.front(),
                times.back());
    {
        TStorageGRF g;
        if (!g.Open(grf)) return 1;
        // Dead bytes are the archive's size less the bytes its entries still use.
        std::printf("live %.1f MiB, dead %.1f MiB\n", double(g.LiveBytes()) / MiB,
                    double(static_cast<uint64_t>(g.ArchiveSize()) - g.LiveBytes()) / MiB);
        const double t0 = Now();
        // Repacks into the same path; the size printed afterwards is the archive's size after the
        // repack.
        if (!g.Repack(grf)) return 1;
        std::printf("repack: %.3f s, %.1f MiB after\n", Now() - t0, double(g.ArchiveSize()) / MiB);
    }
    // The exit status follows the size bound alone; apply times and the repack do not affect it.
    return largest <= bound ? 0 : 1;
}
