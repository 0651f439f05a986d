// vesk-tool skin render and skin check, run as an operator runs them: the
// demo skin packed into a container, its notice page served on loopback,
// screenshots read back and compared with the skin's own pictures.
#include "QtTestEnv.h"
#include "RunControl.h"
#include "Servers.h"
#include "SkinFiles.h"

#include "config/LibConfigStream.h"
#include "platform/Streams.h"
#include "ui/SkinRender.h"

#include <QImage>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using vesktest::RunTool;
using vesktest::TempDir;

namespace {

// Both TDemo's staged copies and Picture read the demo skin from the source tree.
const std::string kDemo = std::string(VESK_SOURCE_DIR) + "/examples/demo";

// The demo skin staged in a folder with RootURL replaced, and packed.
struct TDemo {
    TempDir Dir;
    std::string Container;
    std::string Conf;
    explicit TDemo(const std::string& RootURL, const std::string& Extra = "") {
        // The skin's patches and site folders are dropped from the copy before it is packed.
        vesktest::Run({"cp", "-R", kDemo, Dir / "skin"});
        vesktest::RemoveTree(Dir / "skin/patches");
        vesktest::RemoveTree(Dir / "skin/site");
        Conf = Dir / "skin/config.ini";
        std::string ini = vesktest::ReadFile(Conf);
        const size_t at = ini.find("RootURL=");
        // Replaces the text from "RootURL=" up to, but not including, the newline with the quoted
        // address. Extra sections are then appended after the edited text.
        ini.replace(at, ini.find('\n', at) - at, "RootURL='" + RootURL + "'");
        vesktest::WriteFile(Conf, ini + Extra);
        Container = Dir / "demo.conf";
        // This uses EXPECT because a constructor cannot end the test. The container is written as
        // demo.conf beside the staged skin.
        EXPECT_EQ(RunTool({"pack", Dir / "skin", "-o", Container}).exitCode, 0);
    }
};

// Converting to ARGB32 makes pixel() return 32-bit values with alpha that compare directly with
// the screenshots.
QImage Picture(const std::string& Rel) {
    return QImage(QString::fromStdString(kDemo + "/" + Rel)).convertToFormat(QImage::Format_ARGB32);
}

// The screenshot holds Pic at (X, Y): every pixel of the picture that is
// opaque matches.
bool Shows(const QImage& Shot, const QImage& Pic, int X, int Y) {
    for (int y = 0; y < Pic.height(); ++y)
        for (int x = 0; x < Pic.width(); ++x) {
            const QRgb p = Pic.pixel(x, y);
            // Only fully opaque pixels must match, and only in their RGB bits, so translucent
            // edges and the shot's alpha are ignored.
            if (qAlpha(p) != 255) continue;
            if ((Shot.pixel(X + x, Y + y) & 0xFFFFFF) != (p & 0xFFFFFF)) return false;
        }
    return true;
}

// Runs "skin render" into a fresh temporary folder. The counter gives each call its own file name,
// and the image is loaded in the return expression while the folder still exists.
QImage Render(const std::vector<std::string>& Args, vesktest::RunResult* Out = nullptr) {
    static int n = 0;
    TempDir out;
    const std::string shot = out / ("shot" + std::to_string(++n) + ".png");
    std::vector<std::string> a = {"skin", "render", "-o", shot};
    a.insert(a.end(), Args.begin(), Args.end());
    vesktest::RunResult r = RunTool(a);
    // Out is filled before the exit code is checked, so callers get the output even when that
    // check fails.
    if (Out) *Out = r;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return QImage(QString::fromStdString(shot)).convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// Any pixel of the area differs from the picture's.
bool Differs(const QImage& Shot, const QImage& Pic, QRect Area) {
    // Compares full ARGB values over the inclusive rectangle. The shot and the picture share
    // coordinates, as the full-window background does.
    for (int y = Area.top(); y <= Area.bottom(); ++y)
        for (int x = Area.left(); x <= Area.right(); ++x)
            if (Shot.pixel(x, y) != Pic.pixel(x, y)) return true;
    return false;
}

// Serves a notice page with an rgb(200, 30, 90) body and a 5-pixel lime border from a loopback
// HTTP server. The fixture also loads three demo pictures for comparison.
struct TDemoSite : ::testing::Test {
    TempDir Site;
    std::unique_ptr<vesktest::HttpServer> Http;
    std::unique_ptr<TDemo> Demo;
    QImage Bg = Picture("images/bg.png");
    QImage Start = Picture("images/start.png");
    QImage BarFront = Picture("images/bar_front.png");
    void SetUp() override {
        vesktest::WriteFile(Site / "notice.html",
                            "<html><body style='background: rgb(200, 30, 90); border: 5px solid "
                            "lime'>News</body></html>");
        Http = std::make_unique<vesktest::HttpServer>(Site.path());
        // The demo is staged after the server starts, because its RootURL is the server's address.
        Demo = std::make_unique<TDemo>(Http->url(""));
    }
    // The same rendering as the tool's, in this process (the web engine
    // starts once for all of them).
    QImage RenderHere(vesk::TSkinState State, int Progress = -1, int TimeoutMs = 5000,
                      vesk::TSkinRenderResult* Out = nullptr) {
        // The staged config.ini is read directly rather than the packed container, with the staged
        // skin folder as the base for its files.
        vesk::TConfStream conf;
        conf.DebugPath = Demo->Dir / "skin/";
        vesk::TMemoryStream ini(vesktest::ReadFile(Demo->Conf));
        vesk::TSkinRenderOptions o;
        o.State = State;
        o.Progress = Progress;
        o.NoticeTimeoutMs = TimeoutMs;
        vesk::TSkinRenderResult r = vesk::RenderSkin(conf, ini, Demo->Dir / "skin/", o);
        EXPECT_TRUE(r.Error.empty()) << r.Error;
        if (Out) *Out = r;
        return r.Image;
    }
};

TEST_F(TDemoSite, TheToolDrawsTheIdleWindowWithItsNoticePage) {
    vesktest::RunResult r;
    const QImage idle = Render({"--container", Demo->Container}, &r);
    // 560x340 is the demo background's size, as the check listing reports it.
    ASSERT_EQ(idle.size(), QSize(560, 340));
    EXPECT_NE(r.out.find("notice box NEWS: shown"), std::string::npos) << r.out;
    // The page fills the notice box, its border removed.
    EXPECT_EQ(QColor(idle.pixel(20 + 260, 60 + 95)), QColor(200, 30, 90));
    EXPECT_EQ(QColor(idle.pixel(21, 61)), QColor(200, 30, 90));
    // Idle: the start button is hidden, the background shows where it sits.
    EXPECT_FALSE(Shows(idle, Start, 420, 280));
    EXPECT_FALSE(Differs(idle, Bg, QRect(420, 280, 120, 36)));
    EXPECT_TRUE(Differs(idle, Bg, QRect(20, 258, 60, 16))); // "Starting..." is written
}

// The web view is a module the programs open for a notice box; on a system
// without the web engine's libraries the box is drawn as a placeholder and
// the rest of the window as ever. The libraries are hidden from one run in a
// mount namespace of its own.
TEST_F(TDemoSite, WithoutTheWebEngineTheNoticeBoxIsAPlaceholder) {
    // Looks the web engine widgets library up in the linker cache and takes the path after "=> "
    // on its line.
    const vesktest::RunResult where = vesktest::Run({"/sbin/ldconfig", "-p"});
    std::string lib;
    // The loop body runs at most once because of the break. The loop only scopes the search
    // position.
    for (size_t at = where.out.find("libQt6WebEngineWidgets.so.6 "); at != std::string::npos;) {
        const size_t arrow = where.out.find("=> ", at), end = where.out.find('\n', at);
        if (arrow != std::string::npos && arrow < end)
            lib = where.out.substr(arrow + 3, end - arrow - 3);
        break;
    }
    ASSERT_FALSE(lib.empty()) << where.out;
    TempDir out;
    const std::string shot = out / "nobrowser.png";
    // Inside the new mount namespace the library file is covered by /dev/null, so loading it fails
    // for this run only. Exit 77 marks a failed bind mount, and the test is skipped then.
    const std::string script = "mount --bind /dev/null '" + lib + "' || exit 77; exec '" +
                               vesktest::ToolPath() + "' skin render -o '" + shot +
                               "' --container '" + Demo->Container + "'";
    const vesktest::RunResult r = vesktest::Run({"unshare", "-m", "sh", "-c", script});
    // unshare itself fails without the privilege, or in a chroot whose "/" is no
    // mount point ("cannot change root filesystem propagation"): nothing ran then.
    if (r.exitCode == 77 || r.err.rfind("unshare:", 0) == 0 ||
        r.err.find("unshare failed") != std::string::npos)
        GTEST_SKIP() << "hiding a library in a mount namespace is not permitted: " << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The tool names the failed module on standard error and lists the box as a placeholder with
    // the page address.
    EXPECT_NE(r.err.find("cannot load the web module"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("notice box NEWS: placeholder (" + Http->url("notice.html") +
                         ": the page failed to load)"),
              std::string::npos)
        << r.out;
    const QImage idle = QImage(QString::fromStdString(shot)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(idle.size(), QSize(560, 340));
    // The page colour is absent at the box centre, while the status text is still drawn over the
    // background.
    EXPECT_NE(QColor(idle.pixel(20 + 260, 60 + 95)), QColor(200, 30, 90)); // no page
    EXPECT_TRUE(Differs(idle, Bg, QRect(20, 258, 60, 16)));                // "Starting..."
}

TEST_F(TDemoSite, EachStateShowsItsControls) {
    const QImage patching = RenderHere(vesk::ssPatching, 25);
    // A quarter of the 380-pixel fill picture.
    EXPECT_EQ(patching.pixel(20 + 50, 288), BarFront.pixel(50, 6));
    EXPECT_NE(patching.pixel(20 + 100, 288), BarFront.pixel(100, 6));
    EXPECT_FALSE(Shows(patching, Start, 420, 280));

    // In the complete state the start button shows, and the fill reaches x 370, near the end of
    // the picture.
    const QImage complete = RenderHere(vesk::ssComplete);
    EXPECT_TRUE(Shows(complete, Start, 420, 280));
    EXPECT_EQ(complete.pixel(20 + 370, 288), BarFront.pixel(370, 6));

    // The demo finishes on connection failure: a failed run ends enabled.
    const QImage failed = RenderHere(vesk::ssFailed);
    EXPECT_TRUE(Shows(failed, Start, 420, 280));
    EXPECT_NE(QImage(failed).pixel(20 + 370, 288), BarFront.pixel(370, 6)); // no progress
}

TEST_F(TDemoSite, PlaceholderWhenTheNoticeAddressNeverAnswers) {
    Demo = std::make_unique<TDemo>(Http->url("__hang/"));
    vesk::TSkinRenderResult r;
    // The test server never answers under __hang/, so with a 1500 ms notice timeout the box falls
    // back to a placeholder. The message reports that limit as 1 s.
    const QImage shot = RenderHere(vesk::ssIdle, -1, 1500, &r);
    ASSERT_EQ(r.NoticeBoxes.size(), 1u);
    EXPECT_NE(r.NoticeBoxes[0].find("NEWS: placeholder"), std::string::npos) << r.NoticeBoxes[0];
    EXPECT_NE(r.NoticeBoxes[0].find("no answer within 1 s"), std::string::npos);
    // The placeholder's veil over the background.
    EXPECT_TRUE(Differs(shot, Bg, QRect(100, 120, 2, 2)));
}

// The skin program reports a crash as vesk-tool's own, on standard error
// and in a log beside itself, like every other vesk-tool command.
TEST_F(TDemoSite, AFatalSignalInTheSkinProgramIsReported) {
    Demo = std::make_unique<TDemo>(Http->url("__hang/"));
    TempDir bin;
    const std::string tool = vesktest::ToolPath();
    // The skin program is copied alone into a new folder, so its crash log is written there,
    // beside itself.
    const std::string skin = bin / "vesk-tool-skin";
    vesktest::WriteFile(skin,
                        vesktest::ReadFile(tool.substr(0, tool.rfind('/')) + "/vesk-tool-skin"));
    ::chmod(skin.c_str(), 0755);
    const std::string err = bin / "err";
    // The notice page never answers, so the render waits for it.
    const pid_t pid = vesktest::Spawn(
        {skin, "render", "--container", Demo->Container, "-o", bin / "shot.png"}, err);
    // After 1.5 s the render is still waiting for the page, so SIGSEGV arrives mid-run. WaitExit
    // must report 128 plus the signal number.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(pid, SIGSEGV);
    EXPECT_EQ(vesktest::WaitExit(pid), 128 + SIGSEGV);
    const std::string log = bin / "vesk-tool-skin-crash.log";
    ASSERT_TRUE(vesktest::Exists(log));
    for (const std::string& text : {vesktest::ReadFile(err), vesktest::ReadFile(log)})
        EXPECT_NE(text.find("*** vesk-tool crashed"), std::string::npos) << text;
    // No screenshot is left after the crash.
    EXPECT_FALSE(vesktest::Exists(bin / "shot.png"));
}

// A BMP background becomes transparent wherever it has its corner pixel's colour. The magenta
// frame gets alpha 0, and the green 40x20 block inside stays opaque.
TEST(SkinRender, BitmapBackgroundIsShapedByItsCornerColour) {
    TempDir dir;
    QImage bmp(50, 40, QImage::Format_RGB32);
    bmp.fill(QColor(255, 0, 255));
    for (int y = 10; y < 30; ++y)
        for (int x = 5; x < 45; ++x)
            bmp.setPixel(x, y, qRgb(20, 120, 20));
    vesktest::WriteFile(dir / "bg.bmp", vesktest::Encode(bmp, "BMP"));
    vesktest::WriteFile(dir / "config.ini", "[Config:Window]\nBackground='bg.bmp'\n");
    const QImage shot = Render({"--conf", dir / "config.ini"});
    ASSERT_EQ(shot.size(), QSize(50, 40));
    EXPECT_EQ(qAlpha(shot.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(shot.pixel(49, 39)), 0);
    EXPECT_EQ(shot.pixel(20, 20), qRgb(20, 120, 20));
}

TEST(SkinRender, BadInputGivesClearErrors) {
    TempDir dir;
    vesktest::WriteFile(dir / "nobg.ini", "[Config:Window]\nBackground='gone.png'\n");
    vesktest::WriteFile(dir / "broken.ini", "[Config:Main\nRootURL=1\n");
    vesktest::WriteFile(dir / "ok.ini", "[Config:Window]\nBackground='bg.png'\n");
    vesktest::WriteFile(dir / "bg.png", vesktest::Encode(vesktest::Solid(8, 8, Qt::red), "PNG"));
    vesktest::WriteFile(dir / "junk.conf", "this is no container");
    // Exit code 1 covers input that cannot be loaded or written, and 2 covers bad command-line
    // use. Every error goes to standard error, with nothing on standard output.
    struct {
        std::vector<std::string> Args;
        int Code;
        const char* Says;
    } cases[] = {
        {{"--conf", dir / "nobg.ini", "-o", dir / "a.png"}, 1, "Can not load background image."},
        {{"--conf", dir / "broken.ini", "-o", dir / "a.png"},
         1,
         "Config parsing error around line"},
        {{"--conf", dir / "missing.ini", "-o", dir / "a.png"}, 1, "missing.ini"},
        {{"--container", dir / "junk.conf", "-o", dir / "a.png"}, 1, "cannot read container"},
        {{"--conf", dir / "ok.ini", "-o", dir / "no/such/folder/a.png"}, 1, "cannot write"},
        {{"--conf", dir / "ok.ini", "-o", dir / "a.png", "--state", "paused"}, 2, "unknown state"},
        {{"--conf", dir / "ok.ini", "-o", dir / "a.png", "--progress", "101"}, 2, "percent"},
        {{"--conf", dir / "ok.ini", "-o", dir / "a.png", "--progress", "x"}, 2, "percent"},
        {{"--conf", dir / "ok.ini"}, 2, "-o SHOT.png"},
        {{"-o", dir / "a.png"}, 2, "exactly one of"},
    };
    for (auto& c : cases) {
        std::vector<std::string> a = {"skin", "render"};
        a.insert(a.end(), c.Args.begin(), c.Args.end());
        vesktest::RunResult r = RunTool(a);
        // a[3] is the first argument after "skin render", which identifies the failing case in the
        // message.
        EXPECT_EQ(r.exitCode, c.Code) << a[3] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.Says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // The skin commands run in the program beside vesk-tool; without it they
    // say so.
    vesktest::Run({"cp", vesktest::ToolPath(), dir / "vesk-tool"});
    vesktest::RunResult alone =
        vesktest::Run({dir / "vesk-tool", "skin", "check", "--conf", dir / "ok.ini"});
    EXPECT_EQ(alone.exitCode, 1);
    EXPECT_NE(alone.err.find("the skin commands need vesk-tool-skin beside vesk-tool"),
              std::string::npos)
        << alone.err;
    EXPECT_EQ(RunTool({"skin", "render", "--help"}).exitCode, 0);
    EXPECT_EQ(RunTool({"skin", "check", "--help"}).exitCode, 0);
}

TEST(SkinCheck, ListsTheDemoSkin) {
    TDemo demo("http://127.0.0.1:9/");
    vesktest::RunResult r = RunTool({"skin", "check", "--container", demo.Container});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Each expected line must appear in the check output, and nothing may be reported missing.
    for (const char* line : {
             "Window background 'images/bg.png' 560x340\n",
             "Image LOGO: builds nothing\n",
             "NoticeBox NEWS at 20,60 size 520x190, page 'http://127.0.0.1:9/notice.html'\n",
             "Label STATUS at 20,258 size 380x16, font 'DejaVu Sans' 9 pt, hook StatusChange\n",
             "ProgressBar BAR at 20,282, pictures, hook ProgressChange\n",
             "  FrontImage 'images/bar_front.png' 380x12\n",
             "ProgressBar THIN at 20,300 size 380x4, colour bar $BE8A46, hook ProgressChange\n",
             "Button START at 420,280, hook Start\n",
             "  OnDown 'images/start_down.png' 120x36\n",
             "Button ABOUT at 460,4, mode 3 'Vesk demo patcher - a sample skin for operators.'\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("missing"), std::string::npos) << r.out;

    // The container a patcher carries reads the same.
    const std::string patcher = demo.Dir / "mypatcher";
    // Embedding the container into a copy of /bin/true makes a patcher file. Checking that file
    // must print exactly the same report as the bare container.
    ASSERT_EQ(RunTool({"embed", "/bin/true", demo.Container, "-o", patcher}).exitCode, 0);
    vesktest::RunResult shipped = RunTool({"skin", "check", "--container", patcher});
    EXPECT_EQ(shipped.exitCode, 0) << shipped.err;
    EXPECT_EQ(shipped.out, r.out);
}

TEST(SkinCheck, NamesWhatIsMissing) {
    // Extra adds a button with a missing picture and a BMP that buttons do not show, an
    // uninstalled font, a missing JPEG, and two Change keys. Of those keys, only ChangeNobody
    // names no notice box.
    TDemo demo("http://127.0.0.1:9/",
               "[Button:Broken]\nDefault='images/nope.png' OnHover='images/bg.bmp'\n"
               "ChangeNews='http://x/' ChangeNobody='http://y/'\n"
               "[Label:Fancy]\nFontName='No Such Font Family 42'\n"
               "[ProgressBar:Gone]\nFrontImage='images/gone.jpeg'\n");
    // The bogus bitmap is written after TDemo packed the skin, so the skin is packed again here.
    vesktest::WriteFile(demo.Dir / "skin/images/bg.bmp", "BM not a bitmap at all");
    ASSERT_EQ(RunTool({"pack", demo.Dir / "skin", "-o", demo.Container}).exitCode, 0);
    vesktest::RunResult r = RunTool({"skin", "check", "--container", demo.Container});
    // Exit code 1 when anything is missing or unreadable. ChangeNews gets no warning because it
    // matches the demo's NEWS box.
    EXPECT_EQ(r.exitCode, 1);
    for (const char* line : {
             "missing: picture 'images/nope.png' (BUTTON:BROKEN Default)\n",
             "unreadable: 'images/bg.bmp' has an extension this control does not show "
             "(BUTTON:BROKEN OnHover)\n",
             "missing: font 'No Such Font Family 42' is not installed (LABEL:FANCY FontName)\n",
             "missing: picture 'images/gone.jpeg' (PROGRESSBAR:GONE FrontImage)\n",
             "warning: CHANGENOBODY names no notice box (BUTTON:BROKEN CHANGENOBODY)\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("CHANGENEWS names"), std::string::npos);
}
