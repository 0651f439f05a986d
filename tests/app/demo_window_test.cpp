// The bundled demo skin in the real patcher on a real X server: the window
// through a run (its notice page shown, the bar part way, Start at the end),
// dragged and faded with the pointer, and a run that cannot reach the
// server. With VESK_SCREENSHOT_DIR set, the window is saved in each state
// (scripts/window-screenshots makes the operator's guide's pictures this way).
#include "GameFixture.h"
#include "RunControl.h"
#include "Servers.h"
#include "TestSupport.h"
#include "XSession.h"

#include <QImage>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace vesktest;

namespace {

const QSize cWindow(560, 340);
const QPoint cStart(480, 298);       // the start button's middle
const QPoint cNotice(270, 150);      // inside the notice box
const QPoint cNoticeCorner(24, 66);  // its page's top left, inside the border
const QRgb cNoticePage = 0xff16213a; // the notice page's background

bool Near(QRgb A, QRgb B, int Tolerance = 16) {
    return NearColour(A, B, Tolerance);
}

struct Demo {
    XServer x;
    XClient xc{x.Name()};
    TempDir site, game, stage, runtime;
    std::unique_ptr<HttpServer> http;
    pid_t pid = -1;

    Demo() {
        namespace fs = std::filesystem;
        const std::string demo = std::string(VESK_SOURCE_DIR) + "/examples/demo";
        http = std::make_unique<HttpServer>(site.path());
        // The skin, with its patch server here.
        fs::copy(demo, stage / "skin", fs::copy_options::recursive);
        fs::remove_all(stage / "skin/patches");
        fs::remove_all(stage / "skin/site");
        const std::string ini = ReadFile(stage / "skin/config.ini");
        WriteFile(stage / "skin/config.ini", std::regex_replace(ini, std::regex("RootURL=[^\n]*"),
                                                                "RootURL='" + http->url() + "'"));
        const RunResult pack = RunTool({"pack", stage / "skin", "-o", game / "vesk.conf"});
        EXPECT_EQ(pack.exitCode, 0) << pack.err;
        // The server: the notice page, and patches that take a few seconds.
        WriteFile(site / "notice.html", ReadFile(demo + "/site/notice.html"));
        std::string big(150000, 0);
        uint32_t seed = 7;
        for (char& c : big) {
            seed = seed * 1103515245u + 12345u;
            c = char(seed >> 24);
        }
        MakeVeskPatch(site / "files/1.vsk", 0x30, {{"readme.txt", "Welcome"}}, {}, true);
        MakeVeskPatch(site / "files/2.vsk", 0x30, {{"data\\music.bin", big}});
        RemoteIni remote;
        remote.FileURL = http->url("__slow/files/");
        WriteFile(site / "remote.ini", remote.Text());
        WriteFile(site / "patchlist.txt", "1 1.vsk\n2 2.vsk\n");
        WriteFile(game / "vesk", ReadFile(PatcherPath()));
        ::chmod((game / "vesk").c_str(), 0755);
        ::chmod(runtime.path().c_str(), 0700);
        // The player's folders: a patcher running as root shows no web page.
        ::chmod(game.path().c_str(), 0755);
        for (const std::string& own : {game.path(), runtime.path()})
            EXPECT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    }
    ~Demo() {
        if (pid > 0) KillAndReap(pid);
    }
    void Start(const std::vector<std::string>& Args = {}) {
        // Run as a player (user 65534).
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", game / "vesk"};
        argv.insert(argv.end(), Args.begin(), Args.end());
        pid = SpawnIn(game.path(), argv,
                      {"DISPLAY=" + x.Name(), "QT_QPA_PLATFORM=xcb",
                       "XDG_RUNTIME_DIR=" + runtime.path(), "HOME=" + runtime.path(),
                       // The X server's GL and font libraries are loaded and
                       // unloaded at run time, which leak reports cannot name;
                       // the in-process window tests look for our leaks.
                       "ASAN_OPTIONS=detect_leaks=0"},
                      game / "stderr.txt");
    }
    std::string Err() {
        return Exists(game / "stderr.txt") ? ReadFile(game / "stderr.txt") : std::string();
    }
    // The patcher's window, found by its size among the program's windows.
    xcb_window_t W() {
        for (xcb_window_t w : xc.Windows(pid))
            if (xc.Geometry(w).size() == cWindow) return w;
        return 0;
    }
    bool WaitForWindow() {
        return WaitUntil([&] { return W() != 0; }, 90);
    }
    std::string Title() { return xc.Title(W()); }
    QImage Shot() {
        const xcb_window_t w = W();
        return w ? xc.Grab(xc.Geometry(w)) : QImage();
    }
    // The window once it has painted its background.
    QImage FirstPaint() {
        QImage shot;
        WaitUntil(
            [&] {
                shot = Shot();
                return !shot.isNull() && qGray(shot.pixel(280, 20)) > 8;
            },
            60);
        return shot;
    }
    void Stop() {
        xc.RequestClose(W());
        int code = -1;
        EXPECT_TRUE(WaitUntil([&] { return Ended(pid, code); }, 60)) << Err();
        pid = -1;
        EXPECT_EQ(code, 0) << Err();
    }
};

TEST(DemoWindow, ARunFromNoticeToStartDragAndFade) {
    Demo d;
    d.Start();
    ASSERT_TRUE(d.WaitForWindow()) << d.Err();
    const QImage before = d.FirstPaint();
    const xcb_window_t first = d.W();

    // The notice page arrives and the bar stands part way while the large
    // patch trickles in; Start is not there yet.
    QImage patching;
    ASSERT_TRUE(WaitUntil(
        [&] {
            patching = d.Shot();
            return Near(patching.pixel(cNotice), cNoticePage) &&
                   Near(patching.pixel(cNoticeCorner), cNoticePage) &&
                   patching.pixel(cStart) == before.pixel(cStart) && Exists(d.game / "readme.txt");
        },
        90))
        << std::hex << "notice " << patching.pixel(cNotice) << " start " << patching.pixel(cStart)
        << " was " << before.pixel(cStart) << " patched " << Exists(d.game / "readme.txt") << "\n"
        << d.Err();
    KeepScreenshot(patching, "window-patching");
    EXPECT_EQ(d.Title(), "Vesk Demo - patching...");
    // The web view joined the window it was shown in: the player never sees
    // the window vanish and come back.
    EXPECT_EQ(d.W(), first);

    // The end: the demo script names it in the caption, Start appears.
    ASSERT_TRUE(WaitUntil([&] { return d.Title() == "Vesk Demo - ready to play"; }, 90))
        << d.Title() << "\n"
        << d.Err();
    QImage complete;
    ASSERT_TRUE(WaitUntil(
        [&] {
            complete = d.Shot();
            return complete.pixel(cStart) != before.pixel(cStart);
        },
        10));
    KeepScreenshot(complete, "window-complete");

    // Dragged by its background with the left button: it follows the
    // pointer and fades to 145 of 255 while the button is held.
    const QRect place = d.xc.Geometry(d.W());
    const QPoint grip = place.topLeft() + QPoint(300, 20);
    Xdotool(d.x.Name(), {"mousemove", "--sync", std::to_string(grip.x()), std::to_string(grip.y()),
                         "mousedown", "1"});
    ASSERT_TRUE(
        WaitUntil([&] { return d.xc.Opacity(d.W()) == uint32_t(145.0 / 255 * 0xffffffffu); }, 10))
        << std::hex << d.xc.Opacity(d.W());
    Xdotool(d.x.Name(),
            {"mousemove", "--sync", std::to_string(grip.x() - 100), std::to_string(grip.y() + 60)});
    ASSERT_TRUE(WaitUntil(
        [&] { return d.xc.Geometry(d.W()).topLeft() == place.topLeft() + QPoint(-100, 60); }, 10))
        << d.xc.Geometry(d.W()).x() << "," << d.xc.Geometry(d.W()).y();
    Xdotool(d.x.Name(), {"mouseup", "1"});
    ASSERT_TRUE(WaitUntil([&] { return d.xc.Opacity(d.W()) == 0xffffffffu; }, 10));
    d.Stop();
}

TEST(DemoWindow, AServerThatCannotBeReachedStillLetsThePlayerStart) {
    Demo d;
    d.http->stop();
    d.Start();
    ASSERT_TRUE(d.WaitForWindow()) << d.Err();
    const QImage before = d.FirstPaint();
    // The demo lets the game start anyway (FinishOnConnectionFailure): the
    // script shows the failure, the "complete" after it brings Start.
    ASSERT_TRUE(WaitUntil([&] { return d.Title() == "Vesk Demo - ready to play"; }, 90))
        << d.Title() << "\n"
        << d.Err();
    QImage failed;
    ASSERT_TRUE(WaitUntil(
        [&] {
            failed = d.Shot();
            return failed.pixel(cStart) != before.pixel(cStart);
        },
        10));
    KeepScreenshot(failed, "window-failed");
    // No notice page came.
    EXPECT_FALSE(Near(failed.pixel(cNotice), cNoticePage));
    d.Stop();
}

TEST(DemoWindow, ThePlayersNoticePageComesWithoutAWhiteFlashAndTheEngineIsQuietUnlessDebugging) {
    // Started as a player (not root), for whom the notice page is shown.
    Demo d;
    d.Start();
    ASSERT_TRUE(d.WaitForWindow()) << d.Err();
    // Watched from the start until the page has been seen many times: the
    // box is never white (the page is dark blue, the skin behind it too).
    int whites = 0, page = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const QImage shot = d.Shot();
            if (shot.isNull()) return false;
            const QRgb p = shot.pixel(cNotice);
            if (qRed(p) > 230 && qGreen(p) > 230 && qBlue(p) > 230) ++whites;
            if (Near(p, cNoticePage)) ++page;
            return page >= 50;
        },
        90))
        << d.Err();
    EXPECT_EQ(whites, 0);
    // A start from a terminal prints nothing of the web engine's set-up.
    EXPECT_EQ(d.Err(), "");
    // Files are written meanwhile (the window then refuses to close): the
    // run ends first.
    ASSERT_TRUE(WaitUntil([&] { return d.Title() == "Vesk Demo - ready to play"; }, 90))
        << d.Title();
    d.Stop();

    // The operator's debug run keeps the engine's words.
    ::unlink((d.game / "stderr.txt").c_str());
    d.Start({"@vesk_dbg"});
    ASSERT_TRUE(d.WaitForWindow()) << d.Err();
    EXPECT_TRUE(
        WaitUntil([&] { return d.Err().find("qt.webenginecontext") != std::string::npos; }, 60))
        << d.Err();
    ASSERT_TRUE(WaitUntil([&] { return d.Title() == "Vesk Demo - ready to play"; }, 90))
        << d.Title();
    d.Stop();
}

} // namespace
