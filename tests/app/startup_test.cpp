// The patcher's start-up as a process: what it says about bad input (with
// message boxes sent to standard error), the run in a terminal when there is
// no display, the language texts beside a loose "config.ini", and the crash
// reporter of both programs.
#include "GameFixture.h"
#include "RunControl.h"
#include "Servers.h"
#include "SkinFixture.h"
#include "TestSupport.h"
#include "XSession.h"

#include "app/StartUp.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vesktest;
using namespace vesk::app;
using vesk::ExtractFileName;

namespace {

const std::string cLsan =
    "LSAN_OPTIONS=suppressions=" + std::string(VESK_SOURCE_DIR) + "/tests/app/lsan.supp";

// A game folder holding the patcher and a patch site on the disk.
struct Folder {
    TempDir site, game, runtime;
    ConfigIni ini;
    Folder() {
        MakeVeskPatch(site / "files/1.vsk", 0x30, {{"a.txt", "patched"}}, {}, true);
        RemoteIni remote;
        remote.FileURL = "file://" + site.path() + "/files/";
        WriteFile(site / "remote.ini", remote.Text());
        WriteFile(site / "patchlist.txt", "1 1.vsk\n");
        ini.RootURL = "file://" + site.path() + "/";
        WriteFile(game / "vesk", ReadFile(PatcherPath()));
        ::chmod((game / "vesk").c_str(), 0755);
        ::chmod(runtime.path().c_str(), 0700);
    }
    // A window skin: the main options, a background, the given script.
    Skin WindowSkin(const std::string& Script, const std::string& Background = "bg.png") const {
        Skin s;
        s.Add("config.ini", ini.Text() + "[Config:Window]\nStyle='none'\nBackground='" +
                                Background + "'\n[Config:Misc]\nTitle='Start-up'\n");
        s.Picture("bg.png", Solid(120, 80, Qt::gray), "PNG");
        s.Add("Scripts/main.js", Script);
        for (const auto& [name, data] : LanguageFiles())
            s.Add(name, data);
        return s;
    }
    // The patcher with a window on Qt's offscreen screen, boxes on
    // standard error.
    std::vector<std::string> Offscreen() const {
        return {"/usr/bin/env",
                "-u",
                "DISPLAY",
                "-u",
                "WAYLAND_DISPLAY",
                "QT_QPA_PLATFORM=offscreen",
                "VESK_MESSAGE_BOXES=stderr",
                "XDG_RUNTIME_DIR=" + runtime.path(),
                cLsan,
                game / "vesk"};
    }
    std::vector<std::string> Terminal() const {
        return {"/usr/bin/env",    "-u", "DISPLAY",         "-u",
                "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", game / "vesk"};
    }
};

RunResult RunIn(const std::string& Dir, const std::vector<std::string>& Argv) {
    std::string cmd = "cd '" + Dir + "' && exec";
    for (const auto& a : Argv)
        cmd += " '" + a + "'";
    return Run({"/bin/sh", "-c", cmd});
}

TEST(StartUpMessages, BadInputIsNamedAndEndsTheProgram) {
    struct Case {
        const char* what;
        std::function<void(Folder&, Skin&)> damage;
        const char* message;
        int exitCode;
    } cases[] = {
        {"no config.ini", [](Folder& f, Skin&) { ::unlink((f.game / "vesk.conf").c_str()); },
         "Vesk Patcher: Vesk Patcher cannot launch without configuration data.", 0},
        {"config.ini that does not parse",
         [](Folder&, Skin& s) { s.Add("config.ini", "[Config:Main]\nRootURL==1\n"); },
         "Vesk Patcher: Config parsing error around line 2", 0},
        {"background missing", [](Folder& f, Skin& s) { s = f.WindowSkin("", "nothere.png"); },
         "Vesk Patcher: Can not load background image.", 0},
        {"background that does not decode",
         [](Folder&, Skin& s) { s.Add("bg.png", std::string("\x89PNG\r\n\x1a\n") + "broken"); },
         "Vesk Patcher: Can not load background image.", 0},
        {"no main.js", [](Folder&, Skin& s) { s.Files.erase("Scripts/main.js"); },
         "Vesk Patcher: Script error in main.js: Vesk Patcher: Could not load file \"main.js\"", 1},
        {"syntax error", [](Folder&, Skin& s) { s.Add("Scripts/main.js", "// fine\nvar x = ;\n"); },
         "Vesk Patcher: Script error in main.js: SyntaxError: ", 1},
        {"exception",
         [](Folder&, Skin& s) {
             s.Add("Scripts/main.js", "var a = 1;\nthrow new Error('the operator slipped');\n");
         },
         "Script error in main.js: Error: the operator slipped (Scripts/main.js, line 2)", 1},
        {"require of a missing file",
         [](Folder&, Skin& s) { s.Add("Scripts/main.js", "require('lib/none.js');\n"); },
         "Script error in main.js: Vesk Patcher: Could not load file \"lib/none.js\"", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        Skin s = f.WindowSkin("alert('main.js ran');\n");
        f.WindowSkin("").Save(f.game / "vesk.conf");
        c.damage(f, s);
        if (Exists(f.game / "vesk.conf")) s.Save(f.game / "vesk.conf");
        const RunResult r = RunIn(f.game.path(), f.Offscreen());
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // Nothing was patched, nothing written.
        EXPECT_FALSE(Exists(f.game / "a.txt"));
        EXPECT_FALSE(Exists(f.game / "status.dat"));
    }
}

TEST(StartUpMessages, ScriptErrorsWhileRunningAreReportedAndTheWindowGoesOn) {
    Folder f;
    f.WindowSkin("alert('main.js ran', 1, true, null);\n"
                 "function OnEvent(name) {\n"
                 "    if (name === 'STATUS') undefinedFunction();\n"
                 "    if (name === 'COMPLETE') { mainWindow.width = 0; }\n"
                 "    if (name === 'FAILED') { mainWindow.height = 100000; }\n"
                 "}\n")
        .Save(f.game / "vesk.conf");
    const std::string err = f.game / "err.txt";
    const pid_t pid = SpawnIn(f.game.path(), f.Offscreen(), {}, err);
    const auto text = [&] { return Exists(err) ? ReadFile(err) : std::string(); };
    const bool seen =
        WaitUntil([&] { return text().find("OnEvent(\"COMPLETE\")") != std::string::npos; }, 60);
    KillAndReap(pid);
    ASSERT_TRUE(seen) << text();
    const std::string out = text();
    EXPECT_NE(out.find("Vesk Patcher: main.js ran1truenull"), std::string::npos) << out;
    EXPECT_NE(out.find("Script error in OnEvent(\"STATUS\"): ReferenceError: undefinedFunction is "
                       "not defined (Scripts/main.js, line 3)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Script error in OnEvent(\"COMPLETE\"): RangeError: mainWindow.width must "
                       "be between 1 and 8192, not 0"),
              std::string::npos)
        << out;
    // The script's errors did not keep the run or its handlers from going on.
    EXPECT_EQ(ReadFile(f.game / "a.txt"), "patched");
}

TEST(TerminalRun, WithoutADisplayThePatcherSaysSoAndPatchesInTheTerminal) {
    Folder f;
    f.WindowSkin("function OnEvent(name) { if (name === 'COMPLETE') alert('seen ' + name); }\n")
        .Save(f.game / "vesk.conf");
    const RunResult r = RunIn(f.game.path(), f.Terminal());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("no display found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Patching complete"), std::string::npos) << r.err;
    // The script saw the run's signals; its alert went to the terminal.
    EXPECT_NE(r.err.find("Vesk Patcher: seen COMPLETE"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(f.game / "a.txt"), "patched");
}

TEST(TerminalRun, LanguageFilesBesideALooseConfigIniAreRead) {
    // The program lies elsewhere and has no container: "config.ini", the
    // language files and the script are loose files of the start folder.
    Folder f;
    TempDir start;
    WriteFile(start / "config.ini", f.ini.Text());
    for (const auto& [name, data] : LanguageFiles())
        WriteFile(start / name, data);
    WriteFile(start / "Scripts/main.js", "var loose = true;\n");
    const RunResult r = RunIn(start.path(), f.Terminal());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(f.game / "a.txt"), "patched");
    // The status texts come from the language files found there.
    EXPECT_NE(r.err.find("Patching complete"), std::string::npos) << r.err;
}

// A TCP port that takes connections and never answers.
struct SilentServer {
    int fd = -1;
    int port = 0;
    SilentServer() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(fd); }
};

TEST(CrashReporter, BothProgramsReportAFatalSignalBesideThemselves) {
    SilentServer silent;
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
    Folder f;
    ConfigIni ini = f.ini;
    ini.RootURL = url;
    MakeContainer(f.game / "vesk.conf", ini.Text());
    WriteFile(f.game / "vesk-tool", ReadFile(ToolPath()));
    ::chmod((f.game / "vesk-tool").c_str(), 0755);
    struct Case {
        const char* program;
        std::vector<std::string> argv;
    } cases[] = {
        {"vesk", f.Terminal()},
        {"vesk-tool", {f.game / "vesk-tool", "fetch", url + "x", "-o", f.game / "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string err = f.game / (std::string(c.program) + ".err");
        const pid_t pid = SpawnIn(f.game.path(), c.argv, {}, err);
        // Waiting for the server that never answers.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ::kill(pid, SIGSEGV);
        EXPECT_EQ(WaitExit(pid), 128 + SIGSEGV);
        const std::string log = f.game / (std::string(c.program) + "-crash.log");
        ASSERT_TRUE(Exists(log));
        for (const std::string& text : {ReadFile(err), ReadFile(log)}) {
            EXPECT_NE(text.find(std::string("*** ") + c.program + " crashed"), std::string::npos)
                << text;
            EXPECT_NE(text.find("fatal signal 11: SIGSEGV (invalid memory access), sent by "
                                "process " +
                                std::to_string(::getpid())),
                      std::string::npos)
                << text;
            // Its own functions are named in the backtrace.
            EXPECT_NE(text.find("(_ZN4vesk"), std::string::npos) << text;
        }
    }
}

// The player: user 65534 (nobody), without groups.
const std::vector<std::string> cPlayer = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups"};

std::vector<std::string> AsPlayer(std::vector<std::string> Argv) {
    Argv.insert(Argv.begin(), cPlayer.begin(), cPlayer.end());
    return Argv;
}

// Lets the player reach Path (and read what lies there); Own gives it to
// the player.
void OpenTo(const std::string& Path, bool Own) {
    ::chmod(Path.c_str(), Own ? 0700 : 0755);
    if (Own) {
        ASSERT_EQ(::chown(Path.c_str(), 65534, 65534), 0);
    }
}

// Whether the patcher asks for root is decided by its own folder, not by the
// folder it was started from; and the elevation runs /usr/bin/pkexec
// itself, never a pkexec or env found on the player's PATH.
TEST(Elevation, TheProgramFolderDecidesAndNothingIsTakenFromThePath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the patcher as another user";
    TempDir bin, marks, start;
    OpenTo(bin.path(), false);
    ::chmod(marks.path().c_str(), 0777);
    ::chmod(start.path().c_str(), 0777);
    for (const char* name : {"pkexec", "env"}) {
        WriteFile(bin / name, "#!/bin/sh\necho \"$@\" > '" + marks / name + "'\n");
        ::chmod((bin / name).c_str(), 0755);
    }
    struct Case {
        const char* what;
        bool playerOwnsFolder;
        std::string from; // the folder the player starts it from
        bool elevates;
    } cases[] = {
        {"writable program folder, started from /", true, "/", false},
        {"read-only program folder, started from a writable folder", false, start.path(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        f.WindowSkin("").Save(f.game / "vesk.conf");
        OpenTo(f.site.path(), false);
        OpenTo(f.game.path(), c.playerOwnsFolder);
        const RunResult r =
            RunIn(c.from, AsPlayer({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                    "QT_QPA_PLATFORM", "PATH=" + bin.path() + ":/usr/bin:/bin",
                                    f.game / "vesk"}));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (c.elevates) {
            // No pkexec here (or none that may ask the player): refused.
            EXPECT_NE(r.err.find(cElevateFailedMessage), std::string::npos) << r.err;
            EXPECT_FALSE(Exists(f.game / "a.txt"));
        } else {
            EXPECT_EQ(r.err.find(cElevateFailedMessage), std::string::npos) << r.err;
            EXPECT_EQ(ReadFile(f.game / "a.txt"), "patched");
        }
        EXPECT_FALSE(Exists(marks / "pkexec")) << ReadFile(marks / "pkexec");
        EXPECT_FALSE(Exists(marks / "env")) << ReadFile(marks / "env");
    }
}

// The elevated restart: pkexec runs the program by its path, whatever the
// path holds, and the session's display and language travel as switches the
// elevated patcher applies itself before it looks at its own arguments.
TEST(Elevation, TheRestartCarriesTheSessionAsSwitchesAndTheArgumentsUnchanged) {
    const std::string program = "/opt/a=b/my \"game\"/vesk";
    const std::vector<std::string> args = {"@vesk_dbg", "x=y", cArgsSwitch, "\"q\"", ""};
    for (const char* name : {"XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM",
                             "LC_ALL", "LC_MESSAGES", "VESK_MESSAGE_BOXES", "VESK_CODEPAGE"})
        ::unsetenv(name);
    const char* home = std::getenv("HOME");
    const std::string oldHome = home ? home : "";
    ::setenv("HOME", "/nonexistent-home", 1);
    ::setenv("DISPLAY", ":7", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    const std::vector<std::string> argv = ElevationArgv(cPkexec, program, args);
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[0], "/usr/bin/pkexec");
    EXPECT_EQ(argv[1], program);
    for (size_t i = 2; i < argv.size(); ++i) {
        EXPECT_NE(argv[i], program);
        EXPECT_NE(ExtractFileName(argv[i]), "env") << argv[i];
    }

    if (oldHome.empty())
        ::unsetenv("HOME");
    else
        ::setenv("HOME", oldHome.c_str(), 1);

    // The elevated side, which pkexec gives a bare environment.
    ::unsetenv("DISPLAY");
    ::unsetenv("LANG");
    std::vector<std::string> got(argv.begin() + 2, argv.end());
    EXPECT_TRUE(TakeSessionSwitches(got));
    EXPECT_EQ(got, args);
    EXPECT_STREQ(std::getenv("DISPLAY"), ":7");
    EXPECT_STREQ(std::getenv("LANG"), "de_DE.UTF-8");

    // Only the session's names are set from switches; arguments without
    // switches are left alone.
    ::unsetenv("LD_PRELOAD");
    std::vector<std::string> hostile = {
        cSessionSwitch, "LD_PRELOAD=/tmp/x.so", cSessionSwitch, "LC_ALL=C", cArgsSwitch, "@ucu"};
    EXPECT_TRUE(TakeSessionSwitches(hostile));
    EXPECT_EQ(hostile, std::vector<std::string>{"@ucu"});
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
    EXPECT_STREQ(std::getenv("LC_ALL"), "C");
    std::string target;
    EXPECT_EQ(ChooseMode(hostile, target), pmCleanup);
    std::vector<std::string> plain = {"@idunno", "vesk"};
    EXPECT_FALSE(TakeSessionSwitches(plain));
    EXPECT_EQ(plain, (std::vector<std::string>{"@idunno", "vesk"}));
    ::unsetenv("LC_ALL");

    // The real program, started as pkexec starts it: bare environment, the
    // switches first. Its display comes from the switches (a window on the
    // offscreen screen, whose missing background is named), and "@ucu" after
    // them still selects cleanup mode.
    Folder f;
    f.WindowSkin("", "nothere.png").Save(f.game / "vesk.conf");
    RunResult r = RunIn(f.game.path(),
                        {"/usr/bin/env", "-i", cLsan, f.game / "vesk", cSessionSwitch,
                         "QT_QPA_PLATFORM=offscreen", cSessionSwitch, "VESK_MESSAGE_BOXES=stderr",
                         cSessionSwitch, "XDG_RUNTIME_DIR=" + f.runtime.path(), cArgsSwitch});
    EXPECT_NE(r.err.find("Vesk Patcher: Can not load background image."), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("no display found"), std::string::npos) << r.err;
    WriteFile(f.game / "tmp.exe", "leftover");
    r = RunIn(f.game.path(), {"/usr/bin/env", "-i", cLsan, f.game / "vesk", cSessionSwitch,
                              "LANG=C", cArgsSwitch, "@ucu"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Exists(f.game / "tmp.exe"));
}

// A patcher running as root renders no web page: its notice box stays
// hidden as after a page that failed, and the page is never asked for.
TEST(RootRun, TheNoticeBoxShowsNoWebContent) {
    if (::geteuid() != 0) GTEST_SKIP() << "the patcher must run as root here";
    XServer x;
    Folder f;
    TempDir web;
    const std::string log = web / "requests.log";
    HttpServer http(web.path(), log);
    WriteFile(web / "notice.html", "<html><body style='background:#16213a'>news</body></html>");
    Skin s = f.WindowSkin("");
    s.Add("config.ini", f.ini.Text() +
                            "[Config:Window]\nStyle='none'\nBackground='bg.png'\n"
                            "[NoticeBox:News]\nURL='" +
                            http.url("notice.html") + "'\nLeft=10 Top=10\nWidth=100 Height=60\n");
    s.Save(f.game / "vesk.conf");
    const std::string err = f.game / "err.txt";
    const pid_t pid =
        SpawnIn(f.game.path(), {f.game / "vesk"},
                {"DISPLAY=" + x.Name(), "QT_QPA_PLATFORM=xcb",
                 "XDG_RUNTIME_DIR=" + f.runtime.path(), "ASAN_OPTIONS=detect_leaks=0"},
                err);
    const auto text = [&] { return Exists(err) ? ReadFile(err) : std::string(); };
    const bool refused = WaitUntil(
        [&] {
            return text().find("notice box NEWS: web content is not shown by a patcher running "
                               "as root") != std::string::npos &&
                   Exists(f.game / "a.txt");
        },
        90);
    KillAndReap(pid);
    EXPECT_TRUE(refused) << text();
    const std::string requests = Exists(log) ? ReadFile(log) : std::string();
    EXPECT_EQ(requests.find("notice.html"), std::string::npos) << requests;
}

} // namespace

// Linked in, the browser engine's libraries would cost every start some
// 80 ms before the window could be drawn, with or without a notice box: the
// patcher carries its web view as a module it opens only for a notice box.
TEST(StartUp, ThePatcherDoesNotLinkTheBrowserEngine) {
    FILE* p = ::popen(("readelf -d '" + PatcherPath() + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string needed;
    char line[512];
    while (std::fgets(line, sizeof line, p))
        if (std::strstr(line, "(NEEDED)")) needed += line;
    ASSERT_EQ(::pclose(p), 0);
    EXPECT_NE(needed.find("libQt6Widgets"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("WebEngine"), std::string::npos) << needed;
}
