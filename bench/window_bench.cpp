// The patcher as a player starts it, measured from outside on Xvfb, each
// round a fresh process:
//  probe    a bare Qt window with the demo's background picture (this
//           program itself, run with --probe): what any Qt window costs
//  window   the real vesk with the demo skin without its notice box
//  notice   the real vesk with the whole demo skin (its notice box shows a
//           page served from the disk)
// For each: the time from starting the process to the first painted window
// on the X server (polled every millisecond), and the peak memory of the
// run: the process's own peak (VmHWM) and the highest sum over the process
// and its helpers (the web engine runs three) while the run goes on until
// Start is shown. Reports medians with the range over the rounds.
// usage: window_bench [--rounds N]   (VESK_BENCH_ROUNDS also sets N; default 7)
#include "BenchResult.h"
#include <QApplication>
#include <QLabel>
#include <QPixmap>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDemo = VESK_DEMO_DIR;

std::string ReadAll(const std::string& Path) {
    std::ifstream f(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
void WriteAll(const std::string& Path, const std::string& Data) {
    fs::create_directories(fs::path(Path).parent_path());
    std::ofstream(Path, std::ios::binary) << Data;
}

long StatusKiB(int Pid, const char* Key) {
    std::ifstream f("/proc/" + std::to_string(Pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(Key, 0) == 0) return std::atol(line.c_str() + std::strlen(Key));
    return 0;
}

int ParentOf(int Pid) {
    const std::string s = ReadAll("/proc/" + std::to_string(Pid) + "/stat");
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    int ppid = 0;
    std::sscanf(s.c_str() + close + 2, "%*c %d", &ppid);
    return ppid;
}

// The resident memory of a process and everything it started, in KiB.
long TreeRssKiB(int Root) {
    std::vector<int> tree{Root};
    std::vector<std::pair<int, int>> all;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d))
            if (int pid = std::atoi(e->d_name); pid > 0) all.emplace_back(pid, ParentOf(pid));
        ::closedir(d);
    }
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, ppid] : all)
            if (ppid == tree[i]) tree.push_back(pid);
    long sum = 0;
    for (int pid : tree)
        sum += StatusKiB(pid, "VmRSS:");
    return sum;
}

struct XServer {
    pid_t pid = -1;
    std::string name;
    XServer() {
        int fds[2];
        if (::pipe(fds) != 0) std::exit(1);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 3);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-br",
                     "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char c;
        std::string number;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        name = ":" + number;
    }
    ~XServer() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// True once a mapped window of Pid shows something other than the black
// screen at its middle.
bool Painted(xcb_connection_t* C, xcb_window_t Root, pid_t Pid) {
    static xcb_atom_t pidAtom = 0;
    if (!pidAtom) {
        auto* r = xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, 11, "_NET_WM_PID"), nullptr);
        pidAtom = r->atom;
        std::free(r);
    }
    bool painted = false;
    auto* tree = xcb_query_tree_reply(C, xcb_query_tree(C, Root), nullptr);
    if (!tree) return false;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !painted; ++i) {
        auto* p = xcb_get_property_reply(
            C, xcb_get_property(C, 0, kids[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        const bool ours = p && xcb_get_property_value_length(p) == 4 &&
                          *static_cast<uint32_t*>(xcb_get_property_value(p)) == uint32_t(Pid);
        std::free(p);
        if (!ours) continue;
        auto* a =
            xcb_get_window_attributes_reply(C, xcb_get_window_attributes(C, kids[i]), nullptr);
        const bool mapped = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        if (!mapped) continue;
        auto* g = xcb_get_geometry_reply(C, xcb_get_geometry(C, kids[i]), nullptr);
        if (!g) continue;
        // Read from the screen, as the player sees it.
        auto* img = xcb_get_image_reply(C,
                                        xcb_get_image(C, XCB_IMAGE_FORMAT_Z_PIXMAP, Root,
                                                      int16_t(g->x + g->width / 2),
                                                      int16_t(g->y + g->height / 2), 1, 1, ~0u),
                                        nullptr);
        std::free(g);
        if (img) {
            uint32_t pixel = 0;
            std::memcpy(&pixel, xcb_get_image_data(img), 4);
            painted = (pixel & 0xffffff) != 0;
            std::free(img);
        }
    }
    std::free(tree);
    return painted;
}

struct Round {
    double firstPaintMs = 0;
    long peakOwnKiB = 0;  // VmHWM of the process
    long peakTreeKiB = 0; // highest sum over the process and its helpers
};

Round Measure(const XServer& X, const std::string& Dir, const std::vector<std::string>& Argv,
              double RunSeconds) {
    xcb_connection_t* c = xcb_connect(X.name.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(Dir.c_str()) != 0) ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("DISPLAY", X.name.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("VESK_MESSAGE_BOXES", "stderr", 1);
        std::vector<char*> args;
        for (const auto& a : Argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    Round r;
    while (!Painted(c, root, pid)) {
        if (Clock::now() - start > std::chrono::seconds(30)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.firstPaintMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The run goes on: memory is sampled until it has had its time.
    const auto end = Clock::now() + std::chrono::duration<double>(RunSeconds);
    while (Clock::now() < end) {
        r.peakTreeKiB = std::max(r.peakTreeKiB, TreeRssKiB(pid));
        r.peakOwnKiB = std::max(r.peakOwnKiB, StatusKiB(pid, "VmHWM:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    xcb_disconnect(c);
    return r;
}

template <class T> void Report(const char* What, std::vector<T> V, const char* Unit) {
    std::sort(V.begin(), V.end());
    std::printf("  %-28s median %8.1f %s  (range %.1f .. %.1f)\n", What, double(V[V.size() / 2]),
                Unit, double(V.front()), double(V.back()));
}

// A bare Qt window with a picture, for comparison.
int Probe(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel window;
    window.setPixmap(QPixmap(QString::fromStdString(kDemo + "/images/bg.png")));
    window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    window.show();
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) return Probe(argc, argv);
    int rounds = 7;
    if (const char* e = std::getenv("VESK_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(e));
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

    // The demo skin with its patch server on the disk (one small patch), in
    // two containers: as it is, and without its notice box.
    const fs::path work =
        fs::temp_directory_path() / ("vesk-window-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    fs::copy(kDemo, work / "skin", fs::copy_options::recursive);
    fs::remove_all(work / "skin/patches");
    fs::remove_all(work / "skin/site");
    const std::string site = (work / "site").string();
    WriteAll(site + "/notice.html", ReadAll(kDemo + "/site/notice.html"));
    WriteAll(site + "/remote.ini", "[Main]\nallow=true\nfile_url=file://" + site +
                                       "/files/\n[Patch]\nPatchList=patchlist.txt\n");
    WriteAll(site + "/patchlist.txt", "");
    const std::string ini = ReadAll((work / "skin/config.ini").string());
    const std::string withRoot =
        std::regex_replace(ini, std::regex("RootURL=[^\n]*"), "RootURL='file://" + site + "/'");
    struct Kind {
        const char* name;
        std::string dir;
    } kinds[] = {{"window", (work / "window").string()}, {"notice", (work / "notice").string()}};
    for (auto& k : kinds) {
        std::string text = withRoot;
        if (std::string(k.name) == "window")
            text = std::regex_replace(text, std::regex("\\[NoticeBox:News\\][^\\[]*"), "");
        WriteAll((work / "skin/config.ini").string(), text);
        fs::create_directories(k.dir);
        const std::string cmd = std::string(VESK_TOOL_PATH) + " pack '" + (work / "skin").string() +
                                "' -o '" + k.dir + "/vesk.conf' > /dev/null";
        if (std::system(cmd.c_str()) != 0) return 1;
        fs::copy_file(VESK_PATCHER_PATH, k.dir + "/vesk");
    }

    XServer x;
    std::printf("window_bench: %d rounds on Xvfb %s, each a fresh process\n", rounds,
                x.name.c_str());
    struct Series {
        const char* name;
        std::string dir;
        std::vector<std::string> argv;
        std::vector<double> paint;
        std::vector<long> own, tree;
    } series[] = {
        {"probe (bare Qt window)",
         work.string(),
         {fs::canonical("/proc/self/exe").string(), "--probe"}},
        {"vesk, no notice box", kinds[0].dir, {kinds[0].dir + "/vesk"}},
        {"vesk, with notice box", kinds[1].dir, {kinds[1].dir + "/vesk"}},
    };
    for (int round = 0; round < rounds; ++round)
        for (auto& s : series) {
            // A run that has nothing to patch is over within a second; the
            // notice page comes soon after the window.
            const Round r = Measure(x, s.dir, s.argv, 3.0);
            s.paint.push_back(r.firstPaintMs);
            s.own.push_back(r.peakOwnKiB / 1024);
            s.tree.push_back(r.peakTreeKiB / 1024);
        }
    for (auto& s : series) {
        std::printf("%s\n", s.name);
        Report("start to first paint", s.paint, "ms");
        Report("peak memory, process", s.own, "MiB");
        Report("peak memory, with helpers", s.tree, "MiB");
    }
    const auto asDouble = [](const std::vector<long>& V) {
        return std::vector<double>(V.begin(), V.end());
    };
    const auto& probe = series[0];
    for (int k = 1; k <= 2; ++k) {
        const auto& s = series[k];
        const double aim = k == 1 ? 130 : 250;
        const std::string what = k == 1 ? "no notice box" : "with notice box";
        vesk::bench::Result("vesk start to first painted window, " + what + " (Xvfb)",
                            vesk::bench::Spread(s.paint, 0, "ms"),
                            "bare Qt window " + vesk::bench::Spread(probe.paint, 0, "ms"),
                            vesk::bench::RatioText(s.paint, probe.paint),
                            "median <= " + vesk::bench::Fixed(aim, 0) + " ms",
                            vesk::bench::MedianOf(s.paint) <= aim);
        vesk::bench::Report("vesk peak memory with helpers, " + what,
                            vesk::bench::Spread(asDouble(s.tree), 0, "MiB"),
                            "bare Qt window " + vesk::bench::Spread(asDouble(probe.tree), 0, "MiB"),
                            "-");
    }
    fs::remove_all(work);
    return 0;
}
