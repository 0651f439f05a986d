// Operator commands for a skin: skin render draws the window offscreen in one
// state of a run; skin check lists the controls with their pictures and
// names what is missing.
#include "Command.h"
#include "config/LibConfigStream.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "ui/QtEnvironment.h"
#include "ui/SkinRender.h"

#include <QApplication>

#include <cstdlib>
#include <iostream>
#include <memory>

namespace {

const char* kRenderUsage =
    "usage: vesk-tool skin render (--container FILE | --conf FILE) -o SHOT.png\n"
    "                             [--state idle|patching|complete|failed] [--progress N]\n"
    "\n"
    "Builds the window's background and controls from the configuration offscreen,\n"
    "as a player would see them, and writes a screenshot (PNG). No patch server is\n"
    "needed: the state is shown by handing the controls the signals of a run\n"
    "(patching: a download status and the progress; complete and failed: the end\n"
    "of a run, with the button states that follow). --progress N sets the percent\n"
    "the progress bars show (default: none when idle or failed, 50 while patching,\n"
    "100 when complete). A notice box shows its page when the address answers\n"
    "within 5 seconds; otherwise a placeholder marks its place, with the address\n"
    "and the reason. A bitmap background's see-through colour is transparent in\n"
    "the screenshot.\n"
    "--container FILE  a configuration container\n"
    "--conf FILE       a config.ini; pictures are read from its folder\n"
    "Prints the screenshot's size and each notice box's state; pictures the\n"
    "controls could not load are named on standard error.";

const char* kCheckUsage =
    "usage: vesk-tool skin check (--container FILE | --conf FILE)\n"
    "\n"
    "Lists every control the configuration builds, one line each in the order of\n"
    "the sections (\"Button START at 420,280, hook Start\", ...), followed by its\n"
    "pictures with their sizes (\"  Default 'images/start.png' 96x32\"), then one\n"
    "line per problem: \"missing: picture ...\" for pictures the container lacks,\n"
    "\"unreadable: ...\" for pictures that do not decode or have an extension the\n"
    "control does not show, \"missing: font ...\" for label fonts not installed\n"
    "here, and \"warning: ...\" lines. Exits 1 when anything is missing or\n"
    "unreadable.";

struct TSkinInput {
    vesk::TConfStream Conf;
    std::unique_ptr<vesk::TFileStream> File;
    vesk::TMemoryStream Ini;
    std::string AppFolder;
};

std::string AbsoluteFolderOf(const std::string& Path) {
    std::string dir = vesk::ExtractFileDir(Path);
    if (dir.empty()) dir = ".";
    if (dir[0] != '/') dir = vesk::JoinPath(vesk::GetCurrentDir(), dir);
    if (dir.back() != '/') dir += '/';
    return dir;
}

// Reads the skin without writing to or locking the container.
bool LoadSkin(const std::string& Container, const std::string& Conf, TSkinInput& In,
              std::string& Why) {
    try {
        if (!Container.empty()) {
            if (!vesk::FileExists(Container)) {
                Why = "cannot open container '" + Container + "'";
                return false;
            }
            In.File = std::make_unique<vesk::TFileStream>(Container, vesk::fmOpenRead);
            if (!In.Conf.Load(*In.File)) {
                Why = "cannot read container '" + Container + "': " + In.Conf.LastError();
                return false;
            }
            if (!In.Conf.Get("config.ini", In.Ini)) {
                Why = "the container holds no \"config.ini\"";
                return false;
            }
            In.AppFolder = AbsoluteFolderOf(Container);
        } else {
            vesk::TFileStream f(Conf, vesk::fmOpenRead);
            In.Ini.CopyFrom(f, f.Size());
            In.AppFolder = AbsoluteFolderOf(Conf);
            In.Conf.DebugPath = In.AppFolder; // pictures lie beside config.ini
        }
    } catch (const vesk::EVeskError& e) {
        Why = e.what();
        return false;
    }
    In.Ini.SetPosition(0);
    return true;
}

// The options both commands share; false after a usage error (Code is set).
bool ParseSource(const vesktool::Command& Self, const vesktool::Args& A, size_t& I,
                 std::string& Container, std::string& Conf, int& Code) {
    const std::string& a = A[I];
    if (a != "--container" && a != "--conf") return false;
    if (I + 1 >= A.size()) {
        Code = vesktool::UsageError(Self, a + " needs a file");
        return true;
    }
    (a == "--container" ? Container : Conf) = A[++I];
    return true;
}

// One offscreen application for the command's lifetime.
struct TOffscreenApp {
    int Argc = 1;
    char Name[10] = "vesk-tool";
    char* Argv[2] = {Name, nullptr};
    std::unique_ptr<QApplication> App;
    TOffscreenApp() {
        vesk::UseOffscreenPlatform();
        vesk::PrepareQtEnvironment();
        App = std::make_unique<QApplication>(Argc, Argv);
    }
};

int Render(const vesktool::Args& A) {
    static const vesktool::Command self{"skin render", "", kRenderUsage, nullptr};
    std::string container, conf, out, state = "idle";
    int progress = -1, code = 0;
    for (size_t i = 0; i < A.size(); ++i) {
        if (ParseSource(self, A, i, container, conf, code)) {
            if (code) return code;
        } else if (A[i] == "-o" || A[i] == "--output") {
            if (i + 1 >= A.size()) return vesktool::UsageError(self, "-o needs a file");
            out = A[++i];
        } else if (A[i] == "--state") {
            if (i + 1 >= A.size()) return vesktool::UsageError(self, "--state needs a state");
            state = A[++i];
        } else if (A[i] == "--progress") {
            if (i + 1 >= A.size()) return vesktool::UsageError(self, "--progress needs a number");
            char* end = nullptr;
            const long n = std::strtol(A[++i].c_str(), &end, 10);
            if (A[i].empty() || *end || n < 0 || n > 100)
                return vesktool::UsageError(self, "--progress takes a percent from 0 to 100");
            progress = int(n);
        } else {
            return vesktool::UsageError(self, "unexpected argument \"" + A[i] + "\"");
        }
    }
    if (container.empty() == conf.empty())
        return vesktool::UsageError(self, "give exactly one of --container and --conf");
    if (out.empty()) return vesktool::UsageError(self, "-o SHOT.png needed");
    vesk::TSkinRenderOptions options;
    if (!vesk::SkinStateFromName(state, options.State))
        return vesktool::UsageError(self, "unknown state \"" + state + "\"");
    options.Progress = progress;

    TSkinInput in;
    std::string why;
    if (!LoadSkin(container, conf, in, why)) return vesktool::Fail(why);
    TOffscreenApp app;
    vesk::TSkinRenderResult r = vesk::RenderSkin(in.Conf, in.Ini, in.AppFolder, options);
    if (!r.Error.empty()) return vesktool::Fail(r.Error);
    for (const std::string& p : r.Problems)
        std::cerr << "vesk-tool: warning: " << p << "\n";
    if (!r.Image.save(QString::fromStdString(out), "PNG"))
        return vesktool::Fail("cannot write '" + out + "'");
    std::cout << out << ": " << r.Image.width() << "x" << r.Image.height() << ", state " << state
              << "\n";
    for (const std::string& b : r.NoticeBoxes)
        std::cout << "notice box " << b << "\n";
    return 0;
}

int Check(const vesktool::Args& A) {
    static const vesktool::Command self{"skin check", "", kCheckUsage, nullptr};
    std::string container, conf;
    int code = 0;
    for (size_t i = 0; i < A.size(); ++i) {
        if (ParseSource(self, A, i, container, conf, code)) {
            if (code) return code;
        } else {
            return vesktool::UsageError(self, "unexpected argument \"" + A[i] + "\"");
        }
    }
    if (container.empty() == conf.empty())
        return vesktool::UsageError(self, "give exactly one of --container and --conf");
    TSkinInput in;
    std::string why;
    if (!LoadSkin(container, conf, in, why)) return vesktool::Fail(why);
    TOffscreenApp app;
    vesk::TSkinCheckResult r = vesk::CheckSkin(in.Conf, in.Ini);
    if (!r.Error.empty()) return vesktool::Fail(r.Error);
    for (const std::string& l : r.Lines)
        std::cout << l << "\n";
    if (!r.Missing.empty() || !r.Warnings.empty()) std::cout << "\n";
    for (const std::string& l : r.Missing)
        std::cout << l << "\n";
    for (const std::string& l : r.Warnings)
        std::cout << l << "\n";
    return r.Missing.empty() ? 0 : 1;
}

} // namespace

VESK_COMMAND("skin render", "draw a skin's window offscreen into a screenshot", kRenderUsage,
             Render);
VESK_COMMAND("skin check", "list a skin's controls and pictures, naming what is missing",
             kCheckUsage, Check);
