// Operator commands for the configuration container and config.ini:
// pack, ls, cat and config check.
#include "Command.h"
#include "config/ConfWriter.h"
#include "config/EmbedOptions.h"
#include "config/LibConfigStream.h"
#include "config/ModularEngine.h"
#include "platform/CodePage.h"
#include "platform/Paths.h"

#include <cstdio>
#include <iostream>
#include <limits.h>
#include <memory>
#include <stdlib.h>

using namespace vesk;

namespace {

std::string AbsoluteDir(const std::string& path) {
    char buf[PATH_MAX];
    std::string dir = ExtractFileDir(path);
    if (dir.empty()) dir = ".";
    if (::realpath(dir.c_str(), buf)) dir = buf;
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// Opens a container without ever writing to it or locking it.
bool LoadReadOnly(TConfStream& c, const std::string& file, std::unique_ptr<TFileStream>& keep,
                  std::string& why) {
    if (!FileExists(file)) {
        why = file + ": no such file";
        return false;
    }
    try {
        keep = std::make_unique<TFileStream>(file, fmOpenRead);
    } catch (const EVeskError& e) {
        why = e.what();
        return false;
    }
    if (keep->Size() == 0) {
        why = file + ": empty file, not a configuration container";
        return false;
    }
    if (!c.Load(*keep)) {
        why = file + ": " + c.LastError();
        return false;
    }
    return true;
}

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}
const char* Bool(bool b) {
    return b ? "true" : "false";
}

std::string ValueText(const TValue& v) {
    switch (v.fType) {
    case vtString:
        return Quote(v.fString);
    case vtInteger:
        return std::to_string(v.fInteger);
    case vtBoolean:
        return Bool(v.fBoolean);
    case vtObject:
        return "";
    }
    return "";
}

void PrintConfig(const TModularEngine& p, const TEmbedOptions& o) {
    std::ostream& os = std::cout;
    for (int i = 0; i < p.Count(); ++i) {
        const TSection& s = *p.GetItem(i);
        os << "[" << s.SectionType;
        if (!s.Name().empty()) os << ":" << s.Name();
        os << "]\n";
        for (PTValue v : s.Values)
            os << v->fKey << "=" << ValueText(*v) << "\n";
    }
    os << "\n";
    const auto& m = *o.Main;
    os << "Main.RootURL=" << Quote(m.RootUrl()) << "\n"
       << "Main.RemoteConfigFile=" << Quote(m.RemoteConfigFile()) << "\n"
       << "Main.StatusFile=" << Quote(m.StatusFile()) << "\n"
       << "Main.DefaultGRF=" << Quote(m.DefaultGRF()) << "\n"
       << "Main.ClientEXE=" << Quote(m.ClientEXE()) << "\n"
       << "Main.ClientParameter=" << Quote(m.ClientParameter()) << "\n"
       << "Main.FinishOnConnectionFailure=" << Bool(m.FinishOnConnectionFailure()) << "\n";
    const auto& w = *o.Window;
    os << "Window.Style=" << Quote(AnsiToUtf8(w.Style())) << "\n"
       << "Window.DragHandling=" << Bool(w.DragHandling()) << "\n"
       << "Window.Background=" << Quote(AnsiToUtf8(w.Background())) << "\n"
       << "Window.FadeOnDrag=" << Bool(w.FadeOnDrag()) << "\n"
       << "Window.AutoResize=" << Bool(w.AutoResize()) << "\n"
       << "Window.Width=" << w.Width() << "\n"
       << "Window.Height=" << w.Height() << "\n";
    const auto& b = *o.BGM;
    os << "BGM.File=" << Quote(b.BGMFile()) << "\n"
       << "BGM.Loop=" << Bool(b.Loop()) << "\n"
       << "BGM.Volume=" << static_cast<int>(b.Volume()) << "\n"
       << "BGM.Directory=" << Quote(b.Directory()) << "\n";
    for (const auto& e : b.BGMList())
        os << "BGM.List=" << Quote(e) << "\n";
    const auto& mi = *o.Misc;
    os << "Misc.Title=" << Quote(mi.Title()) << "\n"
       << "Misc.HideProgressBarWhenFinish=" << Bool(mi.HideProgressBarWhenFinish()) << "\n";
}

const char* kPackUsage =
    "usage: vesk-tool pack DIR -o FILE\n"
    "\n"
    "Builds a configuration container from every file under DIR. Entry names are\n"
    "the paths relative to DIR with \"/\" between folders, in the system code page\n"
    "(VESK_CODEPAGE, default Windows-1252); names are stored in ascending order\n"
    "without regard to case. FILE is replaced atomically; a FILE inside DIR is\n"
    "left out of the container.";

const char* kLsUsage = "usage: vesk-tool ls FILE\n"
                       "\n"
                       "Lists the container's entries in index order, one per line:\n"
                       "NAME<TAB>COMPRESSED-LENGTH<TAB>REAL-LENGTH";

const char* kCatUsage =
    "usage: vesk-tool cat FILE NAME [--debug-path DIR]\n"
    "\n"
    "Writes one entry's bytes to standard output. NAME may use \"\\\" or \"/\".\n"
    "A name the container lacks is read as a loose file: DIR/NAME with\n"
    "--debug-path, otherwise NAME relative to the current folder.";

const char* kCheckUsage =
    "usage: vesk-tool config check FILE [--app-dir DIR]\n"
    "       vesk-tool config check --container FILE [--app-dir DIR]\n"
    "\n"
    "Parses a config.ini (or the \"config.ini\" of a container, loose-file\n"
    "fallback included) and prints every section in text order as [TYPE:NAME]\n"
    "followed by its keys as KEY=value (texts in single quotes, integers in\n"
    "decimal, booleans as true/false), then an empty line and the option\n"
    "groups as Group.Key=value lines (one BGM.List line per music file).\n"
    "Relative music paths are taken from DIR (default: the folder of FILE).\n"
    "On a parse error prints \"Config parsing error around line N\" and exits 1.";

int Pack(const vesktool::Args& a) {
    static const vesktool::Command self{"pack", "", kPackUsage, nullptr};
    std::string dir, out;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "-o" || a[i] == "--output") {
            if (i + 1 >= a.size()) return vesktool::UsageError(self, "-o needs a file name");
            out = a[++i];
        } else if (dir.empty()) {
            dir = a[i];
        } else {
            return vesktool::UsageError(self, "unexpected argument \"" + a[i] + "\"");
        }
    }
    if (dir.empty() || out.empty()) return vesktool::UsageError(self, "DIR and -o FILE needed");
    if (!DirectoryExists(dir)) return vesktool::Fail(dir + ": not a folder");
    TConfWriter w;
    w.AddDirectory(dir, out);
    w.SaveToFile(out);
    std::cout << "packed " << w.Count() << " entries into " << out << "\n";
    return 0;
}

int Ls(const vesktool::Args& a) {
    static const vesktool::Command self{"ls", "", kLsUsage, nullptr};
    if (a.size() != 1) return vesktool::UsageError(self, "one FILE expected");
    TConfStream c;
    std::unique_ptr<TFileStream> keep;
    std::string why;
    if (!LoadReadOnly(c, a[0], keep, why)) return vesktool::Fail(why);
    for (const auto& f : c.Files())
        std::cout << AnsiToUtf8(f->Name) << "\t" << f->Compressed_Len << "\t" << f->RealLen << "\n";
    return 0;
}

int Cat(const vesktool::Args& a) {
    static const vesktool::Command self{"cat", "", kCatUsage, nullptr};
    std::vector<std::string> pos;
    std::string debug;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--debug-path") {
            if (i + 1 >= a.size()) return vesktool::UsageError(self, "--debug-path needs a folder");
            debug = a[++i];
            if (!debug.empty() && debug.back() != '/') debug += '/';
        } else {
            pos.push_back(a[i]);
        }
    }
    if (pos.size() != 2) return vesktool::UsageError(self, "FILE and NAME expected");
    TConfStream c;
    std::unique_ptr<TFileStream> keep;
    std::string why;
    // Like the patcher, an unreadable container still leaves the loose files.
    if (!LoadReadOnly(c, pos[0], keep, why))
        std::cerr << "vesk-tool: " << why << "; reading loose files only\n";
    c.DebugPath = debug;
    TMemoryStream m;
    if (!c.Get(Utf8ToAnsi(pos[1]), m)) return vesktool::Fail(pos[1] + ": " + c.LastError());
    std::cout.write(reinterpret_cast<const char*>(m.Memory()), m.Size());
    std::cout.flush();
    return std::cout ? 0 : vesktool::Fail("cannot write to standard output");
}

int Check(const vesktool::Args& a) {
    static const vesktool::Command self{"config check", "", kCheckUsage, nullptr};
    std::string file, appDir;
    bool container = false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--container") {
            container = true;
        } else if (a[i] == "--app-dir") {
            if (i + 1 >= a.size()) return vesktool::UsageError(self, "--app-dir needs a folder");
            appDir = a[++i];
        } else if (file.empty()) {
            file = a[i];
        } else {
            return vesktool::UsageError(self, "unexpected argument \"" + a[i] + "\"");
        }
    }
    if (file.empty()) return vesktool::UsageError(self, "FILE expected");
    if (appDir.empty()) appDir = AbsoluteDir(file);
    if (appDir.back() != '/') appDir += '/';

    TMemoryStream ini;
    if (container) {
        TConfStream c;
        std::unique_ptr<TFileStream> keep;
        std::string why;
        if (!LoadReadOnly(c, file, keep, why))
            std::cerr << "vesk-tool: " << why << "; reading loose files only\n";
        if (!c.Get("config.ini", ini))
            return vesktool::Fail("config.ini found neither in the container nor as a loose file");
    } else {
        if (!FileExists(file)) return vesktool::Fail(file + ": no such file");
        ini.LoadFromFile(file);
    }
    TModularEngine parser;
    if (!parser.LoadFromStream(ini)) {
        std::cerr << "Config parsing error around line " << parser.Row() + 1 << "\n";
        return 1;
    }
    TEmbedOptions options(parser, appDir);
    PrintConfig(parser, options);
    return 0;
}

} // namespace

VESK_COMMAND("pack", "build a configuration container from a folder", kPackUsage, Pack);
VESK_COMMAND("ls", "list the entries of a configuration container", kLsUsage, Ls);
VESK_COMMAND("cat", "write one entry of a configuration container to standard output", kCatUsage,
             Cat);
VESK_COMMAND("config check", "parse a config.ini and print its sections and options", kCheckUsage,
             Check);
