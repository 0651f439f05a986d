// Downloads one address into a file with the patcher's client for its scheme
// and prints the throughput and the process's peak resident memory.
//
//   download_bench URL OUTFILE [ROUNDS]
//
// The progress handler does what the patch module does on every read (a
// clock check and a comparison), so callback costs are part of the figure.
#include "patch/NetworkComponent.h"
#include "platform/Streams.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: download_bench URL OUTFILE [ROUNDS]\n");
        return 2;
    }
    const std::string url = argv[1], out = argv[2];
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    const auto mode = vesk::NetworkModeOf(url);
    if (!mode) {
        std::fprintf(stderr, "download_bench: unsupported address %s\n", url.c_str());
        return 2;
    }
    auto client = vesk::NewNetworkComponent(*mode);
    int64_t total = 0, last = 0;
    uint64_t events = 0;
    auto lastTick = std::chrono::steady_clock::now();
    client->SetOnWorkBegin([&](vesk::TNetworkComponent*, int64_t n) { total = n; });
    client->SetOnWork([&](vesk::TNetworkComponent*, int64_t n) {
        ++events;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastTick < std::chrono::milliseconds(20) && n < total - 10) return;
        lastTick = now;
        last = n;
    });

    double best = 0;
    int64_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        vesk::TFileStream file(out, vesk::fmCreate);
        const auto t0 = std::chrono::steady_clock::now();
        if (!client->Get(url, file)) {
            std::fprintf(stderr, "download_bench: transfer failed (code %d)\n",
                         client->LastErrorCode());
            return 1;
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes = file.Size();
        const double mibs = static_cast<double>(bytes) / (1024.0 * 1024.0) / secs;
        std::printf("round %d: %lld bytes in %.3f s = %.1f MiB/s\n", r + 1,
                    static_cast<long long>(bytes), secs, mibs);
        best = std::max(best, mibs);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("best_mib_s=%.1f peak_rss_kib=%ld bytes=%lld progress_events=%llu last=%lld\n",
                best, ru.ru_maxrss, static_cast<long long>(bytes),
                static_cast<unsigned long long>(events), static_cast<long long>(last));
    return 0;
}
