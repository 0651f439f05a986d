// The demo skin's window on Qt's offscreen platform, each round in a fresh
// process:
//  bare      the window with its background only
//  controls  the demo's buttons, labels and progress bars, no notice box
//  notice    the same with the demo's notice box (its page from a file)
// For each: the time from building the window to its first paint, for the
// notice box also until its page is shown, and the resident memory of the
// process and of its helper processes (the web engine runs three) after
// that. Reports medians with the range over the rounds, and each kind's
// cost against the bare window.
// usage: ui_skin_bench [--rounds N]   (VESK_BENCH_ROUNDS also sets N; default 7)
#include "BenchResult.h"
#include "config/EmbedOptions.h"
#include "config/LibConfigStream.h"
#include "config/ModularEngine.h"
#include "patch/EngineContext.h"
#include "platform/Streams.h"
#include "ui/GUIManager.h"
#include "ui/QtEnvironment.h"
#include "ui/UIEvents.h"
#include "ui/VeskNoticeBox.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vesk;

namespace {

const std::string kDemo = VESK_DEMO_DIR;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& Path) {
    std::ifstream f(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Resident memory of a process in KiB, 0 when it is gone.
long RssKiB(int Pid) {
    // A process that has exited has no status file, so the loop never runs and the result is 0.
    // The value is read with atol after the six-character key, which skips the leading blanks and
    // stops at the unit: a line "VmRSS:   51200 kB" gives 51200.
    std::ifstream f("/proc/" + std::to_string(Pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

int ParentOf(int Pid) {
    std::ifstream f("/proc/" + std::to_string(Pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    // The command name sits in parentheses and may itself hold spaces or parentheses, so the
    // search starts from the last ')'. The four characters skipped are ") S ", leaving the parent
    // number: in "812 (helper) S 640 ..." this gives 640. A file that is gone reads as empty, and
    // its parent is 0.
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    return std::atoi(s.c_str() + close + 4); // ") S PPID"
}

// Resident memory of every process descending from Root.
long DescendantsRssKiB(int Root) {
    // A snapshot of every numeric /proc entry with its parent; other entries parse as 0 and are
    // skipped.
    std::map<int, int> parent;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d))
            if (int pid = std::atoi(e->d_name); pid > 0) parent[pid] = ParentOf(pid);
        closedir(d);
    }
    long total = 0;
    for (auto& [pid, pp] : parent) {
        // Climbs from the process's parent through the snapshot until it reaches Root, pid 1, or a
        // parent not in the snapshot. Root itself is never counted, because its own climb starts
        // above it. With Root 100, a process 300 whose parent is 200, whose parent is 100, is
        // counted.
        for (int p = pp; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == Root) {
                total += RssKiB(pid);
                break;
            }
    }
    return total;
}

// Notes the first paint of a widget.
class TPaintWatch : public QObject {
public:
    bool Painted = false;
    // Only raises the flag and lets the paint go through; the caller clears it to wait for the
    // next paint.
    bool eventFilter(QObject* O, QEvent* E) override {
        if (E->type() == QEvent::Paint) Painted = true;
        return QObject::eventFilter(O, E);
    }
};

// Runs the event loop in slices of at most 1 ms until Pred holds or Ms have passed. A timeout
// returns silently, so a timed value then reads close to Ms.
void WaitFor(const std::function<bool()>& Pred, int Ms) {
    QElapsedTimer t;
    t.start();
    while (!Pred() && t.elapsed() < Ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// One round in this process: prints "paint_ms notice_ms rss_kib helpers_kib".
int Child(const std::string& Mode, int argc, char** argv) {
    // Both are called before the QApplication exists, the point at which Qt chooses its platform.
    UseOffscreenPlatform();
    PrepareQtEnvironment();
    QApplication app(argc, argv);

    std::string ini = ReadAll(kDemo + "/config.ini");
    const size_t at = ini.find("RootURL=");
    // Replaces the whole RootURL line, so that the notice page is loaded from the demo's own site
    // folder on disk.
    ini.replace(at, ini.find('\n', at) - at, "RootURL='file://" + kDemo + "/site/'");
    if (Mode != "notice") {
        // For the bare and controls kinds, the NoticeBox section is removed from its header
        // through the newline before the next section's '['.
        const size_t from = ini.find("[NoticeBox:");
        ini.erase(from, ini.find("\n[", from) + 1 - from);
    }
    TConfStream conf;
    conf.DebugPath = kDemo + "/";
    TEngineHooks hooks;
    hooks.StartEventThread = false;
    TEngineContext ctx(&conf, hooks, kDemo + "/");
    TMemoryStream text(ini);
    // A config that does not parse ends the child with 1, and its round counts as failed.
    if (!ctx.ConfigParser->LoadFromStream(text)) return 1;
    ctx.LocalOptions = std::make_unique<TEmbedOptions>(*ctx.ConfigParser, kDemo + "/");
    TUIEvents events(ctx);

    QElapsedTimer t;
    // The clock starts before any widget exists, so the paint time includes building the
    // background and the manager's controls.
    t.start();
    QWidget window;
    TPaintWatch watch;
    window.installEventFilter(&watch);
    auto* bg = new QLabel(&window);
    const QPixmap background(QString::fromStdString(kDemo + "/images/bg.png"));
    bg->setPixmap(background);
    bg->resize(background.size());
    std::unique_ptr<TGUIManager> manager;
    // The bare kind builds no manager, so it never reaches the notice-box wait below.
    if (Mode != "bare") manager = std::make_unique<TGUIManager>(*ctx.ConfigParser, &window, events);
    window.resize(background.size());
    window.show();
    WaitFor([&] { return watch.Painted; }, 10000);
    const double paint = double(t.nsecsElapsed()) / 1e6;
    double notice = 0;
    if (manager)
        if (TVeskNoticeBox* box = manager->NoticeBox("NEWS")) {
            WaitFor([&] { return box->NavigationsEnded() > 0; }, 20000);
            // Clears the flag and asks for a repaint, so the time taken is that of the first paint
            // after the page's navigation has ended.
            watch.Painted = false;
            window.update();
            WaitFor([&] { return watch.Painted; }, 5000);
            notice = double(t.nsecsElapsed()) / 1e6;
            // A hidden box ends the child with 2, which fails the round.
            if (!box->isVisible()) return 2;
        }
    // Let the helper processes settle before reading their memory.
    WaitFor([] { return false; }, 300);
    // Four fields, in the order RunRound's sscanf reads them. The second memory figure leaves out
    // this process, which is counted separately.
    std::printf("%.2f %.2f %ld %ld\n", paint, notice, RssKiB(getpid()),
                DescendantsRssKiB(getpid()));
    return 0;
}

struct TRound {
    double Paint, Notice;
    long Rss, Helpers;
};

// Runs one round in a fresh copy of this program and parses its single output line. It succeeds
// only when the child exits with 0 and all four fields parse.
bool RunRound(const char* Self, const std::string& Mode, TRound& Out) {
    int out[2];
    if (pipe(out) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(Self, Self, "--child", Mode.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    // Reads until the child closes its end of the pipe, and only then waits for it to exit.
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::sscanf(text.c_str(), "%lf %lf %ld %ld", &Out.Paint, &Out.Notice, &Out.Rss,
                       &Out.Helpers) == 4;
}

struct TStat {
    double Median, Min, Max;
};
// Takes V by value and sorts the copy. An even count averages the middle two: 4, 1, 3, 2 gives a
// median of 2.5.
TStat Stat(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    const size_t n = V.size();
    const double median = n % 2 ? V[n / 2] : (V[n / 2 - 1] + V[n / 2]) / 2;
    return {median, V.front(), V.back()};
}

void Print(const char* What, const TStat& S, const char* Unit, const TStat* Bare) {
    std::printf("  %-28s %8.1f %s  (%.1f to %.1f)", What, S.Median, Unit, S.Min, S.Max);
    // The signed difference of the medians: 120 against 80 prints "+40.0 ms".
    if (Bare) std::printf("  %+8.1f %s against the bare window", S.Median - Bare->Median, Unit);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    // The child gets only the program name as its arguments, so Qt sees none of the mode
    // arguments.
    if (argc == 3 && std::string(argv[1]) == "--child") return Child(argv[2], 1, argv);
    int rounds = 7;
    if (const char* e = std::getenv("VESK_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(e));
    // Read after the environment, so the option wins over VESK_BENCH_ROUNDS.
    if (argc == 3 && std::string(argv[1]) == "--rounds") rounds = std::max(1, std::atoi(argv[2]));

    const char* modes[] = {"bare", "controls", "notice"};
    std::map<std::string, std::vector<TRound>> results;
    for (int r = 0; r < rounds; ++r)
        for (const char* m : modes) { // interleaved, so drift hits every kind alike
            TRound round{};
            if (!RunRound("/proc/self/exe", m, round)) {
                std::fprintf(stderr, "ui_skin_bench: the %s round failed\n", m);
                return 1;
            }
            results[m].push_back(round);
        }
    std::printf("demo skin window, offscreen, %d rounds each (median, range)\n", rounds);
    std::map<std::string, TStat> paint, mem;
    for (const char* m : modes) {
        std::vector<double> p, notice, rss, all;
        for (const TRound& r : results[m]) {
            p.push_back(r.Paint);
            notice.push_back(r.Notice);
            // VmRSS is in KiB; dividing by 1024 gives MiB.
            rss.push_back(r.Rss / 1024.0);
            all.push_back((r.Rss + r.Helpers) / 1024.0);
        }
        paint[m] = Stat(p);
        mem[m] = Stat(all);
        const bool bare = std::string(m) == "bare";
        std::printf("%s\n", m);
        Print("build to first paint", paint[m], "ms", bare ? nullptr : &paint["bare"]);
        if (std::string(m) == "notice") Print("build to page shown", Stat(notice), "ms", nullptr);
        Print("resident, this process", Stat(rss), "MiB", nullptr);
        Print("resident, with helpers", mem[m], "MiB", bare ? nullptr : &mem["bare"]);
        if (!bare) {
            std::vector<double> bareP, bareAll;
            // The bare rounds are collected again for each kind, and the ratio is taken between
            // the two sets of times.
            for (const TRound& r : results["bare"]) {
                bareP.push_back(r.Paint);
                bareAll.push_back((r.Rss + r.Helpers) / 1024.0);
            }
            const std::string what =
                std::string(m) == "notice" ? "controls and notice box" : "controls, no notice box";
            vesk::bench::Report("demo skin " + what + ": build to first paint (offscreen)",
                                vesk::bench::Spread(p, 1, "ms"),
                                "bare window " + vesk::bench::Spread(bareP, 1, "ms"),
                                vesk::bench::RatioText(p, bareP));
            // The memory report gives "-" in place of a ratio.
            vesk::bench::Report("demo skin " + what + ": memory with helpers",
                                vesk::bench::Spread(all, 0, "MiB"),
                                "bare window " + vesk::bench::Spread(bareAll, 0, "MiB"), "-");
        }
    }
    return 0;
}
