// Many small files: `vesk-tool grf extract` of a GRF archive of 50,000 small
// entries, and `vesk-tool apply` of a patch archive of as many entries into
// an empty game folder, side by side with `tar -x` creating the same files
// on the same file system in the same run. Each round runs the three as
// separate processes, in an order that rotates from round to round, and
// the ratio to tar is taken within the round.
//
//   smallfiles_bench [--dir DIR] [--files N] [--rounds R] [--keep]
//
// DIR defaults to /dev/shm (tmpfs), so that the figures show the processor's
// and the system's share, not the disk's; give a folder on a disk to see
// that too. Target: both within 1.2 times tar.
#include "BenchResult.h"
#include "platform/Paths.h"
#include "storage/StorageGRF.h"
#include "storage/VeskWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr double kTarget = 1.2;

std::string ToolPath() {
    // The bench lives in BUILD/bench, the tool in BUILD/tools.
    const std::string here = vesk::ExtractFileDir(vesk::ExePath());
    return here + "/../tools/vesk-tool";
}

// Runs argv and waits; seconds taken, or a negative value on failure.
double Timed(const std::vector<std::string>& Argv) {
    std::vector<char*> av;
    for (const auto& a : Argv)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // What the programs print is no part of the measurement.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        ::execv(av[0], av.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// Text-like content: compresses about as well as the scripts, tables and
// small sprites of a game.
std::string Content(size_t Size, uint32_t Seed) {
    static const char* const words[] = {
        "sprite ",  "texture ", "effect ", "0x1F ",  "map ", "{ x = 12, y = 40 }\n",
        "monster ", "item_db ", "\x89PNG", "damage "};
    std::string s;
    s.reserve(Size + 32);
    while (s.size() < Size) {
        Seed = Seed * 1103515245u + 12345u;
        s += words[(Seed >> 16) % 10];
        if ((Seed >> 8) % 7 == 0) s += char('a' + (Seed >> 4) % 26);
    }
    s.resize(Size);
    return s;
}

struct Stats {
    double median, lo, hi;
};
Stats Of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

bool SameTree(const std::string& A, const std::string& B, size_t Files) {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(A)) {
        if (!e.is_regular_file()) continue;
        ++n;
        const fs::path other = fs::path(B) / fs::relative(e.path(), A);
        if (!fs::exists(other) || fs::file_size(other) != e.file_size()) return false;
    }
    return n == Files;
}

} // namespace

int main(int argc, char** argv) {
    std::string base = "/dev/shm";
    size_t files = 50000;
    int rounds = 7;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            base = argv[++i];
        else if (a == "--files" && i + 1 < argc)
            files = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--keep")
            keep = true;
        else {
            std::fprintf(stderr,
                         "usage: smallfiles_bench [--dir DIR] [--files N] [--rounds R] [--keep]\n");
            return 2;
        }
    }
    const std::string tool = ToolPath();
    if (::access(tool.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "smallfiles_bench: %s not built\n", tool.c_str());
        return 1;
    }
    std::string tmpl = base + "/vesk-smallfiles-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("smallfiles_bench: mkdtemp");
        return 1;
    }
    const std::string work = tmpl;
    struct statfs fsinfo {};
    ::statfs(work.c_str(), &fsinfo);
    const bool tmpfs = fsinfo.f_type == 0x01021994;

    // The same files three ways: a folder tree (and a tar of it), a GRF
    // archive, a patch archive for the game folder.
    const std::string src = work + "/src";
    uint64_t bytes = 0;
    {
        vesk::TStorageGRF grf;
        if (!grf.Open(work + "/files.grf")) {
            std::fprintf(stderr, "smallfiles_bench: cannot create the GRF archive\n");
            return 1;
        }
        for (size_t i = 0; i < files; ++i) {
            char dir[32], name[64];
            std::snprintf(dir, sizeof dir, "d%03zu", i / 100);
            std::snprintf(name, sizeof name, "f%05zu.txt", i);
            const std::string content = Content(64 + (i * 7919) % 1985, uint32_t(i));
            bytes += content.size();
            fs::create_directories(src + "/data/" + dir);
            std::ofstream(src + "/data/" + dir + "/" + name, std::ios::binary) << content;
            vesk::TReadOnlyMemStream data(content.data(), content.size());
            grf.Add(std::string("data\\") + dir + "\\" + name, data);
        }
        if (!grf.Save()) return 1;
    }
    vesk::TVeskWriteOptions o;
    o.Version = 0x30;
    o.TargetType = vesk::dtFile;
    vesk::WriteVeskArchive(work + "/files.vsk", o, vesk::CollectTreeFiles(src), {});
    if (Timed({"/bin/tar", "-cf", work + "/files.tar", "-C", src, "."}) < 0) return 1;

    struct Path {
        const char* name;
        std::vector<std::string> args; // the output folder is appended
    };
    const std::vector<Path> paths = {
        {"tar -x", {"/bin/tar", "-xf", work + "/files.tar", "-C"}},
        {"vesk-tool grf extract", {tool, "grf", "extract", work + "/files.grf", "-C"}},
        {"vesk-tool apply", {tool, "apply", work + "/files.vsk", "--game-dir"}},
    };
    std::vector<std::vector<double>> secs(paths.size()), ratios(paths.size());
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> t(paths.size());
        for (size_t k = 0; k < paths.size(); ++k) {
            const size_t p = (k + size_t(r)) % paths.size();
            const std::string out = work + "/out" + std::to_string(p);
            fs::remove_all(out);
            fs::create_directories(out);
            // The system frees a removed tree's inodes and pages after the
            // removal returns; let that end before the clock starts, or it
            // is charged to whichever path runs next.
            ::usleep(300 * 1000);
            auto args = paths[p].args;
            args.push_back(out);
            t[p] = Timed(args);
            if (t[p] < 0) {
                std::fprintf(stderr, "smallfiles_bench: %s failed\n", paths[p].name);
                return 1;
            }
        }
        if (r == 0)
            for (size_t p = 0; p < paths.size(); ++p)
                if (!SameTree(src, work + "/out" + std::to_string(p), files)) {
                    std::fprintf(stderr, "smallfiles_bench: %s made other files\n", paths[p].name);
                    return 1;
                }
        for (size_t p = 0; p < paths.size(); ++p) {
            secs[p].push_back(t[p]);
            ratios[p].push_back(t[p] / t[0]);
        }
    }
    if (keep)
        std::printf("kept %s\n", work.c_str()); // for profiling the three by hand
    else
        fs::remove_all(work);

    std::printf("many small files: %zu files, %.1f MiB, %d rounds, on %s (%s)\n", files,
                double(bytes) / 1048576.0, rounds, base.c_str(), tmpfs ? "tmpfs" : "not tmpfs");
    std::printf("%-22s %-20s %-22s %-8s %s\n", "path", "seconds: median (range)",
                "ratio to tar: median (range)", "target", "holds");
    bool all = true;
    for (size_t p = 0; p < paths.size(); ++p) {
        const Stats s = Of(secs[p]), q = Of(ratios[p]);
        char time[64], ratio[64];
        std::snprintf(time, sizeof time, "%.3f (%.3f-%.3f)", s.median, s.lo, s.hi);
        if (p == 0) {
            std::printf("%-22s %-20s %-22s %-8s %s\n", paths[p].name, time, "-", "-", "-");
            continue;
        }
        std::snprintf(ratio, sizeof ratio, "%.2f (%.2f-%.2f)", q.median, q.lo, q.hi);
        const bool holds = q.median <= kTarget;
        all = all && holds;
        std::printf("%-22s %-20s %-22s <= %.1f   %s\n", paths[p].name, time, ratio, kTarget,
                    holds ? "yes" : "no");
        vesk::bench::Result(std::string(paths[p].name) + " of " + std::to_string(files) +
                                " small files" + (tmpfs ? " (tmpfs)" : " (disk)"),
                            vesk::bench::Spread(secs[p], 3, "s"),
                            "tar -x " + vesk::bench::Spread(secs[0], 3, "s"),
                            vesk::bench::Spread(ratios[p], 2, "x"), "median <= 1.2", holds);
    }
    return all ? 0 : 3;
}
