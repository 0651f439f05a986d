#include "app/StartUp.h"

#include "app/MainObject.h"
#include "config/ConfigConst.h"
#include "config/EmbedOptions.h"
#include "config/LibConfigStream.h"
#include "config/ModularEngine.h"
#include "patch/EngineContext.h"
#include "patch/HeadlessRun.h"
#include "patch/ModuleUpdatePatcher.h"
#include "platform/CrashReporter.h"
#include "platform/EmbeddedResource.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/SafeDir.h"
#include "platform/Streams.h"
#include "script/MessageBox.h"
#include "ui/MainThreadBridge.h"
#include "ui/QtEnvironment.h"
#include "ui/VeskForm.h"
#include "ui/VeskPlayer.h"
#include "ui/WebView.h"

#include <QApplication>
#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vesk::app {

namespace {
constexpr int cAttempts = 11;
constexpr auto cRetryDelay = std::chrono::milliseconds(1000);

bool EnvSet(const char* Name) {
    const char* v = std::getenv(Name);
    return v && *v;
}

// True when the configuration builds a notice box (a web view).
bool WantsNoticeBox(TMemoryStream& Ini) {
    TModularEngine parser;
    const bool parsed = parser.LoadFromStream(Ini);
    Ini.SetPosition(0);
    return parsed && !parser.GetByType(mtuiNoticeBox).empty();
}

// Set while the first windows are made when this program chose it, so that
// the game client started later does not inherit it.
bool gRhiSetHere = false;

// A message box needs the application object; without a display the core
// one serves the scripts alone.
std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, bool Gui, bool WebView) {
    // The patcher never starts a web engine without its sandbox: as root
    // it makes no web view at all.
    PrepareQtEnvironment(false);
    // Readying the X server's OpenGL at start (for the shared context a web
    // view draws with) costs a software-rendered desktop a few hundred
    // milliseconds; a window without a web view draws without it.
    const bool noGl = Gui && !WebView && !EnvSet("QT_XCB_GL_INTEGRATION");
    if (noGl) ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    // A web view draws through OpenGL: a window made for plain drawing would
    // be destroyed and made again when the notice box joins it after the
    // first paint, and the player would see it vanish for a moment. Such a
    // window is made ready for the web view from the start.
    gRhiSetHere = Gui && WebView && !EnvSet("QT_WIDGETS_RHI");
    if (gRhiSetHere) ::setenv("QT_WIDGETS_RHI", "1", 1);
    if (!Gui) return std::make_unique<QCoreApplication>(argc, argv);
    auto app = std::make_unique<QApplication>(argc, argv);
    // Read once: the game client started later keeps its OpenGL.
    if (noGl) ::unsetenv("QT_XCB_GL_INTEGRATION");
    return app;
}

std::string ScriptFailure(const TScriptEngine::TResult& Result) {
    return "Script error in main.js: " + Result.Error.toStdString();
}
} // namespace

TProcessMode ChooseMode(const std::vector<std::string>& Args, std::string& Target) {
    Target.clear();
    if (Args.empty()) return pmNormal;
    if (Args[0] == "@idunno" && Args.size() > 1 && !Args[1].empty()) {
        Target = Args[1];
        return pmCopy;
    }
    if (Args[0] == "@ucu") return pmCleanup;
    return pmNormal;
}

bool HasDisplay() {
    return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY") || EnvSet("QT_QPA_PLATFORM");
}

bool FolderWritable(const std::string& Dir) {
    const int dir = ::open(Dir.empty() ? "." : Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    // An unnamed file leaves nothing behind, whatever happens next.
    int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    int err = fd < 0 ? errno : 0;
    if (fd < 0 && err != EACCES && err != EPERM && err != EROFS) {
        // File systems without unnamed files say so in various ways: a
        // named probe file tells instead.
        std::mt19937 gen(uint32_t(std::time(nullptr)) ^ uint32_t(::getpid()));
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            const std::string probe =
                "veskneedle" + std::to_string(std::uniform_int_distribution<int>(0, 9999998)(gen));
            fd = ::openat(dir, probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
            err = fd < 0 ? errno : 0;
            if (fd >= 0) ::unlinkat(dir, probe.c_str(), 0);
            if (fd < 0 && err != EEXIST) break;
        }
    }
    ::close(dir);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // A full disk is no question of rights: root would not help.
    return err == ENOSPC || err == EDQUOT;
}

bool NeedsElevation() {
    // Root never elevates again: a folder root cannot write stays so.
    if (::geteuid() == 0) return false;
    // The program folder is where the patcher writes, wherever it was
    // started from.
    return !FolderWritable(AppDir());
}

namespace {
// The session variables an elevated restart carries: the display and the
// language, so the elevated patcher shows its window in the same session
// and speaks the player's language. Nothing else is taken from the switches.
constexpr const char* cSessionNames[] = {
    "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",    "QT_QPA_PLATFORM",
    "LANG",    "LC_ALL",     "LC_MESSAGES",     "VESK_MESSAGE_BOXES", "VESK_CODEPAGE"};

bool IsSessionName(std::string_view Name) {
    for (const char* n : cSessionNames)
        if (Name == n) return true;
    return false;
}
} // namespace

std::vector<std::string> ElevationArgv(const std::string& Pkexec, const std::string& Program,
                                       const std::vector<std::string>& Args) {
    std::vector<std::string> argv{Pkexec, Program};
    auto pass = [&](const std::string& Name, const std::string& Value) {
        argv.push_back(cSessionSwitch);
        argv.push_back(Name + "=" + Value);
    };
    for (const char* name : cSessionNames)
        if (EnvSet(name)) pass(name, std::getenv(name));
    if (!EnvSet("XAUTHORITY") && EnvSet("HOME") && EnvSet("DISPLAY")) {
        const std::string cookie = std::string(std::getenv("HOME")) + "/.Xauthority";
        if (FileExists(cookie)) pass("XAUTHORITY", cookie);
    }
    argv.push_back(cArgsSwitch);
    argv.insert(argv.end(), Args.begin(), Args.end());
    return argv;
}

bool TakeSessionSwitches(std::vector<std::string>& Args) {
    if (Args.empty() || (Args[0] != cSessionSwitch && Args[0] != cArgsSwitch)) return false;
    size_t i = 0;
    while (i + 1 < Args.size() && Args[i] == cSessionSwitch) {
        const std::string& pair = Args[i + 1];
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && IsSessionName(std::string_view(pair).substr(0, eq)))
            ::setenv(pair.substr(0, eq).c_str(), pair.c_str() + eq + 1, 1);
        i += 2;
    }
    if (i < Args.size() && Args[i] == cArgsSwitch) ++i;
    Args.erase(Args.begin(), Args.begin() + std::ptrdiff_t(i));
    return true;
}

bool ElevateSelf(const std::vector<std::string>& Args) {
    if (::access(cPkexec, X_OK) != 0) return false;
    std::vector<std::string> argv = ElevationArgv(cPkexec, ExePath(), Args);
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // pkexec answers 126 when the user refused and 127 when it could not
    // authorise or run the program.
    return !(WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) &&
           !WIFSIGNALED(status);
}

namespace {

bool WriteAll(int Fd, const char* Data, size_t Size) {
    while (Size > 0) {
        const ssize_t n = ::write(Fd, Data, Size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        Data += n;
        Size -= size_t(n);
    }
    return true;
}

// Puts a copy of Source in place of the file Name of the folder Dir: the
// new program is written beside the old one under a temporary name, made
// durable and executable, and only then renamed over it. Whatever fails
// (a full disk among others), the old program stays whole.
bool ReplaceProgram(const std::string& Source, const std::string& Dir, const std::string& Name) {
    const int dir = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const int in = ::open(Source.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string temp = TReplaceFile::TempName(Name);
    int out = -1;
    bool ok = false;
    struct stat st {};
    if (in >= 0 && ::fstat(in, &st) == 0) {
        for (int attempt = 0; attempt < 2 && out < 0; ++attempt) {
            out = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600);
            // What an interrupted copy left under the temporary name goes.
            if (out < 0 && (errno != EEXIST || ::unlinkat(dir, temp.c_str(), 0) != 0)) break;
        }
    }
    if (out >= 0) {
        ok = true;
        std::vector<char> buf(1 << 16);
        for (;;) {
            const ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            if (!WriteAll(out, buf.data(), size_t(n))) {
                ok = false;
                break;
            }
        }
        mode_t mode = (st.st_mode & 07777) | S_IXUSR;
        if (mode & S_IRGRP) mode |= S_IXGRP;
        if (mode & S_IROTH) mode |= S_IXOTH;
        ok = ok && ::fchmod(out, mode) == 0;
        // Root keeps the owner of the program it replaces: a root-owned
        // patcher would lock the player out of later updates.
        struct stat old {};
        if (ok && ::geteuid() == 0 &&
            ::fstatat(dir, Name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
            (void)::fchown(out, old.st_uid, old.st_gid);
        ok = ::fsync(out) == 0 && ok;
        ok = ::close(out) == 0 && ok;
        ok = ok && ::renameat(dir, temp.c_str(), dir, Name.c_str()) == 0;
        if (ok)
            ::fsync(dir);
        else
            ::unlinkat(dir, temp.c_str(), 0);
    }
    if (in >= 0) ::close(in);
    ::close(dir);
    return ok;
}

} // namespace

void CopyMode(const std::string& Name, bool Restart) {
    // The hand-off always passes a bare file name of the program folder.
    if (Name.empty() || Name.find('/') != std::string::npos || Name == "." || Name == "..") return;
    const std::string target = AppDir() + Name;
    bool copied = false;
    for (int attempt = 1; attempt <= cAttempts && !copied; ++attempt) {
        copied = ReplaceProgram(ExePath(), AppDir(), Name);
        if (!copied && attempt < cAttempts) std::this_thread::sleep_for(cRetryDelay);
    }
    // The old name is started in any case, to clean up; only a new program
    // there is asked to carry on with the player's run. An old one would
    // find the update still due and hand over again, without end.
    std::vector<std::string> argv{target, "@ucu"};
    if (copied && Restart) argv.push_back(cRestartSwitch);
    RunProcess(argv, raSelf);
}

void CleanupMode(bool Restart) {
    const std::string tmp = AppDir() + "tmp.exe";
    for (int attempt = 1; attempt <= cAttempts; ++attempt) {
        // A file that is already gone needs no more attempts.
        if (DeleteFile(tmp) || !PathExists(tmp)) break;
        if (attempt < cAttempts) std::this_thread::sleep_for(cRetryDelay);
    }
    // The player's run carries on in the updated patcher, started once.
    if (Restart) RunProcess({ExePath()}, raSelf);
}

void ShowMessage(const std::string& Text, bool Error) {
    ShowMessageBox(QString::fromStdString(Text), Error ? miError : miNone);
}

namespace {

// Normal mode with a window: the skinned window, the music, the message
// loop. Returns once the window has closed (or could not be built).
void RunWindow(TMainObject& MainObject, QApplication& App) {
    auto form = std::make_unique<TVeskForm>(MainObject);
    if (!form->BackgroundLoaded()) {
        form.reset();
        ShowMessage(cBackgroundMissingMessage);
        return;
    }
    SetCurrentDir(AppDir());
    // Every run gets its own identity on the taskbar.
    std::mt19937 gen(std::random_device{}());
    QGuiApplication::setDesktopFileName(
        QStringLiteral("Vesk_%1").arg(std::uniform_int_distribution<int>(0, 16777214)(gen)));

    auto player = std::make_unique<TVeskPlayer>(*MainObject->LocalOptions->BGM, form.get());
    player->Play();
    form->show();
    if (gRhiSetHere) ::unsetenv("QT_WIDGETS_RHI");
    App.exec();
    player.reset();
    // The window and its controls go before the main object whose handlers
    // and scripts they use.
    form.reset();
}

// Normal mode without a display: the patching run drawn in the terminal.
void RunTerminal(TMainObject& MainObject, THeadlessDriver& Driver) {
    std::cerr << cCaption << ": " << cNoDisplayMessage << std::endl;
    SetCurrentDir(AppDir());
    THeadlessOptions options;
    options.AppFolder = AppDir();
    options.Terminal = ::isatty(2) == 1;
    Driver.Run(MainObject.Context(), options);
}

} // namespace

int Main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // An elevated restart brings the session's display and language as
    // switches before the program's own arguments (pkexec passes no
    // environment).
    TakeSessionSwitches(args);
    std::srand(unsigned(std::time(nullptr)));
    SetAppPaths();
    InstallCrashReporter("vesk", DefaultCrashLogPath());

    const bool gui = HasDisplay();
    // Root shows no web content: the operator's page, often over plain http
    // and never signed, would be rendered by a browser running as root
    // without its sandbox. The notice box stays hidden as after a failed
    // page.
    const bool root = ::geteuid() == 0;
    if (root) RefuseWebViews("web content is not shown by a patcher running as root");
    std::unique_ptr<QCoreApplication> app;
    QApplication* guiApp = nullptr;
    auto startQt = [&](bool WebView) {
        app = MakeApplication(argc, argv, gui, WebView && !root);
        guiApp = qobject_cast<QApplication*>(app.get());
        if (guiApp)
            // An error nothing handled is also shown on screen before the end.
            SetCrashMessageHook([](const std::string& Text) {
                if (QThread::currentThread() == qApp->thread()) ShowMessage(Text, true);
            });
    };

    if (NeedsElevation()) {
        if (!ElevateSelf(args)) {
            startQt(false);
            ShowMessage(cElevateFailedMessage, true);
        }
        return 0;
    }

    // The container: appended to the program file, or the ".conf" beside it.
    std::unique_ptr<TFileStream> exeFile;
    std::unique_ptr<TSubStream> resource;
    auto conf = std::make_unique<TConfStream>();
    int64_t offset = 0, length = 0;
    try {
        if (FindEmbeddedResource(ExePath(), offset, length)) {
            exeFile = std::make_unique<TFileStream>(ExePath(), fmOpenRead);
            resource = std::make_unique<TSubStream>(*exeFile, offset, length);
            conf->Load(*resource);
        } else {
            conf->Load(ChangeFileExt(ExePath(), ".conf"));
        }
    } catch (const EVeskError&) {
        // An unreadable container holds no entries; loose files still serve.
    }
    if (!args.empty() && args[0] == "@vesk_dbg") conf->DebugPath = AppDir() + "Tools/";

    TMemoryStream ini;
    const bool haveIni = conf->Get("config.ini", ini);
    ini.SetPosition(0);
    startQt(haveIni && WantsNoticeBox(ini));
    if (!haveIni) {
        ShowMessage(cNoConfigMessage);
        return 0;
    }

    std::string target;
    const TProcessMode mode = ChooseMode(args, target);

    // The main object reads the language texts now, from the folder the
    // program was started in, where "config.ini" was found too.
    std::unique_ptr<TMainThreadBridge> bridge;
    THeadlessDriver driver;
    TEngineHooks hooks;
    if (guiApp) {
        bridge = std::make_unique<TMainThreadBridge>();
        hooks.RunOnMainThread = bridge->Handover();
    } else {
        hooks = driver.Hooks();
    }
    int exitCode = 0;
    {
        TMainObject mainObject(conf.get(), hooks, AppDir());

        const TScriptEngine::TResult script = mainObject.LoadScript(QStringLiteral("main.js"));
        if (!script.Ok) {
            ShowMessage(ScriptFailure(script), true);
            exitCode = 1;
        } else if (!mainObject.InitConfig(ini)) {
            // "Config parsing error around line N", and why where the parser can tell.
            ShowMessage(mainObject->ConfigParser->ErrorText());
        } else if (mode == pmCopy) {
            CopyMode(target, args.size() > 2 && args[2] == cRestartSwitch);
        } else if (mode == pmCleanup) {
            CleanupMode(args.size() > 1 && args[1] == cRestartSwitch);
        } else if (guiApp) {
            RunWindow(mainObject, *guiApp);
        } else {
            RunTerminal(mainObject, driver);
        }
    }
    // The main object has stopped its threads: nothing reads the container
    // or hands work over any more.
    bridge.reset();
    conf.reset();
    resource.reset();
    exeFile.reset();
    return exitCode;
}

} // namespace vesk::app
