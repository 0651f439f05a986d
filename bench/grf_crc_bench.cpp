// FileCRC32 over a 1 GiB file against zlib's crc32 over the same bytes in
// memory. The file is generated under /tmp and read warm from the page cache,
// so the figure is the cost of the reading loop, not of the disk. FileCRC32
// takes two processors where it has them; the floor is zlib's one pass.
#include "BenchResult.h"
#include "storage/Crc32.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int main() {
    const size_t size = size_t{1} << 30;
    const char* path = "/tmp/vesk_bench_crc_1g.bin";
    std::vector<unsigned char> data(size);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t v = rng();
        std::copy_n(reinterpret_cast<const unsigned char*>(&v), 8, data.data() + i);
    }
    FILE* f = std::fopen(path, "wb");
    if (!f || std::fwrite(data.data(), 1, size, f) != size) return 1;
    std::fclose(f);

    std::vector<double> mem, file;
    uint32_t a = 0, b = 0;
    vesk::FileCRC32(path); // warm the page cache
    vesk::bench::AlternateRounds(
        9,
        [&] {
            const double t0 = Now();
            a = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(size)));
            mem.push_back(Now() - t0);
        },
        [&] {
            const double t0 = Now();
            b = vesk::FileCRC32(path);
            file.push_back(Now() - t0);
        });
    std::remove(path);
    if (a != b) {
        std::printf("mismatch: %08x %08x\n", a, b);
        return 1;
    }
    std::vector<double> fileRate, memRate;
    for (size_t i = 0; i < mem.size(); ++i) {
        fileRate.push_back(1024 / file[i]);
        memRate.push_back(1024 / mem[i]);
    }
    vesk::bench::Result(
        "CRC-32 of a 1 GiB file (page cache)", vesk::bench::Spread(fileRate, 0, "MiB/s"),
        "zlib crc32 in memory " + vesk::bench::Spread(memRate, 0, "MiB/s"),
        vesk::bench::RatioText(mem, file), ">= 0.90", vesk::bench::MedianRatio(mem, file) >= 0.9);
    std::sort(mem.begin(), mem.end());
    std::sort(file.begin(), file.end());
    const double m = mem[mem.size() / 2], fl = file[file.size() / 2];
    std::printf("crc32 in memory: %.0f MiB/s, FileCRC32: %.0f MiB/s (medians of %zu)\n", 1024 / m,
                1024 / fl, mem.size());
    std::printf("FileCRC32 speed / in-memory speed: %.2f (target >= 0.90)\n", m / fl);
    return 0;
}
