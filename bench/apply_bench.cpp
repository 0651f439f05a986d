// Patch application figures:
//  1. applying a version 0x30 patch archive of 5,000 entries (about 200 MiB)
//     into a 1 GiB GRF archive, against copying the patch's bytes once into
//     the archive file and writing a table of the same entries;
//  2. peak resident memory while applying a patch with one 500 MiB entry,
//     into a GRF archive and into the game folder, against the entry's
//     stored size plus 64 MiB.
// usage: apply_bench [--dir DIR] [--quick] [--reuse] [--rounds N]
//   --quick: a tenth of the sizes; --reuse: keep the archives of an earlier
//   run in DIR instead of making them again.
#include "BenchResult.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "platform/ZlibUtil.h"
#include "storage/StorageGRF.h"
#include "storage/StorageManager.h"
#include "storage/VeskWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vesk;

namespace {

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string RandomPool(size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

void WriteBlob(const std::string& path, std::string_view data) {
    TFileStream f(path, fmCreate);
    f.WriteBuffer(data.data(), data.size());
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The baseline: the patch's bytes appended to the archive once, then a
// compressed table of every entry, then one flush to the disk.
double CopyBaseline(const std::string& grf, const std::string& patch,
                    const std::vector<std::string>& names) {
    const double t0 = Now();
    TFileStream out(grf, fmOpenReadWrite);
    TFileStream in(patch, fmOpenRead);
    out.Seek(0, soEnd);
    std::vector<char> buf(1 << 20);
    for (;;) {
        size_t n = in.Read(buf.data(), buf.size());
        if (!n) break;
        out.WriteBuffer(buf.data(), n);
    }
    std::string table;
    for (const auto& n : names) {
        table += n;
        table += '\0';
        table.append(17, '\x01');
    }
    std::string z = DeflateBuffer(table, 6);
    out.WriteBuffer(z.data(), z.size());
    out.Flush();
    return Now() - t0;
}

// Runs Fn in a child process and returns the child's peak resident size in
// bytes (-1 on failure).
template <class F> long PeakRss(F Fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(Fn() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    struct rusage ru {};
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_maxrss * 1024L;
}

} // namespace

int main(int argc, char** argv) {
    std::string dir = "/tmp/vesk-apply-bench";
    int scale = 1;
    bool reuse = false;
    int rounds = 12;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--quick")
            scale = 10;
        else if (a == "--reuse")
            reuse = true;
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: apply_bench [--dir DIR] [--quick] [--reuse] [--rounds N]\n");
            return 2;
        }
    }
    ForceDirectories(dir);
    const size_t MiB = 1 << 20;

    // ---------------------------------------------------------------- 1
    const int baseEntries = 256 / scale, patchEntries = 5000 / scale;
    const size_t baseEntrySize = 4 * MiB, patchEntrySize = 40 * 1024;
    std::printf("setup: %d x 4 MiB GRF base, %d x 40 KiB patch entries\n", baseEntries,
                patchEntries);
    // Some patch entries replace entries of the base, the rest are new.
    auto patchName = [&](int i) {
        return i % 100 == 0 && i / 100 < baseEntries
                   ? "data\\base\\" + std::to_string(i / 100) + ".bin"
                   : "data\\patch\\" + std::to_string(i) + ".bin";
    };
    std::vector<std::string> names;
    for (int i = 0; i < baseEntries; ++i)
        names.push_back("data\\base\\" + std::to_string(i) + ".bin");
    for (int i = 0; i < patchEntries; ++i)
        if (patchName(i).find("patch") != std::string::npos) names.push_back(patchName(i));

    if (!reuse || !FileExists(dir + "/base.grf") || !FileExists(dir + "/patch.vsk")) {
        std::string pool = RandomPool(64 * MiB, 1);
        // Stored blocks: building the base costs no compression time.
        std::string stored = DeflateBuffer(std::string_view(pool).substr(0, baseEntrySize), 0);
        TStorageGRF g;
        DeleteFile(dir + "/base.grf");
        if (!g.Open(dir + "/base.grf")) return 1;
        for (int i = 0; i < baseEntries; ++i) {
            TReadOnlyMemStream d(stored.data(), stored.size());
            g.AddRaw(names[size_t(i)], d, uint32_t(baseEntrySize));
        }
        if (!g.Save()) return 1;

        const std::string src = dir + "/patch-src";
        vesk::ForceDirectories(src);
        std::vector<TTreeFile> files;
        for (int i = 0; i < patchEntries; ++i) {
            const std::string p = src + "/" + std::to_string(i);
            WriteBlob(p,
                      std::string_view(pool).substr(
                          (size_t(i) * 7919 * 8) % (pool.size() - patchEntrySize), patchEntrySize));
            files.push_back({patchName(i), p});
        }
        TVeskWriteOptions o;
        o.Level = 1;
        WriteVeskArchive(dir + "/patch.vsk", o, files, {});
    }
    std::printf("patch archive: %.1f MiB, GRF archive: %.1f MiB\n",
                double(FileSizeOf(dir + "/patch.vsk")) / MiB,
                double(FileSizeOf(dir + "/base.grf")) / MiB);

    // A fresh copy of the base for every run, on the disk before the clock
    // starts, so neither side pays for flushing the copy.
    // The last round's copy goes first: the memory it frees is handed back
    // while the new copy is made, not while the clock runs.
    auto freshCopy = [&] {
        DeleteFile(dir + "/work.grf");
        CopyFileReplace(dir + "/base.grf", dir + "/work.grf");
        TFileStream f(dir + "/work.grf", fmOpenReadWrite);
        f.Flush();
    };
    // Rounds (twelve by default), each running both sides on a fresh copy,
    // the side that goes first changing every round: on a shared machine with
    // a virtual disk single runs of either side vary by a factor of several.
    std::vector<double> applyT, copyT;
    auto applyOnce = [&] {
        freshCopy();
        TStorageManager m;
        m.SetGameDir(dir);
        m.SetDefaultGRF("work.grf");
        const double t0 = Now();
        if (!m.PatchFile(dir + "/patch.vsk")) {
            std::fprintf(stderr, "apply failed: %s\n",
                         PatchErrorText(m.LastError(), m.ErrorFile()).c_str());
            return false;
        }
        applyT.push_back(Now() - t0);
        return true;
    };
    auto copyOnce = [&] {
        freshCopy();
        copyT.push_back(CopyBaseline(dir + "/work.grf", dir + "/patch.vsk", names));
    };
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            if (!applyOnce()) return 1;
            copyOnce();
        } else {
            copyOnce();
            if (!applyOnce()) return 1;
        }
    }
    const double ta = Median(applyT), tc = Median(copyT);
    const double ba = *std::min_element(applyT.begin(), applyT.end());
    const double bc = *std::min_element(copyT.begin(), copyT.end());
    std::printf("apply 0x30 patch into GRF: %.3f s median, %.3f s best (%d rounds)\n", ta, ba,
                rounds);
    std::printf("copy patch bytes + table:  %.3f s median, %.3f s best (%d rounds)\n", tc, bc,
                rounds);
    std::printf("ratio: %.2f of medians, %.2f of bests (target <= 1.30)\n", ta / tc, ba / bc);
    bench::Result("apply a patch of 5,000 entries (" +
                      bench::Fixed(double(FileSizeOf(dir + "/patch.vsk")) / MiB, 0) +
                      " MiB) into a 1 GiB GRF",
                  bench::Spread(applyT, 3, "s"),
                  "copy its bytes + write the table " + bench::Spread(copyT, 3, "s"),
                  bench::RatioText(applyT, copyT), "<= 1.30",
                  bench::MedianRatio(applyT, copyT) <= 1.3);
    DeleteFile(dir + "/work.grf");

    // ---------------------------------------------------------------- 2
    const size_t bigSize = 500 * MiB / size_t(scale);
    {
        // Half-entropy content: it compresses to about half, so the stored
        // entry is large and inflating it into memory would show.
        TFileStream f(dir + "/big.bin", fmCreate);
        std::mt19937_64 rng(5);
        std::string chunk(MiB, '\0');
        for (size_t done = 0; done < bigSize; done += chunk.size()) {
            for (auto& c : chunk)
                c = char('a' + (rng() & 15));
            f.WriteBuffer(chunk.data(), chunk.size());
        }
    }
    std::vector<TTreeFile> big = {{"data\\big.bin", dir + "/big.bin"}};
    TVeskWriteOptions o;
    o.Level = 1;
    WriteVeskArchive(dir + "/big-grf.vsk", o, big, {});
    o.TargetType = dtFile;
    WriteVeskArchive(dir + "/big-files.vsk", o, big, {});
    const long stored = FileSizeOf(dir + "/big-grf.vsk");
    const long budget = stored + long(64 * MiB);
    DeleteFile(dir + "/big.grf");
    for (const char* which : {"big-grf.vsk", "big-files.vsk"}) {
        const long peak = PeakRss([&] {
            TStorageManager m;
            m.SetGameDir(dir);
            m.SetDefaultGRF("big.grf");
            return m.PatchFile(dir + "/" + which);
        });
        std::printf("%s: entry %.0f MiB, stored %.1f MiB, peak RSS %.1f MiB, budget %.1f MiB: %s\n",
                    which, double(bigSize) / MiB, double(stored) / MiB, double(peak) / MiB,
                    double(budget) / MiB, peak > 0 && peak < budget ? "ok" : "OVER");
        bench::Result(
            std::string("apply one ") + bench::Fixed(double(bigSize) / MiB, 0) + " MiB entry " +
                (std::string(which) == "big-grf.vsk" ? "into a GRF" : "into the game folder") +
                ": peak memory",
            bench::Fixed(double(peak) / MiB, 1) + " MiB",
            "stored entry " + bench::Fixed(double(stored) / MiB, 1) + " MiB", "-",
            "< stored + 64 MiB", peak > 0 && peak < budget);
    }
    if (FileSizeOf(dir + "/data/big.bin") != long(bigSize)) {
        std::fprintf(stderr, "the game-folder entry has the wrong size\n");
        return 1;
    }
    return 0;
}
