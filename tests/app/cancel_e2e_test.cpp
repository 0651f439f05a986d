// Cancel as a player uses it: the real patcher on a real X server (Xvfb),
// downloading from a loopback server that sends slowly. Its Cancel button
// and its close box end the program at once, not once the downloads are
// over, and leave the game where the last whole patch left it.
#include "GameFixture.h"
#include "RunControl.h"
#include "Servers.h"
#include "SkinFixture.h"
#include "TestSupport.h"
#include "XSession.h"

#include "patch/Database.h"
#include "patch/ModulePatch.h"
#include "platform/FolderLock.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vesktest;

namespace {

const QSize cWindow(400, 300);
const QPoint cCancel(50, 250); // the cancel button's middle (20,230 60x40)

struct SlowGame {
    XServer x;
    XClient xc{x.Name()};
    TempDir server, game, runtime;
    HttpServer http{server.path()};
    pid_t pid = -1;
    std::string errFile = game / "stderr.txt";

    SlowGame() {
        MakeVeskPatch(server / "files/1.vsk", 0x30, {{"a.txt", "first"}}, {}, true);
        // Over a minute through the slow route (1 KiB every 20 ms at most).
        MakeVeskPatch(server / "files/2.vsk", 0x30, {{"b.bin", Noise(4 << 20, 9)}}, {}, true);
        WriteFile(server / "patchlist.txt", "1 1.vsk\n2 2.vsk\n");
        RemoteIni remote;
        remote.FileURL = http.url("__slow/files/");
        WriteFile(server / "remote.ini", remote.Text());
        ::chmod(runtime.path().c_str(), 0700);

        Skin s;
        s.Add("config.ini",
              "[Config:Main]\nRootURL='" + http.url() +
                  "'\nRemoteConfigFile='remote.ini'\nStatusFile='status.dat'\n"
                  "DefaultGRF='data.grf'\nClientEXE='game.sh'\n"
                  "[Config:Window]\nStyle='none'\nBackground='bg.bmp'\n"
                  "[Config:Misc]\nTitle='Cancel Patcher'\n"
                  "[Label:Status]\nLeft=20 Top=20 Width=360 Height=20\nFontColor=$FFFFFF\n"
                  "Hook='StatusChange'\n"
                  "[Button:Start]\nDefault='start.png'\nLeft=260 Top=230\nHook='Start'\n"
                  "[Button:Cancel]\nDefault='cancel.png'\nLeft=20 Top=230\nHook='Cancel'\n");
        s.Picture("bg.bmp", Solid(cWindow.width(), cWindow.height(), QColor(90, 90, 90)), "BMP");
        s.Picture("start.png", Solid(120, 40, Qt::green), "PNG");
        s.Picture("cancel.png", Solid(60, 40, Qt::darkRed), "PNG");
        s.Add("Scripts/main.js", "");
        for (const auto& [name, data] : LanguageFiles())
            s.Add(name, data);
        s.Save(game / "vesk.conf");
        WriteFile(game / "vesk", ReadFile(PatcherPath()));
        ::chmod((game / "vesk").c_str(), 0755);
    }
    ~SlowGame() {
        if (pid > 0) KillAndReap(pid);
    }
    void Start() {
        pid = SpawnIn(game.path(), {game / "vesk"},
                      {"DISPLAY=" + x.Name(), "QT_QPA_PLATFORM=xcb",
                       "XDG_RUNTIME_DIR=" + runtime.path(), "ASAN_OPTIONS=detect_leaks=0"},
                      errFile);
    }
    std::string Err() const { return Exists(errFile) ? ReadFile(errFile) : std::string(); }
    xcb_window_t MainWindow() { return xc.WaitForWindow(pid, cWindow, 60); }
    bool Exited(int& Code) { return Ended(pid, Code) ? (pid = -1, true) : false; }
    std::string PatchID() const {
        if (!Exists(game / "status.dat")) return "";
        return vesk::TDatabase(game / "status.dat").GetSysVariable("patch_id").ToText();
    }
};

TEST(CancelWindow, ButtonOrCloseBoxEndsTheProgramInTheMiddleOfADownload) {
    for (const bool closeBox : {false, true}) {
        SCOPED_TRACE(closeBox ? "close box" : "Cancel button");
        SlowGame g;
        g.Start();
        const xcb_window_t w = g.MainWindow();
        ASSERT_NE(w, 0u) << g.Err();
        // The first patch is in; the second is on its way.
        ASSERT_TRUE(WaitUntil([&] { return g.PatchID() == "1"; }, 60)) << g.Err();
        EXPECT_TRUE(vesk::TFolderLock::IsHeld(g.game.path()));
        // While the first patch was written the interface was locked; the
        // request is repeated until the window has taken it.
        int code = -1;
        const bool ended = WaitUntil(
            [&] {
                if (closeBox)
                    g.xc.RequestClose(w);
                else
                    ClickAt(g.x.Name(), g.xc.Geometry(w).topLeft() + cCancel);
                return WaitUntil([&] { return g.Exited(code); }, 0.3);
            },
            // Well before the second patch could have arrived.
            10);
        ASSERT_TRUE(ended) << g.Err();
        EXPECT_EQ(code, 0) << g.Err();
        EXPECT_EQ(g.PatchID(), "1");
        EXPECT_EQ(ReadFile(g.game / "a.txt"), "first");
        EXPECT_FALSE(Exists(g.game / "b.bin"));
        for (const auto& name : vesk::ListDirectory(g.game.path()))
            EXPECT_FALSE(vesk::IsPatchLeftoverName(name)) << name;
        EXPECT_FALSE(vesk::TFolderLock::IsHeld(g.game.path()));
    }
}

} // namespace
