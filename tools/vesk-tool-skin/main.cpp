// vesk-tool-skin: the skin commands of vesk-tool, which hands them over to
// this program beside it: "vesk-tool skin render ARGS" runs
// "vesk-tool-skin render ARGS". skin render draws the window offscreen in one
// state of a run; skin check lists the controls with their pictures and names
// what is missing. Messages read as vesk-tool's own.
#include "SkinCommands.h"
#include "config/LibConfigStream.h"
#include "platform/CrashReporter.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "ui/QtEnvironment.h"
#include "ui/SkinRender.h"

#include <QApplication>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using TArgs = std::vector<std::string>;

// The name and usage text that UsageError prints for a subcommand.
struct TCommand {
    const char* Name;
    const char* Usage;
};

// Exit code 1 is for failures while running; usage errors return 2.
int Fail(const std::string& Msg) {
    std::cerr << "vesk-tool: " << Msg << "\n";
    return 1;
}

// Prints the message, a blank line and then the full usage text.
int UsageError(const TCommand& C, const std::string& Msg) {
    std::cerr << "vesk-tool " << C.Name << ": " << Msg << "\n\n" << C.Usage << "\n";
    return 2;
}

// Conf holds the container when one is loaded; Ini always receives the config.ini bytes; AppFolder
// is absolute and ends with "/".
struct TSkinInput {
    vesk::TConfStream Conf;
    vesk::TMemoryStream Ini;
    std::string AppFolder;
};

// "config.ini" has no folder part, so it becomes ".", is joined to the current folder, and gets a
// trailing "/". Only a leading "/" counts as already absolute.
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
    // The caller guarantees that exactly one of Container and Conf is set; a set Container decides
    // the branch. The library's EVeskError becomes Why and a false result; other exceptions reach
    // main.
    try {
        if (!Container.empty()) {
            if (!vesk::FileExists(Container)) {
                Why = "cannot open container '" + Container + "'";
                return false;
            }
            // A container file, or the one a patcher made with embed carries.
            if (!In.Conf.LoadShipped(Container)) {
                Why = "cannot read container '" + Container + "': " + In.Conf.LastError();
                return false;
            }
            // Loads the entry named config.ini out of the container into Ini.
            if (!In.Conf.Get("config.ini", In.Ini)) {
                Why = "the container holds no \"config.ini\"";
                return false;
            }
            In.AppFolder = AbsoluteFolderOf(Container);
        } else {
            if (!vesk::FileExists(Conf)) {
                Why = "cannot open '" + Conf + "': no such file";
                return false;
            }
            // In folder mode the whole file is copied into memory.
            vesk::TFileStream f(Conf, vesk::fmOpenRead);
            In.Ini.CopyFrom(f, f.Size());
            In.AppFolder = AbsoluteFolderOf(Conf);
            In.Conf.DebugPath = In.AppFolder; // pictures lie beside config.ini
        }
    } catch (const vesk::EVeskError& e) {
        Why = e.what();
        return false;
    }
    // Rewinds, so RenderSkin and CheckSkin read config.ini from its first byte.
    In.Ini.SetPosition(0);
    return true;
}

// The options both commands share; false after a usage error (Code is set).
bool ParseSource(const TCommand& Self, const TArgs& A, size_t& I, std::string& Container,
                 std::string& Conf, int& Code) {
    const std::string& a = A[I];
    if (a != "--container" && a != "--conf") return false;
    if (I + 1 >= A.size()) {
        Code = UsageError(Self, a + " needs a file");
        return true;
    }
    (a == "--container" ? Container : Conf) = A[++I];
    return true;
}

// One offscreen application for the command's lifetime.
struct TOffscreenApp {
    // QApplication keeps references to argc and argv, so they are members that live as long as
    // App. Name holds "vesk-tool" and its zero, exactly ten bytes.
    int Argc = 1;
    char Name[10] = "vesk-tool";
    char* Argv[2] = {Name, nullptr};
    std::unique_ptr<QApplication> App;
    TOffscreenApp() {
        // The platform must be chosen before the QApplication is constructed, which is when Qt
        // loads it.
        vesk::UseOffscreenPlatform();
        vesk::PrepareQtEnvironment();
        App = std::make_unique<QApplication>(Argc, Argv);
    }
};

int Render(const TArgs& A) {
    const TCommand self{"skin render", vesktool::kSkinRenderUsage};
    std::string container, conf, out, state = "idle";
    // -1 means no --progress was given; it passes to the renderer unchanged.
    int progress = -1, code = 0;
    for (size_t i = 0; i < A.size(); ++i) {
        if (ParseSource(self, A, i, container, conf, code)) {
            if (code) return code;
        } else if (A[i] == "-o" || A[i] == "--output") {
            if (i + 1 >= A.size()) return UsageError(self, "-o needs a file");
            out = A[++i];
        } else if (A[i] == "--state") {
            if (i + 1 >= A.size()) return UsageError(self, "--state needs a state");
            state = A[++i];
        } else if (A[i] == "--progress") {
            if (i + 1 >= A.size()) return UsageError(self, "--progress needs a number");
            char* end = nullptr;
            // strtol alone accepts "" as 0 and "50%" as 50, so the empty text and any leftover
            // character are refused as well as values outside 0..100.
            const long n = std::strtol(A[++i].c_str(), &end, 10);
            if (A[i].empty() || *end || n < 0 || n > 100)
                return UsageError(self, "--progress takes a percent from 0 to 100");
            progress = int(n);
        } else {
            return UsageError(self, "unexpected argument \"" + A[i] + "\"");
        }
    }
    // Equal emptiness means both or neither were given.
    if (container.empty() == conf.empty())
        return UsageError(self, "give exactly one of --container and --conf");
    if (out.empty()) return UsageError(self, "-o SHOT.png needed");
    vesk::TSkinRenderOptions options;
    if (!vesk::SkinStateFromName(state, options.State))
        return UsageError(self, "unknown state \"" + state + "\"");
    options.Progress = progress;

    TSkinInput in;
    std::string why;
    if (!LoadSkin(container, conf, in, why)) return Fail(why);
    // Created only after the skin has loaded, so a load failure exits before any Qt set-up.
    TOffscreenApp app;
    vesk::TSkinRenderResult r = vesk::RenderSkin(in.Conf, in.Ini, in.AppFolder, options);
    if (!r.Error.empty()) return Fail(r.Error);
    for (const std::string& p : r.Problems)
        std::cerr << "vesk-tool: warning: " << p << "\n";
    // Saved as PNG whatever extension the output name has.
    if (!r.Image.save(QString::fromStdString(out), "PNG"))
        return Fail("cannot write '" + out + "'");
    std::cout << out << ": " << r.Image.width() << "x" << r.Image.height() << ", state " << state
              << "\n";
    for (const std::string& b : r.NoticeBoxes)
        std::cout << "notice box " << b << "\n";
    return 0;
}

int Check(const TArgs& A) {
    const TCommand self{"skin check", vesktool::kSkinCheckUsage};
    std::string container, conf;
    int code = 0;
    for (size_t i = 0; i < A.size(); ++i) {
        if (ParseSource(self, A, i, container, conf, code)) {
            if (code) return code;
        } else {
            return UsageError(self, "unexpected argument \"" + A[i] + "\"");
        }
    }
    if (container.empty() == conf.empty())
        return UsageError(self, "give exactly one of --container and --conf");
    TSkinInput in;
    std::string why;
    if (!LoadSkin(container, conf, in, why)) return Fail(why);
    TOffscreenApp app;
    vesk::TSkinCheckResult r = vesk::CheckSkin(in.Conf, in.Ini);
    if (!r.Error.empty()) return Fail(r.Error);
    for (const std::string& l : r.Lines)
        std::cout << l << "\n";
    // A blank line separates the control list from the problem lists, only when there are
    // problems.
    if (!r.Missing.empty() || !r.Warnings.empty()) std::cout << "\n";
    for (const std::string& l : r.Missing)
        std::cout << l << "\n";
    for (const std::string& l : r.Warnings)
        std::cout << l << "\n";
    // Only missing items fail the check; warnings alone still exit with 0.
    return r.Missing.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Reported as vesk-tool's own crash: the player or operator ran vesk-tool.
    vesk::InstallCrashReporter("vesk-tool", vesk::DefaultCrashLogPath());
    // argv[0] is dropped; args[0] names the subcommand.
    TArgs args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "usage: vesk-tool-skin render|check ARGS (run through vesk-tool skin)\n";
        return 2;
    }
    const std::string which = args[0];
    TArgs rest(args.begin() + 1, args.end());
    // --help anywhere after the subcommand wins; any subcommand other than "check" gets the render
    // usage, even an unknown one.
    for (const std::string& a : rest)
        if (a == "--help" || a == "-h") {
            std::cout << (which == "check" ? vesktool::kSkinCheckUsage : vesktool::kSkinRenderUsage)
                      << "\n";
            return 0;
        }
    // Exceptions that escape Render or Check are reported through Fail and exit with 1.
    try {
        if (which == "render") return Render(rest);
        if (which == "check") return Check(rest);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    // Reached only for a subcommand other than render and check.
    std::cerr << "vesk-tool-skin: unknown command \"" << which << "\"\n";
    return 2;
}
