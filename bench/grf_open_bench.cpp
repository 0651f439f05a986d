// Opening a compressed-layout archive of 200,000 entries, against reading and
// inflating its table alone in the same run; and the peak resident memory of
// a process that opens it. The archive is generated under /tmp.
#include "BenchResult.h"
#include "storage/StorageGRF.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace vesk;

namespace {

constexpr int kEntries = 200000;
const char* kPath = "/tmp/vesk_bench_200k.grf";

void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
}

// Names shaped like a game client's: Korean folder names in the 8-bit code
// page, numbered files.
void MakeArchive() {
    static const char* dirs[] = {
        "data\\texture\\\xC0\xAF\xC0\xFA\xC0\xCE\xC5\xCD\xC6\xE4\xC0\xCC\xBD\xBA\\item\\",
        "data\\sprite\\\xB8\xF3\xBD\xBA\xC5\xCD\\",
        "data\\model\\\xB3\xBB\xBA\xCE\xBC\xD2\xC7\xB0\\", "data\\wav\\effect\\", "data\\"};
    static const char* exts[] = {".bmp", ".spr", ".act", ".rsm", ".wav", ".gat"};
    std::string body, table;
    const std::string z = [] {
        std::string c(32, '\0');
        uLongf n = static_cast<uLongf>(c.size());
        const char plain[] = "tiny entry content";
        compress(reinterpret_cast<Bytef*>(c.data()), &n, reinterpret_cast<const Bytef*>(plain),
                 sizeof plain);
        c.resize(n);
        return c;
    }();
    const uint32_t aligned = static_cast<uint32_t>((z.size() + 7) / 8 * 8);
    for (int i = 0; i < kEntries; ++i) {
        std::string name = dirs[i % 5];
        name += "obj_" + std::to_string(i * 7919 % 1000003) + exts[i % 6];
        table += name;
        table.push_back('\0');
        Put32(table, static_cast<uint32_t>(z.size()));
        Put32(table, aligned);
        Put32(table, 19);
        table.push_back(1);
        Put32(table, static_cast<uint32_t>(body.size()));
        body += z;
        body.append(aligned - z.size(), '\0');
    }
    std::string packed(compressBound(static_cast<uLong>(table.size())), '\0');
    uLongf n = static_cast<uLongf>(packed.size());
    compress2(reinterpret_cast<Bytef*>(packed.data()), &n,
              reinterpret_cast<const Bytef*>(table.data()), static_cast<uLong>(table.size()),
              Z_DEFAULT_COMPRESSION);
    packed.resize(n);
    std::string file = "Master of Magic";
    file.append(15, '\0');
    Put32(file, static_cast<uint32_t>(body.size()));
    Put32(file, 0);
    Put32(file, kEntries + 7);
    Put32(file, 0x200);
    file += body;
    Put32(file, static_cast<uint32_t>(packed.size()));
    Put32(file, static_cast<uint32_t>(table.size()));
    file += packed;
    std::ofstream(kPath, std::ios::binary)
        .write(file.data(), static_cast<std::streamsize>(file.size()));
    std::printf("archive: %d entries, table %zu bytes inflated, %zu compressed, file %zu bytes\n",
                kEntries, table.size(), packed.size(), file.size());
}

// Elapsed time: the open inflates its table on a second thread while it
// files the entries, so the time a caller waits is what counts. Processor
// time of the whole process is reported beside it.
double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double Cpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double gCpu = 0; // processor time of the last measurement

// Reading and inflating the table alone: the floor any open must pay.
double ReadAndInflate() {
    const double c0 = Cpu();
    const double t0 = Now();
    FILE* f = std::fopen(kPath, "rb");
    unsigned char h[46];
    if (std::fread(h, 1, 46, f) != 46) std::abort();
    uint32_t off;
    std::memcpy(&off, h + 30, 4);
    std::fseek(f, off + 46, SEEK_SET);
    uint32_t sizes[2];
    if (std::fread(sizes, 4, 2, f) != 2) std::abort();
    std::vector<unsigned char> packed(sizes[0]), table(sizes[1]);
    if (std::fread(packed.data(), 1, sizes[0], f) != sizes[0]) std::abort();
    std::fclose(f);
    uLongf n = sizes[1];
    if (uncompress(table.data(), &n, packed.data(), sizes[0]) != Z_OK || n != sizes[1])
        std::abort();
    const double t = Now() - t0;
    gCpu = Cpu() - c0;
    return t;
}

double OpenArchive() {
    const double c0 = Cpu();
    const double t0 = Now();
    TStorageGRF grf;
    if (!grf.Open(kPath) || grf.FileCount() != kEntries) std::abort();
    const double t = Now() - t0;
    gCpu = Cpu() - c0;
    return t;
}

long PeakRssKb() {
    std::ifstream s("/proc/self/status");
    std::string line;
    while (std::getline(s, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--memory-child") == 0) {
        const long before = PeakRssKb();
        TStorageGRF grf;
        if (!grf.Open(kPath)) return 1;
        std::printf("memory: peak resident %.1f MiB while opening (%.1f MiB before)\n",
                    PeakRssKb() / 1024.0, before / 1024.0);
        return 0;
    }
    MakeArchive();
    std::vector<double> base, open, baseCpu, openCpu;
    // Many short rounds: a round takes some 15 ms, and single rounds on a
    // shared virtual machine vary by a factor of two.
    bench::AlternateRounds(
        21,
        [&] {
            base.push_back(ReadAndInflate());
            baseCpu.push_back(gCpu);
        },
        [&] {
            open.push_back(OpenArchive());
            openCpu.push_back(gCpu);
        });
    bench::Result("open a GRF of 200,000 entries", bench::Spread(open, 3, "s"),
                  "read + inflate its table " + bench::Spread(base, 3, "s"),
                  bench::RatioText(open, base), "<= 1.50", bench::MedianRatio(open, base) <= 1.5);
    for (auto* v : {&base, &open, &baseCpu, &openCpu})
        std::sort(v->begin(), v->end());
    const size_t mid = base.size() / 2;
    const double b = base[mid], o = open[mid];
    std::printf("read+inflate table: %.1f ms (median of %zu; processor %.1f ms)\n", b * 1e3,
                base.size(), baseCpu[mid] * 1e3);
    std::printf("open archive:       %.1f ms (median of %zu; processor %.1f ms)\n", o * 1e3,
                open.size(), openCpu[mid] * 1e3);
    std::printf("ratio open / read+inflate: %.2f (target <= 1.50)\n", o / b);
    std::fflush(stdout);
    // A fresh process, so the figure is that of one open alone.
    const pid_t child = fork();
    if (child == 0) {
        execl("/proc/self/exe", argv[0], "--memory-child", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!getenv("VESK_BENCH_KEEP")) std::remove(kPath);
    return 0;
}
