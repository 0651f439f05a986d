// Download-and-apply pipeline: 20 patches of 20 MiB from a loopback HTTP
// server. Measures, in one run, all downloads alone, all applications alone
// and the whole patching run of `vesk-tool run` (a real process, whose peak
// resident memory is read when it ends), then prints the figures and
// whether the targets hold.
//
// With --rate the server sends no faster than a patch server behind that
// uplink would, and the question is whether applying hides behind
// downloading: the whole run must end within TARGET (default 1.05) times the
// downloads alone, and the last application within 150 ms of the last
// download. Unthrottled, downloading and applying compete for the same
// processors: the ratio is taken to the larger of the two phases alone and
// held against the processor bound, the ratio the whole run would reach if
// the processor time both phases took (the server's included) were spread
// over all processors with none ever idle; the target there is 1.1 times
// that bound (or 1.1 where the bound is below 1). In every mode the peak
// memory stays under 64 MiB plus the largest entry.
//
// usage: pipeline_bench [--rate R] [--target X] [PATCHES [MIB]]
//        (defaults 20 and 20; R as the test server reads it: 30M, 512K)
//        VESK_BENCH_DIR=DIR: work under DIR instead of /tmp
//        VESK_BENCH_ROUNDS=N: rounds of the three measurements (default 3);
//        each round gives a ratio, the figures are the medians
#include "BenchResult.h"
#include "config/ConfWriter.h"
#include "patch/Database.h"
#include "patch/ModulePatch.h"
#include "patch/NetworkComponent.h"
#include "patch/PatchWorker.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "storage/StorageManager.h"
#include "storage/VeskWriter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

std::string SourceRoot() {
    std::string f = __FILE__; // .../bench/pipeline_bench.cpp
    return f.substr(0, f.rfind("/bench/"));
}

std::string ToolPath(const char* Argv0) {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, size_t(n)) : std::string(Argv0);
    std::string build = self.substr(0, self.rfind('/'));
    build = build.substr(0, build.rfind('/'));
    return build + "/tools/vesk-tool";
}

// Processor time (user + system) this process has used so far.
double ProcessCpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Processor time another process (all its threads) has used so far.
double ProcessCpuOf(pid_t Pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(Pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buf[1024] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // Fields after the command name, which ends at the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p || size_t(p - buf) >= n) return 0;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
        2)
        return 0;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double Seconds(Clock::time_point Start) {
    return std::chrono::duration<double>(Clock::now() - Start).count();
}

struct Server {
    pid_t pid = -1;
    int port = 0;
    Server(const std::string& Root, const std::string& Rate) {
        int out[2];
        if (::pipe(out) != 0) std::exit(1);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            const std::string script = SourceRoot() + "/tests/support/http_server.py";
            if (Rate.empty())
                ::execl("/usr/bin/python3", "python3", "-u", script.c_str(), "--root", Root.c_str(),
                        "--no-stdin", static_cast<char*>(nullptr));
            else
                ::execl("/usr/bin/python3", "python3", "-u", script.c_str(), "--root", Root.c_str(),
                        "--no-stdin", "--rate", Rate.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char buf[32] = {};
        const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
        ::close(out[0]);
        port = n > 0 ? std::atoi(buf) : 0;
        if (port == 0) {
            std::fprintf(stderr, "http server did not start\n");
            std::exit(1);
        }
    }
    ~Server() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    std::string Url(const std::string& Path) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + Path;
    }
};

double Median(const std::vector<double>& V) {
    return bench::MedianOf(V);
}

// Watches the game folder during the whole run and times, from the outside,
// each patch download (its file made, then closed after the transfer) and
// each application (from the later of the download's end and the previous
// application's end until the file is deleted). A run that holds the folder
// downloads into ".vesk-downloads/KEY.part" (made here beforehand, so that
// it can be watched from the start), closed once after its transfer; others
// into a temporary name beside the game, reserved (made and closed) first.
class TRunWatch {
public:
    explicit TRunWatch(const std::string& Dir) {
        fFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const std::string kept = Dir + "/.vesk-downloads";
        ::mkdir(kept.c_str(), 0755);
        if (fFd >= 0) {
            ::inotify_add_watch(fFd, Dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_DELETE);
            ::inotify_add_watch(fFd, kept.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_DELETE);
        }
        fThread = std::thread([this] { Run(); });
    }
    ~TRunWatch() { Stop(); }
    void Stop() {
        fStop.store(true);
        if (fThread.joinable()) fThread.join();
        if (fFd >= 0) ::close(fFd);
        fFd = -1;
    }
    // Seconds spent downloading (summed over the files: several at once
    // count each) and seconds during which a file was being applied, and
    // files seen.
    double Downloading() const { return fDownloading; }
    double Applying() const { return fApplying; }
    int Files() const { return fFiles; }
    // When the first download began, the last one ended and the last
    // application ended.
    Clock::time_point First() const { return fFirst; }
    Clock::time_point LastDownloaded() const { return fLastDownloaded; }
    Clock::time_point Last() const { return fLast; }

private:
    struct TFile {
        Clock::time_point Created;
        int Closes = 0;
        Clock::time_point Downloaded;
    };
    void Run() {
        alignas(inotify_event) char buf[16384];
        Clock::time_point lastApplied{};
        while (!fStop.load() && fFd >= 0) {
            pollfd p{fFd, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            const ssize_t n = ::read(fFd, buf, sizeof buf);
            const auto now = Clock::now();
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                const std::string name = e->len ? std::string(e->name) : std::string();
                const bool part = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
                if (!part && !IsPatchTempName(name)) continue;
                if (e->mask & IN_CREATE) {
                    if (fFirst == Clock::time_point{}) fFirst = now;
                    fOpen[name] = TFile{now, 0, {}};
                } else if ((e->mask & IN_CLOSE_WRITE) && fOpen.count(name)) {
                    // A temporary name's first close follows its
                    // reservation, the second ends the transfer.
                    TFile& f = fOpen[name];
                    if (++f.Closes == (part ? 1 : 2)) {
                        f.Downloaded = now;
                        fLastDownloaded = now;
                        fDownloading += std::chrono::duration<double>(now - f.Created).count();
                    }
                } else if ((e->mask & IN_DELETE) && fOpen.count(name)) {
                    const TFile& f = fOpen[name];
                    const auto start = std::max(f.Downloaded, lastApplied);
                    fApplying += std::chrono::duration<double>(now - start).count();
                    lastApplied = now;
                    fLast = now;
                    ++fFiles;
                    fOpen.erase(name);
                }
            }
        }
    }
    int fFd = -1;
    std::atomic<bool> fStop{false};
    std::map<std::string, TFile> fOpen;
    double fDownloading = 0, fApplying = 0;
    Clock::time_point fFirst{}, fLastDownloaded{}, fLast{};
    int fFiles = 0;
    std::thread fThread;
};

void RemoveTree(const std::string& Path) {
    const std::string cmd = "rm -rf '" + Path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", Path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    std::string rate;
    std::string connections; // the remote configuration's Connections (empty: unset)
    double target = 1.05;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rate" && i + 1 < argc)
            rate = argv[++i];
        else if (a == "--connections" && i + 1 < argc)
            connections = argv[++i];
        else if (a == "--target" && i + 1 < argc)
            target = std::atof(argv[++i]);
        else if (!a.empty() && a[0] != '-' && std::atoi(a.c_str()) > 0)
            counts.push_back(std::atoi(a.c_str()));
        else {
            std::fprintf(stderr, "usage: pipeline_bench [--rate R] [--target X] [PATCHES [MIB]]\n");
            return 2;
        }
    }
    const bool paced = !rate.empty();
    const int patches = counts.size() > 0 ? counts[0] : 20;
    const int mib = counts.size() > 1 ? counts[1] : 20;
    const size_t entry = size_t(mib) << 20;
    // VESK_BENCH_DIR picks the file system (for example a tmpfs, to see the
    // processor's share without the disk's).
    const char* base = std::getenv("VESK_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vesk-pipeline-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    const std::string site = root + "/site", files = site + "/files";
    ForceDirectories(files);

    // Patches: one entry of data that does not compress, stored at zlib
    // level 1, into the default GRF archive.
    std::printf("preparing %d patches of %d MiB...\n", patches, mib);
    {
        std::string data(entry, '\0');
        uint32_t seed = 1;
        for (char& c : data) {
            seed = seed * 1103515245u + 12345u;
            c = char(seed >> 24);
        }
        std::string list;
        for (int i = 1; i <= patches; ++i) {
            const std::string src = root + "/entry.bin";
            data[0] = char(i); // each entry differs
            {
                TFileStream f(src, fmCreate);
                f.WriteBuffer(data.data(), data.size());
            }
            TVeskWriteOptions o;
            o.Level = 1;
            const std::string name = "p" + std::to_string(i) + ".vsk";
            WriteVeskArchive(files + "/" + name, o,
                             {{"data\\big" + std::to_string(i) + ".bin", src}}, {});
            list += std::to_string(i) + " " + name + "\n";
        }
        DeleteFile(root + "/entry.bin");
        TFileStream l(site + "/patchlist.txt", fmCreate);
        l.WriteBuffer(list.data(), list.size());
    }
    Server http(site, rate);
    {
        const std::string remote =
            "[Main]\nfile_url=" + http.Url("files/") + "\n" +
            (connections.empty() ? "" : "Connections=" + connections + "\n") +
            "[Patch]\nPatchList=patchlist.txt\n";
        TFileStream r(site + "/remote.ini", fmCreate);
        r.WriteBuffer(remote.data(), remote.size());
        TConfWriter w;
        w.AddData("config.ini", "[Config:Main]\nRootURL='" + http.Url("") +
                                    "'\nRemoteConfigFile='remote.ini'\nStatusFile='status.dat'\n"
                                    "DefaultGRF='data.grf'\n");
        w.SaveToFile(root + "/game.conf");
    }

    // The served files are read back before each phase that serves them:
    // this machine's memory manager drops file pages a few seconds after
    // their last use, and a phase whose server reads from the disk would not
    // be measured on the same terms as the other.
    auto warmServedFiles = [&] {
        std::vector<char> buf(1 << 20);
        for (int i = 1; i <= patches; ++i) {
            TFileStream f(files + "/p" + std::to_string(i) + ".vsk", fmOpenRead);
            while (f.Read(buf.data(), buf.size()) > 0) {
            }
        }
    };

    const char* roundsEnv = std::getenv("VESK_BENCH_ROUNDS");
    const int rounds = roundsEnv && std::atoi(roundsEnv) > 0 ? std::atoi(roundsEnv) : 3;
    std::vector<double> downloadsT, applicationsT, wholeT, ratios, bounds, inRuns, paceRatios, gaps;
    double peakMiB = 0, grfMiB = 0, userCpu = 0, sysCpu = 0;
    bool ok = true;
    for (int round = 1; round <= rounds && ok; ++round) {
        // 1. All downloads alone, with the patcher's client, into files.
        const std::string dl = root + "/downloads";
        ForceDirectories(dl);
        warmServedFiles();
        auto t = Clock::now();
        double cpu = ProcessCpu();
        double serverCpu = ProcessCpuOf(http.pid);
        for (int i = 1; i <= patches; ++i) {
            auto client = NewNetworkComponent(nmHTTP);
            TFileStream out(dl + "/p" + std::to_string(i) + ".vsk", fmCreate);
            if (!client->Get(http.Url("files/p" + std::to_string(i) + ".vsk"), out)) {
                std::fprintf(stderr, "download %d failed\n", i);
                return 1;
            }
        }
        const double downloads = Seconds(t);
        const double downloadsCpu = ProcessCpu() - cpu;
        const double downloadsServerCpu = ProcessCpuOf(http.pid) - serverCpu;

        // 2. All applications alone, into a fresh game folder, by the
        //    patcher's own apply thread doing all it does per file in a run:
        //    apply, record the number in the status file, delete the
        //    downloaded file.
        const std::string applyDir = root + "/apply-game";
        ForceDirectories(applyDir);
        {
            TDatabase status(applyDir + "/status.dat");
            TPatchWorkerHost host;
            host.SetPatchID = [&](uint32_t ID, std::string& Error) {
                if (status.SetSysVariable("patch_id", TDbValue::UInt32(ID))) return true;
                Error = "cannot record the patch number";
                return false;
            };
            TPatchWorker worker(host, nullptr);
            worker.StorageManager().SetGameDir(applyDir);
            worker.StorageManager().SetDefaultGRF("data.grf");
            for (int i = 1; i <= patches; ++i)
                worker.Add(dl + "/p" + std::to_string(i) + ".vsk", uint32_t(i));
            t = Clock::now();
            cpu = ProcessCpu();
            worker.Start();
            while ((worker.Count() > 0 || worker.Working()) && worker.LastError() == seSuccess)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            worker.Terminate();
            worker.WaitFor();
            if (worker.LastError() != seSuccess) {
                std::fprintf(stderr, "application failed\n");
                return 1;
            }
        }
        const double applications = Seconds(t);
        const double applicationsCpu = ProcessCpu() - cpu;
        RemoveTree(applyDir);
        RemoveTree(dl);

        // 3. The whole run as a real process.
        const std::string game = root + "/game";
        RemoveTree(game);
        ForceDirectories(game);
        const std::string tool = ToolPath(argv[0]);
        warmServedFiles();
        TRunWatch watch(game);
        t = Clock::now();
        serverCpu = ProcessCpuOf(http.pid);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!std::freopen("/dev/null", "w", stderr)) ::_exit(126);
            ::execl(tool.c_str(), "vesk-tool", "run", "--game-dir", game.c_str(), "--container",
                    (root + "/game.conf").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        const auto ended = Clock::now();
        const double whole = std::chrono::duration<double>(ended - t).count();
        const double wholeServerCpu = ProcessCpuOf(http.pid) - serverCpu;
        watch.Stop();
        const double before = std::chrono::duration<double>(watch.First() - t).count();
        // How long the last application went on after the last download.
        const double gap =
            std::chrono::duration<double>(watch.Last() - watch.LastDownloaded()).count();
        const double after = std::chrono::duration<double>(ended - watch.Last()).count();
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        peakMiB = std::max(peakMiB, double(usage.ru_maxrss) / 1024.0);
        grfMiB = double(FileSizeOf(game + "/data.grf")) / (1 << 20);
        userCpu = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6;
        sysCpu = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;

        const double ratio = whole / std::max(downloads, applications);
        const double paceRatio = whole / downloads;
        // The least the whole run could take on this machine's processors if
        // they were never idle: the processor time of both phases (server
        // included) spread over all of them.
        const double bound = (downloadsCpu + downloadsServerCpu + applicationsCpu) /
                             double(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
        // Processor times: the patcher's, then the server's.
        std::printf("round %d: downloads %.3f s (processor %.2f + %.2f s), applications %.3f s "
                    "(processor %.2f s), whole run %.3f s (processor %.2f + %.2f s): ratio "
                    "%.2f, processor bound %.2f%s\n",
                    round, downloads, downloadsCpu, downloadsServerCpu, applications,
                    applicationsCpu, whole, userCpu + sysCpu, wholeServerCpu, ratio,
                    bound / std::max(downloads, applications), ok ? "" : "  RUN FAILED");
        bounds.push_back(bound / std::max(downloads, applications));
        // The same comparison inside the run: how long it spent downloading
        // and how long applying, each as the other went on beside it.
        const double inRun = whole / std::max(watch.Downloading(), watch.Applying());
        std::printf("         inside the run: downloading %.3f s, applying %.3f s (%d files): "
                    "ratio %.2f; first download after %.3f s, exit %.3f s after the last "
                    "application\n",
                    watch.Downloading(), watch.Applying(), watch.Files(), inRun, before, after);
        inRuns.push_back(inRun);
        if (paced)
            std::printf("         paced: whole run / downloads alone %.3f, last application "
                        "ended %.0f ms after the last download (%.1f MiB/s)\n",
                        paceRatio, gap * 1000, double(patches) * mib / downloads);
        paceRatios.push_back(paceRatio);
        gaps.push_back(gap);
        downloadsT.push_back(downloads);
        applicationsT.push_back(applications);
        wholeT.push_back(whole);
        ratios.push_back(ratio);
    }
    if (std::getenv("VESK_BENCH_KEEP"))
        std::printf("kept: %s\n", root.c_str());
    else
        RemoveTree(root);
    if (!ok) return 1;

    const double downloads = Median(downloadsT), applications = Median(applicationsT),
                 whole = Median(wholeT), ratio = Median(ratios);
    const double memLimit = 64.0 + double(mib);
    std::printf("medians over %d rounds:\n", int(ratios.size()));
    std::printf("downloads alone:     %7.3f s\n", downloads);
    std::printf("applications alone:  %7.3f s\n", applications);
    std::printf("whole run:           %7.3f s\n", whole);
    const double bound = Median(bounds);
    const double boundLimit = 1.1 * std::max(1.0, bound);
    std::printf("ratio:               %7.2f (whole run / larger of the two%s)\n", ratio,
                paced                 ? ""
                : ratio <= boundLimit ? ", within 1.1 x the processor bound: ok"
                                      : ", within 1.1 x the processor bound: OVER");
    std::printf("processor bound:     %7.2f (the ratio if no processor were ever idle)\n", bound);
    std::printf("inside the run:      %7.2f (whole run / the larger of its downloading and "
                "applying times)\n",
                Median(inRuns));
    std::printf("peak resident:       %7.1f MiB (limit %.1f MiB: %s)\n", peakMiB, memLimit,
                peakMiB < memLimit ? "ok" : "OVER");
    std::printf("data.grf:            %7.1f MiB\n", grfMiB);

    const std::string what = std::to_string(patches) + " x " + std::to_string(mib) + " MiB";
    const bool memOk = peakMiB < memLimit;
    const std::string path =
        (paced ? "pipeline at " + rate + "/s, " : "pipeline unthrottled, ") + what;
    bool held;
    if (paced) {
        // Every round must hold, not only the median one.
        const double worstRatio = *std::max_element(paceRatios.begin(), paceRatios.end());
        const double worstGap = *std::max_element(gaps.begin(), gaps.end());
        std::printf("paced ratio:         %7.3f (worst %.3f; whole run / downloads alone, limit "
                    "%.2f: %s)\n",
                    Median(paceRatios), worstRatio, target, worstRatio <= target ? "ok" : "OVER");
        std::printf("last application:    %7.0f ms after the last download (worst %.0f, limit "
                    "150: %s)\n",
                    Median(gaps) * 1000, worstGap * 1000, worstGap <= 0.150 ? "ok" : "OVER");
        bench::Result(path + ": whole run", bench::Spread(wholeT, 2, "s"),
                      "downloads alone " + bench::Spread(downloadsT, 2, "s"),
                      bench::Spread(paceRatios, 3, "x"),
                      "every round <= " + bench::Fixed(target, 2), worstRatio <= target);
        std::vector<double> gapsMs;
        for (double g : gaps)
            gapsMs.push_back(g * 1000);
        bench::Result(path + ": last application after last download",
                      bench::Spread(gapsMs, 0, "ms"), "-", "-", "every round <= 150 ms",
                      worstGap <= 0.150);
        held = worstRatio <= target && worstGap <= 0.150 && memOk;
    } else {
        std::vector<double> larger;
        for (size_t i = 0; i < downloadsT.size(); ++i)
            larger.push_back(std::max(downloadsT[i], applicationsT[i]));
        bench::Result(path + ": whole run", bench::Spread(wholeT, 2, "s"),
                      "larger phase alone " + bench::Spread(larger, 2, "s") + ", processor bound " +
                          bench::Fixed(bound, 2),
                      bench::Spread(ratios, 2, "x"),
                      "<= 1.1 x max(1, bound) = " + bench::Fixed(boundLimit, 2),
                      ratio <= boundLimit);
        held = ratio <= boundLimit && memOk;
    }
    bench::Result(path + ": peak memory", bench::Fixed(peakMiB, 1) + " MiB",
                  "largest entry " + std::to_string(mib) + " MiB", "-",
                  "< " + bench::Fixed(memLimit, 0) + " MiB", memOk);
    return held ? 0 : 1;
}
