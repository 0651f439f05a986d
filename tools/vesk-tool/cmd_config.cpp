// Operator commands for the configuration container and config.ini:
// pack, ls, cat and config check.
#include "Command.h"
#include "ConfigLint.h"
#include "config/ConfWriter.h"
#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/LibConfigStream.h"
#include "config/ModularEngine.h"
#include "platform/CodePage.h"
#include "platform/Paths.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

using namespace vesk;

namespace {

// Takes the folder part of path, using "." when there is none, and resolves it with
// std::filesystem::canonical when that succeeds; otherwise it keeps the folder as written. For
// example, "config.ini" run from /work/skin gives "." and then "/work/skin/".
std::string AbsoluteDir(const std::string& path) {
    std::string dir = ExtractFileDir(path);
    if (dir.empty()) dir = ".";
    std::error_code ec;
    const auto real = std::filesystem::canonical(dir, ec);
    if (!ec) dir = real.generic_string();
    // The result always ends in "/" because callers append file names straight onto it.
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// Opens a container, or the one appended to a patcher, without ever writing
// to it or locking it.
bool LoadReadOnly(TConfStream& c, const std::string& file, std::string& why) {
    // Checking existence first gives a plain "no such file" message instead of whatever the
    // container loader would report.
    if (!FileExists(file)) {
        why = file + ": no such file";
        return false;
    }
    // On failure the reason is taken from the container's own LastError and prefixed with the file
    // name.
    if (!c.LoadShipped(file)) {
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

// Turns a value into the text form used by config check. Object values print as nothing, so such a
// key shows as "KEY=".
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
    // Covers a type value that matches none of the cases above.
    return "";
}

// Prints the engine's sections in index order as [TYPE] or [TYPE:NAME] with their keys, then an
// empty line, then every option group as Group.Key=value. The output depends on the Main, Window,
// BGM and Misc groups all being set in the options.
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
    // The Window style and background texts are converted from the code page to UTF-8 before
    // printing.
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
    // Writes one BGM.List line per entry. An empty list writes none.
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
                       "Lists the entries of a configuration container (or of the one a\n"
                       "patcher made with vesk-tool embed carries) in index order, one per\n"
                       "line: NAME<TAB>COMPRESSED-LENGTH<TAB>REAL-LENGTH";

const char* kCatUsage = "usage: vesk-tool cat FILE NAME [--debug-path DIR]\n"
                        "\n"
                        "Writes one entry's bytes to standard output. FILE is a configuration\n"
                        "container or a patcher carrying one. NAME may use \"\\\" or \"/\".\n"
                        "A name the container lacks is read as a loose file: DIR/NAME with\n"
                        "--debug-path, otherwise NAME relative to the current folder.";

const char* kCheckUsage =
    "usage: vesk-tool config check [--strict] FILE [--app-dir DIR]\n"
    "       vesk-tool config check [--strict] --container FILE [--app-dir DIR]\n"
    "\n"
    "Parses a config.ini (or the \"config.ini\" of a container, or of the\n"
    "container a patcher made with vesk-tool embed carries, loose-file fallback\n"
    "included) and prints every section in text order as [TYPE:NAME] followed\n"
    "by its keys as KEY=value (texts in single quotes, integers in decimal,\n"
    "booleans as true/false), then an empty line and the option groups as\n"
    "Group.Key=value lines (one BGM.List line per music file). Relative music\n"
    "paths are taken from DIR (default: the folder of FILE).\n"
    "On a parse error prints \"Config parsing error around line N\" and exits 1;\n"
    "where the parser can tell why, \": \" and the reason follow on that line.\n"
    "\n"
    "Then warns on standard error, one \"warning: PLACE: TEXT\" line each, about\n"
    "what the patcher passes over in silence: the text ending early (a text in\n"
    "quotes not closed, \"#\", an unknown character, a { comment never closed,\n"
    "a byte-order mark), keys no section reads, repeated keys, unknown hooks,\n"
    "values of the wrong kind (colours, numbers, quoted booleans), and the\n"
    "pictures, language files, scripts and music the configuration names but the\n"
    "container (or the folder of FILE) lacks. FILE may also be a language map or\n"
    "a language file. Exits 0 when the configuration parses; with --strict, 1\n"
    "when there is any warning.";

// The first bare argument is DIR, and -o or --output may come before or after it. Any second bare
// argument is rejected. For example, "pack skin -o out.bin" gives dir=skin and out=out.bin.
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
    // The output path goes to the writer too, so a FILE lying inside DIR can be kept out of the
    // container it is written into.
    w.AddDirectory(dir, out);
    w.SaveToFile(out);
    // The count reported is the writer's entry count after the directory has been added.
    std::cout << "packed " << w.Count() << " entries into " << out << "\n";
    return 0;
}

int Ls(const vesktool::Args& a) {
    static const vesktool::Command self{"ls", "", kLsUsage, nullptr};
    // Exactly one argument is accepted, and no options.
    if (a.size() != 1) return vesktool::UsageError(self, "one FILE expected");
    TConfStream c;
    std::string why;
    if (!LoadReadOnly(c, a[0], why)) return vesktool::Fail(why);
    for (const auto& f : c.Files())
        std::cout << AnsiToUtf8(f->Name) << "\t" << f->Compressed_Len << "\t" << f->RealLen << "\n";
    return 0;
}

int Cat(const vesktool::Args& a) {
    static const vesktool::Command self{"cat", "", kCatUsage, nullptr};
    std::vector<std::string> pos;
    std::string debug;
    // --debug-path may appear anywhere. Every other argument is positional and must add up to
    // exactly FILE and NAME.
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--debug-path") {
            if (i + 1 >= a.size()) return vesktool::UsageError(self, "--debug-path needs a folder");
            debug = a[++i];
            // The slash is added so the debug folder and NAME join into a path. An empty value
            // stays empty, and names are then read relative to the current folder.
            if (!debug.empty() && debug.back() != '/') debug += '/';
        } else {
            pos.push_back(a[i]);
        }
    }
    if (pos.size() != 2) return vesktool::UsageError(self, "FILE and NAME expected");
    TConfStream c;
    std::string why;
    // Like the patcher, an unreadable container still leaves the loose files.
    if (!LoadReadOnly(c, pos[0], why))
        std::cerr << "vesk-tool: " << why << "; reading loose files only\n";
    // The debug folder is set only after loading, right before the lookup that uses it for loose
    // files.
    c.DebugPath = debug;
    TMemoryStream m;
    // NAME is converted to the code page so it matches stored entry names. The error text comes
    // from the container.
    if (!c.Get(Utf8ToAnsi(pos[1]), m)) return vesktool::Fail(pos[1] + ": " + c.LastError());
    // The entry is written as raw bytes, with no text conversion.
    std::cout.write(reinterpret_cast<const char*>(m.Memory()), m.Size());
    std::cout.flush();
    // The stream state is tested after the flush so that a failed write, such as to a closed pipe,
    // gives a failure exit.
    return std::cout ? 0 : vesktool::Fail("cannot write to standard output");
}

int Check(const vesktool::Args& a) {
    static const vesktool::Command self{"config check", "", kCheckUsage, nullptr};
    std::string file, appDir;
    bool container = false, strict = false;
    // --container and --strict are flags, --app-dir takes a value, and exactly one bare argument
    // names FILE.
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--container") {
            container = true;
        } else if (a[i] == "--strict") {
            strict = true;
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
    // An empty --app-dir value also falls back to FILE's folder. That keeps appDir non-empty, so
    // the back() call below always has a character to read.
    if (appDir.empty()) appDir = AbsoluteDir(file);
    if (appDir.back() != '/') appDir += '/';

    TConfStream c;
    std::unique_ptr<vesktool::TSkinFiles> files;
    TMemoryStream ini;
    // With --container the ini and the existence checks both come from the container, with loose
    // files as fallback. Otherwise the ini is read from disk and the checks look in FILE's folder,
    // not in appDir.
    if (container) {
        std::string why;
        if (!LoadReadOnly(c, file, why))
            std::cerr << "vesk-tool: " << why << "; reading loose files only\n";
        if (!c.Get("config.ini", ini))
            return vesktool::Fail("config.ini found neither in the container nor as a loose file");
        files = std::make_unique<vesktool::TSkinFiles>(c);
    } else {
        if (!FileExists(file)) return vesktool::Fail(file + ": no such file");
        ini.LoadFromFile(file);
        files = std::make_unique<vesktool::TSkinFiles>(AbsoluteDir(file));
    }
    // Rewinds first so the whole stream is read, whatever position loading left behind.
    ini.SetPosition(0);
    const std::string bytes = ini.ReadString(size_t(ini.Size()));
    // A language map or a language file checked on its own holds nothing but
    // such sections; it is read as the patcher reads language files (UTF-8,
    // else the code page), config.ini as 8-bit text in the code page.
    auto onlyLanguage = [](const TModularEngine& E) {
        // An engine with no sections is not treated as language-only, so an empty file is checked
        // as config.ini.
        bool only = E.Count() > 0;
        for (int i = 0; i < E.Count(); ++i)
            if (E.GetItem(i)->ModuleType != mtLanguage && E.GetItem(i)->ModuleType != mtLangMap)
                only = false;
        return only;
    };
    TModularEngine language;
    language.SetText(LanguageFileText(bytes));
    // Every file is first parsed as language text. A file counts as language-only when it is not a
    // container, compiles, and has only language or language-map sections. Otherwise it is parsed
    // again from the raw stream as config.ini.
    const bool languageOnly = !container && language.Compile() && onlyLanguage(language);
    TModularEngine config;
    // A config.ini that fails to parse prints the parser's error text and exits 1 without linting.
    if (!languageOnly && !config.LoadFromStream(ini)) {
        std::cerr << config.ErrorText() << "\n";
        return 1;
    }
    const TModularEngine& parser = languageOnly ? language : config;
    TEmbedOptions options(parser, appDir);
    PrintConfig(parser, options);
    // Flushing standard output before the warnings go to standard error keeps the printed
    // configuration ahead of them when both streams share a terminal.
    std::cout.flush();

    vesktool::TConfigLintOptions lint;
    // The label is the PLACE shown in each warning. Inside a container that is the entry name, not
    // the container's path.
    lint.Label = container ? "config.ini" : file;
    lint.IsConfigIni = !languageOnly;
    lint.AppDir = appDir;
    // The lint options only borrow the file source; files stays owned here and outlives the lint
    // call.
    lint.Files = files.get();
    vesktool::TWarnings warnings;
    vesktool::LintConfiguration(parser, bytes, &options, lint, warnings);
    // The exit code is 1 only under --strict with at least one warning. Parsing has already
    // succeeded by this point.
    return strict && warnings.Count() > 0 ? 1 : 0;
}

} // namespace

// Each registration pairs a command name and its one-line summary with the usage text and handler
// defined above.
VESK_COMMAND("pack", "build a configuration container from a folder", kPackUsage, Pack);
VESK_COMMAND("ls", "list the entries of a configuration container", kLsUsage, Ls);
VESK_COMMAND("cat", "write one entry of a configuration container to standard output", kCatUsage,
             Cat);
VESK_COMMAND("config check",
             "parse a config.ini, print its sections and options, warn about mistakes", kCheckUsage,
             Check);
