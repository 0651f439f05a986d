// The patcher as a player meets it: the real program on a real X server
// (Xvfb) against a loopback HTTP server, looked at through screenshots and
// driven with the pointer and the close box.
#include "GameFixture.h"
#include "RunControl.h"
#include "Servers.h"
#include "SkinFixture.h"
#include "TestSupport.h"
#include "XSession.h"

#include <gtest/gtest.h>

#include "platform/FolderLock.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vesktest;

namespace {

constexpr QRgb cGrey = 0xff5a5a5a;  // the background's inside
constexpr QRgb cGreen = 0xff00c800; // the start button
constexpr QRgb cRed = 0xffff0000;   // the progress bar's colour
constexpr QRgb cBlue = 0xff2040c0;  // the exit button
const QSize cWindow(400, 300);
const QRect cBar(20, 60, 360, 12);
const QRect cLabel(20, 20, 360, 20);
const QPoint cStart(300, 250); // the start button's middle (260,230 120x40)
const QPoint cExit(170, 250);  // the exit button's middle (140,230 60x40)

bool Near(QRgb A, QRgb B, int Tolerance = 24) {
    return NearColour(A, B, Tolerance);
}

struct Options {
    std::string Script = "function OnEvent(name) { mainWindow.title = name; }\n";
    bool FinishOnConnectionFailure = false;
    bool CancelButton = false;
    bool ExitButton = false;
    bool Reachable = true; // the patch server answers
    bool Slow = false;     // patches come slowly
    std::string Extra;     // more config.ini lines
};

// The patch server, the game folder with the patcher and its skin, and the
// X server the patcher shows its window on.
struct Game {
    XServer x;
    XClient xc{x.Name()};
    TempDir server, game, runtime;
    std::unique_ptr<HttpServer> http;
    RemoteIni remote;
    pid_t pid = -1;
    std::string errFile;
    std::string rootURL;

    explicit Game(const Options& O) {
        http = std::make_unique<HttpServer>(server.path());
        // Large enough to take a few seconds through the slow route.
        std::string big;
        for (int i = 0; i < 40000; ++i)
            big += std::to_string(i * 7919 % 10007) + (i % 13 ? "," : "\n");
        MakeVeskPatch(server / "files/1.vsk", 0x30, {{"a.txt", "first"}}, {}, true);
        MakeVeskPatch(server / "files/2.vsk", 0x30, {{"b.txt", big}}, {}, true);
        WriteFile(server / "patchlist.txt", "1 1.vsk\n2 2.vsk\n");
        remote.FileURL = http->url(O.Slow ? "__slow/files/" : "files/");
        WriteFile(server / "remote.ini", remote.Text());
        std::string root = http->url();
        if (!O.Reachable) {
            http->stop();
            http.reset();
        }
        ::chmod(runtime.path().c_str(), 0700);

        rootURL = root;
        MakeSkin(O).Save(game / "vesk.conf");
        WriteFile(game / "vesk", ReadFile(PatcherPath()));
        ::chmod((game / "vesk").c_str(), 0755);
        WriteFile(game / "game.sh",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/started.part\"\n"
                  "echo \"${QT_XCB_GL_INTEGRATION-unset}\" > \"$(dirname \"$0\")/env.txt\"\n"
                  "mv \"$(dirname \"$0\")/started.part\" \"$(dirname \"$0\")/started.txt\"\n");
        ::chmod((game / "game.sh").c_str(), 0755);
        errFile = game / "stderr.txt";
    }
    ~Game() {
        if (pid > 0) KillAndReap(pid);
    }

    // The skin of the patcher with its configuration and script.
    Skin MakeSkin(const Options& O) const {
        const std::string& root = rootURL;
        Skin s;
        s.Add("config.ini",
              "[Config:Main]\nRootURL='" + root +
                  "'\nRemoteConfigFile='remote.ini'\nStatusFile='status.dat'\n"
                  "DefaultGRF='data.grf'\nClientEXE='game.sh'\n"
                  "ClientParameter='-server test \"two words\"'\n"
                  "FinishOnConnectionFailure=" +
                  (O.FinishOnConnectionFailure ? "true" : "false") +
                  "\n[Config:Window]\nStyle='none'\nDragHandling=true\nFadeOnDrag=true\n"
                  "Background='bg.bmp'\n[Config:Misc]\nTitle='E2E Patcher'\n"
                  "[Label:Status]\nLeft=20 Top=20 Width=360 Height=20\nFontColor=$FFFFFF\n"
                  "FontSize=10\nAlignment='left'\nText='Starting...'\nHook='StatusChange'\n"
                  "[ProgressBar:Bar]\nLeft=20 Top=60 Width=360 Height=12\n"
                  "FrontColorStart=$0000FF\nHook='ProgressChange'\n"
                  "[Button:Start]\nDefault='start.png'\nLeft=260 Top=230\nHook='Start'\n" +
                  (O.CancelButton ? "[Button:Cancel]\nDefault='cancel.png'\nLeft=20 Top=230\n"
                                    "Hook='Cancel'\n"
                                  : "") +
                  (O.ExitButton ? "[Button:Exit]\nDefault='exit.png'\nLeft=140 Top=230\n"
                                  "Hook='Exit'\n"
                                : "") +
                  O.Extra);
        s.Picture("bg.bmp", Framed(cWindow.width(), cWindow.height(), 8, Qt::magenta, cGrey),
                  "BMP");
        s.Picture("start.png", Solid(120, 40, QColor(cGreen)), "PNG");
        s.Picture("cancel.png", Solid(60, 40, Qt::darkRed), "PNG");
        s.Picture("exit.png", Solid(60, 40, QColor(cBlue)), "PNG");
        s.Add("Scripts/main.js", O.Script);
        for (const auto& [name, data] : LanguageFiles())
            s.Add(name, data);
        return s;
    }

    void Start(const std::vector<std::string>& Env = {}) {
        std::vector<std::string> env{"DISPLAY=" + x.Name(), "QT_QPA_PLATFORM=xcb",
                                     "XDG_RUNTIME_DIR=" + runtime.path(),
                                     // The X server's GL and font libraries are loaded and unloaded
                                     // at run time, which leak reports cannot name; the in-process
                                     // window tests look for our leaks.
                                     "ASAN_OPTIONS=detect_leaks=0"};
        env.insert(env.end(), Env.begin(), Env.end());
        pid = SpawnIn(game.path(), {game / "vesk"}, env, errFile);
    }
    std::string Err() const { return Exists(errFile) ? ReadFile(errFile) : std::string(); }

    // The patcher's main window (titled by its skin or its script), once it
    // is on the screen; 0 if it never comes.
    xcb_window_t MainWindow(double Seconds = 60) { return xc.WaitForWindow(pid, cWindow, Seconds); }
    // The message boxes of the patcher: its other windows.
    std::vector<xcb_window_t> Boxes(xcb_window_t Main) {
        std::vector<xcb_window_t> boxes;
        for (xcb_window_t w : xc.Windows(pid))
            if (w != Main) boxes.push_back(w);
        return boxes;
    }
    QImage Shot(xcb_window_t W) { return xc.Grab(xc.Geometry(W)); }
    bool Exited(int& Code) { return Ended(pid, Code) ? (pid = -1, true) : false; }
    bool WaitExit(int& Code, double Seconds = 60) {
        return WaitUntil([&] { return Exited(Code); }, Seconds);
    }
    std::string Started() {
        return Exists(game / "started.txt") ? ReadFile(game / "started.txt") : std::string();
    }
};

int BarFill(const QImage& Window) {
    int n = 0;
    for (int x = cBar.left(); x <= cBar.right(); ++x)
        if (Near(Window.pixel(x, cBar.center().y()), cRed, 60)) ++n;
    return n;
}

TEST(Window, SkinShapeCaptionAndStartLaunchTheGame) {
    Game g{Options{}};
    g.Start();
    const xcb_window_t w = g.MainWindow();
    ASSERT_NE(w, 0u) << g.Err();

    // Centred on the 1280 x 800 screen, with the bitmap's magenta frame cut
    // out: the (black) screen shows through it.
    const QRect place = g.xc.Geometry(w);
    EXPECT_EQ(place.topLeft(), QPoint((1280 - 400) / 2, (800 - 300) / 2));
    const QPoint o = place.topLeft();
    QImage screen;
    ASSERT_TRUE(WaitUntil(
        [&] {
            screen = g.xc.Grab();
            return Near(screen.pixel(o + QPoint(200, 150)), cGrey);
        },
        30))
        << std::hex << screen.pixel(o + QPoint(200, 150));
    KeepScreenshot(screen, "screen-first-paint");
    for (QPoint p : {QPoint(2, 2), QPoint(200, 4), QPoint(396, 296), QPoint(4, 150)})
        EXPECT_TRUE(Near(screen.pixel(o + p), 0xff000000, 8)) << p.x() << "," << p.y();

    // "complete": the script's OnEvent names the last signal in the caption,
    // the start button is shown and enabled.
    ASSERT_TRUE(WaitUntil([&] { return g.xc.Title(w) == "COMPLETE"; }, 60)) << g.xc.Title(w) << "\n"
                                                                            << g.Err();
    ASSERT_TRUE(WaitUntil([&] { return Near(g.Shot(w).pixel(cStart), cGreen); }, 10));
    const QImage done = g.Shot(w);
    KeepScreenshot(done, "window-complete");
    EXPECT_GE(BarFill(done), cBar.width() - 4);
    EXPECT_EQ(ReadFile(g.game / "a.txt"), "first");

    // Start launches the client with its parameters and closes the window.
    ClickAt(g.x.Name(), o + cStart);
    ASSERT_TRUE(WaitUntil([&] { return !g.Started().empty(); }, 30)) << g.Err();
    EXPECT_EQ(g.Started(), "-server\ntest\ntwo words\n");
    // What the window chose for itself does not reach the game.
    EXPECT_EQ(ReadFile(g.game / "env.txt"), "unset\n");
    int code = -1;
    ASSERT_TRUE(g.WaitExit(code)) << g.Err();
    EXPECT_EQ(code, 0) << g.Err();
}

TEST(Window, StatusLabelAndBarFollowTheRun) {
    Options o;
    o.Slow = true;
    Game g{o};
    g.Start();
    const xcb_window_t w = g.MainWindow();
    ASSERT_NE(w, 0u) << g.Err();
    const QImage first = g.Shot(w).copy(cLabel);

    // While the large patch trickles in, the bar stands part way and the
    // label shows another text than at the start.
    QImage middle;
    int fill = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            middle = g.Shot(w);
            fill = BarFill(middle);
            return fill > 20 && fill < cBar.width() - 20;
        },
        60))
        << "fill " << fill << "\n"
        << g.Err();
    KeepScreenshot(middle, "window-patching");
    EXPECT_NE(middle.copy(cLabel), first);
    // The start button is hidden while patching.
    EXPECT_TRUE(Near(middle.pixel(cStart), cGrey)) << std::hex << middle.pixel(cStart);

    // Then the bar fills and the label changes again ("Patching complete").
    ASSERT_TRUE(WaitUntil([&] { return Near(g.Shot(w).pixel(cStart), cGreen); }, 60)) << g.Err();
    const QImage done = g.Shot(w);
    EXPECT_GE(BarFill(done), cBar.width() - 4);
    EXPECT_NE(done.copy(cLabel), middle.copy(cLabel));
    EXPECT_NE(done.copy(cLabel), first);
    // White text on grey: the label draws something.
    int white = 0;
    const QImage label = done.copy(cLabel);
    for (int y = 0; y < label.height(); ++y)
        for (int x = 0; x < label.width(); ++x)
            if (qGray(label.pixel(x, y)) > 200) ++white;
    EXPECT_GT(white, 20);
    EXPECT_GT(ReadFile(g.game / "b.txt").size(), 100000u);
}

TEST(Window, CloseRequestsAreRefusedWhileTheInterfaceIsLocked) {
    // With or without a Cancel button in the skin.
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "with Cancel" : "without Cancel");
        Options o;
        o.CancelButton = cancel;
        // Files were written and "UnlockUI" is being delivered: the script
        // holds it with a message box, so the interface stays locked
        // meanwhile.
        o.Script =
            "var locked = false, held = false;\n"
            "function OnEvent(name) {\n"
            "    if (name === 'LOCKUI') locked = true;\n"
            "    if (name === 'UNLOCKUI' && locked && !held) { held = true; alert('written'); }\n"
            "}\n";
        Game g{o};
        g.Start();
        const xcb_window_t w = g.MainWindow();
        ASSERT_NE(w, 0u) << g.Err();
        std::vector<xcb_window_t> boxes;
        ASSERT_TRUE(WaitUntil([&] { return !(boxes = g.Boxes(w)).empty(); }, 60)) << g.Err();
        // The box speaks with the skin's name.
        EXPECT_EQ(g.xc.Title(boxes[0]), "E2E Patcher");

        // Neither the close box nor Escape closes the window now.
        g.xc.RequestClose(w);
        Xdotool(g.x.Name(), {"key", "--window", std::to_string(w), "Escape"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        int code = -1;
        EXPECT_FALSE(g.Exited(code));
        EXPECT_TRUE(g.xc.Viewable(w));

        // The box closed, "UnlockUI" arrives: the window may go.
        g.xc.RequestClose(boxes[0]);
        ASSERT_TRUE(WaitUntil([&] { return g.Boxes(w).empty(); }, 10));
        ASSERT_TRUE(WaitUntil(
            [&] {
                g.xc.RequestClose(w);
                return g.Exited(code);
            },
            30))
            << g.Err();
        EXPECT_EQ(code, 0) << g.Err();
    }
}

TEST(Window, APressOnStartThatMovesAPixelStartsTheGameAndTheWindowStaysPut) {
    Game g{Options{}};
    g.Start();
    const xcb_window_t w = g.MainWindow();
    ASSERT_NE(w, 0u) << g.Err();
    ASSERT_TRUE(WaitUntil([&] { return Near(g.Shot(w).pixel(cStart), cGreen); }, 60)) << g.Err();
    const auto press = [&](QPoint At) {
        Xdotool(g.x.Name(), {"mousemove", "--sync", std::to_string(At.x()), std::to_string(At.y()),
                             "mousedown", "1"});
    };
    const auto moveTo = [&](QPoint At) {
        Xdotool(g.x.Name(),
                {"mousemove", "--sync", std::to_string(At.x()), std::to_string(At.y())});
    };

    // A drag from the background takes its origin at that press.
    QRect place = g.xc.Geometry(w);
    press(place.topLeft() + QPoint(200, 150));
    moveTo(place.topLeft() + QPoint(230, 170));
    Xdotool(g.x.Name(), {"mouseup", "1"});
    ASSERT_TRUE(WaitUntil(
        [&] { return g.xc.Geometry(w).topLeft() == place.topLeft() + QPoint(30, 20); }, 10))
        << g.xc.Geometry(w).x() << "," << g.xc.Geometry(w).y();

    // A press on Start, a hand that moves a pixel, the release: no drag,
    // the click counts.
    place = g.xc.Geometry(w);
    press(place.topLeft() + cStart);
    moveTo(place.topLeft() + cStart + QPoint(1, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(g.xc.Geometry(w).topLeft(), place.topLeft());
    Xdotool(g.x.Name(), {"mouseup", "1"});
    ASSERT_TRUE(WaitUntil([&] { return !g.Started().empty(); }, 30)) << g.Err();
    int code = -1;
    ASSERT_TRUE(g.WaitExit(code)) << g.Err();
    EXPECT_EQ(code, 0);
}

TEST(Window, AFolderHeldByAnotherPatcherOffersNoStart) {
    Options o;
    o.FinishOnConnectionFailure = true; // a held folder is no connection failure
    o.ExitButton = true;
    Game g{o};
    // The first patcher, updating this game.
    vesk::TFolderLock first;
    ASSERT_EQ(first.Acquire(g.game.path() + "/"), vesk::TFolderLock::flLocked);
    g.Start();
    const xcb_window_t w = g.MainWindow();
    ASSERT_NE(w, 0u) << g.Err();
    ASSERT_TRUE(WaitUntil([&] { return g.xc.Title(w) == "FAILED"; }, 60)) << g.Err();
    ASSERT_TRUE(WaitUntil([&] { return Near(g.Shot(w).pixel(cExit), cBlue); }, 10)) << g.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(g.xc.Title(w), "FAILED"); // no "complete" followed
    const QImage shot = g.Shot(w);
    KeepScreenshot(shot, "window-folder-held");
    // Start is shown greyed out; a click on it starts nothing.
    EXPECT_FALSE(Near(shot.pixel(cStart), cGreen)) << std::hex << shot.pixel(cStart);
    EXPECT_FALSE(Near(shot.pixel(cStart), cGrey, 2)) << std::hex << shot.pixel(cStart);
    ClickAt(g.x.Name(), g.xc.Geometry(w).topLeft() + cStart);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(g.Started().empty());
    EXPECT_FALSE(Exists(g.game / "a.txt")); // nothing was written meanwhile
    // The window can be closed: Escape does it.
    Xdotool(g.x.Name(), {"key", "--window", std::to_string(w), "Escape"});
    int code = -1;
    ASSERT_TRUE(g.WaitExit(code, 30)) << g.Err();
    EXPECT_EQ(code, 0);
}

TEST(Window, AGameThatCannotStartIsExplainedAndTheWindowStays) {
    Game g{Options{}};
    ::unlink((g.game / "game.sh").c_str());
    g.Start();
    const xcb_window_t w = g.MainWindow();
    ASSERT_NE(w, 0u) << g.Err();
    ASSERT_TRUE(WaitUntil([&] { return Near(g.Shot(w).pixel(cStart), cGreen); }, 60)) << g.Err();
    // Enter presses Start; the game is missing: a box says so.
    Xdotool(g.x.Name(), {"key", "--window", std::to_string(w), "Return"});
    std::vector<xcb_window_t> boxes;
    ASSERT_TRUE(WaitUntil([&] { return !(boxes = g.Boxes(w)).empty(); }, 30)) << g.Err();
    EXPECT_EQ(g.xc.Title(boxes[0]), "E2E Patcher");
    KeepScreenshot(g.xc.Grab(g.xc.Geometry(boxes[0])), "box-cannot-start");
    Xdotool(g.x.Name(), {"key", "--window", std::to_string(boxes[0]), "Return"});
    ASSERT_TRUE(WaitUntil([&] { return g.Boxes(w).empty(); }, 10));
    // The window stays for another try.
    int code = -1;
    EXPECT_FALSE(g.Exited(code));
    EXPECT_TRUE(g.xc.Viewable(w));
    g.xc.RequestClose(w);
    ASSERT_TRUE(g.WaitExit(code)) << g.Err();
    EXPECT_EQ(code, 0);
}

TEST(Window, TabMovesAVisibleFocusBetweenTheButtonsAndEnterPressesIt) {
    Options o;
    o.ExitButton = true;
    Game g{o};
    g.Start();
    const xcb_window_t w = g.MainWindow();
    ASSERT_NE(w, 0u) << g.Err();
    ASSERT_TRUE(WaitUntil([&] { return Near(g.Shot(w).pixel(cStart), cGreen); }, 60)) << g.Err();
    ASSERT_TRUE(WaitUntil([&] { return Near(g.Shot(w).pixel(cExit), cBlue); }, 10)) << g.Err();
    // The window has the keyboard, as after the player's click on it.
    Xdotool(g.x.Name(), {"windowfocus", "--sync", std::to_string(w)});
    const QPoint startCorner(260, 230), exitCorner(140, 230);
    const auto outlined = [&](QPoint Corner, QRgb Fill) {
        return !Near(g.Shot(w).pixel(Corner), Fill);
    };
    EXPECT_FALSE(outlined(startCorner, cGreen));
    EXPECT_FALSE(outlined(exitCorner, cBlue));
    const auto key = [&](const char* Key) {
        Xdotool(g.x.Name(), {"key", "--window", std::to_string(w), Key});
    };
    // Start comes first (the skin's order), then Exit, then Start again.
    key("Tab");
    ASSERT_TRUE(WaitUntil([&] { return outlined(startCorner, cGreen); }, 10));
    EXPECT_FALSE(outlined(exitCorner, cBlue));
    KeepScreenshot(g.Shot(w), "window-focus-start");
    key("Tab");
    ASSERT_TRUE(WaitUntil([&] { return outlined(exitCorner, cBlue); }, 10));
    EXPECT_FALSE(outlined(startCorner, cGreen));
    key("Tab");
    ASSERT_TRUE(WaitUntil([&] { return outlined(startCorner, cGreen); }, 10));
    // Enter presses the button that has the focus: Start.
    key("Return");
    ASSERT_TRUE(WaitUntil([&] { return !g.Started().empty(); }, 30)) << g.Err();
    int code = -1;
    ASSERT_TRUE(g.WaitExit(code)) << g.Err();
    EXPECT_EQ(code, 0);
}

TEST(Window, AFailedRunDisablesStartUnlessTheGameMayStartAnyway) {
    for (const bool finishAnyway : {false, true}) {
        SCOPED_TRACE(finishAnyway ? "FinishOnConnectionFailure" : "plain");
        Options o;
        o.Reachable = false;
        o.FinishOnConnectionFailure = finishAnyway;
        Game g{o};
        g.Start();
        const xcb_window_t w = g.MainWindow();
        ASSERT_NE(w, 0u) << g.Err();
        // The caption follows the signals: "FAILED", then the "complete" that
        // lets the game start anyway.
        const std::string last = finishAnyway ? "COMPLETE" : "FAILED";
        ASSERT_TRUE(WaitUntil([&] { return g.xc.Title(w) == last; }, 60)) << g.Err();
        // The button is shown either way: in its own colour, or greyed out.
        // The script's OnEvent runs before the window's handlers, so the
        // caption may change a moment before the button does.
        QRgb pixel = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                pixel = g.Shot(w).pixel(cStart);
                return finishAnyway ? Near(pixel, cGreen) : !Near(pixel, cGrey, 2);
            },
            10))
            << std::hex << pixel;
        KeepScreenshot(g.Shot(w), finishAnyway ? "window-failed-start-anyway" : "window-failed");
        EXPECT_EQ(Near(pixel, cGreen), finishAnyway) << std::hex << pixel;

        ClickAt(g.x.Name(), g.xc.Geometry(w).topLeft() + cStart);
        int code = -1;
        if (finishAnyway) {
            ASSERT_TRUE(WaitUntil([&] { return !g.Started().empty(); }, 30)) << g.Err();
            ASSERT_TRUE(g.WaitExit(code)) << g.Err();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            EXPECT_TRUE(g.Started().empty());
            EXPECT_FALSE(g.Exited(code));
            g.xc.RequestClose(w);
            ASSERT_TRUE(g.WaitExit(code)) << g.Err();
        }
        EXPECT_EQ(code, 0);
    }
}

TEST(Window, ARunawayScriptIsStoppedAndTheWindowGoesOn) {
    Options o;
    o.Script = "var spun = false;\n"
               "function OnEvent(name) {\n"
               "    if (!spun) { spun = true; for (;;) {} }\n"
               "    mainWindow.title = name;\n"
               "}\n";
    Game g{o};
    g.Start({"VESK_MESSAGE_BOXES=stderr"});
    const xcb_window_t w = g.MainWindow();
    ASSERT_NE(w, 0u) << g.Err();
    ASSERT_TRUE(WaitUntil([&] { return Near(g.Shot(w).pixel(cStart), cGreen); }, 90)) << g.Err();
    EXPECT_NE(g.Err().find("Script error in OnEvent(\""), std::string::npos) << g.Err();
    EXPECT_NE(g.Err().find("the script was stopped after running for 5 s. OnEvent is not called "
                           "again in this run."),
              std::string::npos)
        << g.Err();
    // The script is not called any more; the window answers the player.
    EXPECT_EQ(g.xc.Title(w), "E2E Patcher");
    ClickAt(g.x.Name(), g.xc.Geometry(w).topLeft() + cStart);
    ASSERT_TRUE(WaitUntil([&] { return !g.Started().empty(); }, 30)) << g.Err();
    int code = -1;
    ASSERT_TRUE(g.WaitExit(code)) << g.Err();
    EXPECT_EQ(code, 0);
}

} // namespace

namespace {

// The process running Program with no arguments (the patcher in normal
// mode), or 0.
pid_t RunningProgram(const std::string& Program) {
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        char exe[4096];
        const std::string proc = "/proc/" + std::string(e->d_name);
        const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0 || std::string(exe, size_t(n)) != Program) continue;
        std::string cmdline;
        try {
            cmdline = ReadFile(proc + "/cmdline");
        } catch (...) {
            continue;
        }
        if (cmdline.find('\0') + 1 == cmdline.size()) found = pid;
    }
    ::closedir(d);
    return found;
}

TEST(Window, SelfUpdateHandsOverThroughTmpExeAndTheNewVersionRuns) {
    Game g{Options{}};
    // The new version carries its skin inside, with a script that tells it
    // apart; its checksum is what the server announces.
    TempDir stage;
    Options newer;
    newer.Script = "function OnEvent(name) { mainWindow.title = 'NEW ' + name; }\n";
    g.MakeSkin(newer).Save(stage / "new.conf");
    const RunResult embed =
        RunTool({"embed", PatcherPath(), stage / "new.conf", "-o", stage / "new"});
    ASSERT_EQ(embed.exitCode, 0) << embed.err;
    const std::string newBytes = ReadFile(stage / "new");
    MakeRGZ(g.server / "files/patcher.rgz", {{"vesk.exe", newBytes}});
    g.remote.PatcherSum = FileSum(stage / "new");
    g.remote.PatcherPath = "patcher.rgz";
    WriteFile(g.server / "remote.ini", g.remote.Text());

    // The programs of the hand-off outlive their parents: they come to this
    // process, so the new version can be waited for as a child.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The old window downloads the new patcher, starts it and closes itself.
    g.Start();
    int code = -1;
    ASSERT_TRUE(g.WaitExit(code, 90)) << g.Err();
    EXPECT_EQ(code, 0) << g.Err();
    EXPECT_FALSE(Exists(g.game / "a.txt"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !Exists(g.game / "tmp.exe") && Exists(g.game / "vesk") &&
                   ReadFile(g.game / "vesk") == newBytes;
        },
        90))
        << (Exists(g.game / "tmp.exe") ? "tmp.exe still there" : "tmp.exe gone");

    // The new version carries on by itself, once: it patches and waits for
    // Start.
    ASSERT_TRUE(WaitUntil([&] { return (g.pid = RunningProgram(g.game / "vesk")) > 0; }, 60))
        << g.Err();
    const xcb_window_t w = g.MainWindow();
    ASSERT_NE(w, 0u) << g.Err();
    ASSERT_TRUE(WaitUntil([&] { return g.xc.Title(w) == "NEW COMPLETE"; }, 60))
        << g.xc.Title(w) << "\n"
        << g.Err();
    EXPECT_EQ(ReadFile(g.game / "a.txt"), "first");
    g.xc.RequestClose(w);
    ASSERT_TRUE(g.WaitExit(code)) << g.Err();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Window, AMessageBoxOnScreenEndsTheProgramWhenClosed) {
    // Without "config.ini" the patcher can only say so.
    Game g{Options{}};
    ::unlink((g.game / "vesk.conf").c_str());
    g.Start();
    std::vector<xcb_window_t> boxes;
    ASSERT_TRUE(WaitUntil([&] { return !(boxes = g.xc.Windows(g.pid)).empty(); }, 60)) << g.Err();
    EXPECT_EQ(g.xc.Title(boxes[0]), "Vesk Patcher");
    KeepScreenshot(g.xc.Grab(g.xc.Geometry(boxes[0])), "box-no-configuration");
    int code = -1;
    EXPECT_FALSE(g.Exited(code));
    Xdotool(g.x.Name(), {"key", "--window", std::to_string(boxes[0]), "Return"});
    ASSERT_TRUE(g.WaitExit(code, 30)) << g.Err();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(Exists(g.game / "status.dat"));
}

} // namespace
