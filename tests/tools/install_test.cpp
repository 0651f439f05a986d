// "cmake --install" of this build into a fresh prefix: the programs, the
// desktop entry and icon, the man pages and the bash completion land where
// a distribution expects them, and both programs report the project version.
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vesktest;

namespace {

// Whether this tree has the patcher (built with Qt) to install beside the tool.
constexpr bool kWithPatcher = VESK_WITH_PATCHER != 0;

// True only for an existing regular file that the running user may execute, so a missing path or a
// directory gives false.
bool Executable(const std::string& Path) {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(Path.c_str(), X_OK) == 0;
}

// Callers wrap the part in "\n" on both sides when it has to match a whole output line rather than
// any substring.
bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

// The words bash offers after the given command line (the last word is the
// one being completed), from the installed completion script.
std::string Complete(const std::string& Prefix, const std::string& Script,
                     const std::vector<std::string>& Words) {
    // Each word is single-quoted behind a leading space, and substr(1) drops the first space:
    // {"vesk-tool", "pa"} becomes "'vesk-tool' 'pa'".
    std::string words;
    for (const auto& w : Words)
        words += " '" + w + "'";
    // COMP_CWORD is the index of the last word, so Words must not be empty; three words give
    // COMP_CWORD=2. The closing "complete -p vesk-tool" prints the registration line that the
    // completion test checks for.
    const std::string cmd = "source '" + Script + "'; COMP_WORDS=(" + words.substr(1) +
                            "); COMP_CWORD=" + std::to_string(Words.size() - 1) +
                            "; _vesk_tool; printf '%s\\n' \"${COMPREPLY[@]}\"; "
                            "complete -p vesk-tool";
    // --norc and --noprofile keep the user's own bash setup out of the replies. PATH puts the
    // prefix's bin first.
    const RunResult r = vesktest::Run({"/bin/bash", "--norc", "--noprofile", "-c", cmd}, "",
                                      {"PATH=" + Prefix + "/bin:/usr/bin:/bin"});
    // EXPECT rather than ASSERT because this helper returns a value; on failure the output is
    // still returned and checked.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// Installs the build once for the whole suite into a fresh temporary prefix; every test reads the
// same installed tree through At.
class Install : public ::testing::Test {
protected:
    // Runs once before the first test of the suite; the install's result is kept so each test can
    // check it.
    static void SetUpTestSuite() {
        Prefix = new TempDir;
        Result = new RunResult(
            vesktest::Run({VESK_CMAKE, "--install", VESK_BUILD_DIR, "--prefix", Prefix->path()}));
    }
    // Runs once after the last test and frees both objects made in SetUpTestSuite.
    static void TearDownTestSuite() {
        delete Prefix;
        delete Result;
    }
    // A failed install stops each test here with the install's output, instead of failing later on
    // missing files.
    void SetUp() override { ASSERT_EQ(Result->exitCode, 0) << Result->out << Result->err; }
    static std::string At(const std::string& Rel) { return *Prefix / Rel; }

    static TempDir* Prefix;
    static RunResult* Result;
};
TempDir* Install::Prefix = nullptr;
RunResult* Install::Result = nullptr;

// Whether each program is installed depends on kWithPatcher: it must be executable when the
// patcher is built and absent otherwise.
TEST_F(Install, ProgramsLandExecutableAndPrintTheProjectVersion) {
    // A tree without Qt installs the tool's part alone, and none of the patcher's.
    for (const char* p : {"bin/vesk", "bin/vesk-tool-skin"})
        EXPECT_EQ(Executable(At(p)), kWithPatcher) << p;
    EXPECT_TRUE(Executable(At("bin/vesk-tool")));
    // --version answers without a display and without a window.
    const std::vector<std::string> noDisplay = {"DISPLAY=", "WAYLAND_DISPLAY="};
    // Patcher marks the cases that need the patcher's program; they are skipped in a tree built
    // without it.
    const struct {
        std::vector<std::string> Argv;
        std::string Out;
        bool Patcher;
    } cases[] = {
        {{At("bin/vesk"), "--version"}, "vesk " VESK_PROJECT_VERSION "\n", true},
        {{At("bin/vesk-tool"), "--version"}, "vesk-tool " VESK_PROJECT_VERSION "\n", false},
        {{At("bin/vesk-tool"), "version"}, "vesk-tool " VESK_PROJECT_VERSION "\n", false},
    };
    for (const auto& c : cases) {
        if (c.Patcher && !kWithPatcher) continue;
        // Labels any failure inside this iteration with the program and its argument.
        SCOPED_TRACE(c.Argv[0] + " " + c.Argv[1]);
        const RunResult r = vesktest::Run(c.Argv, "", noDisplay);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.Out);
    }
    // The help check below runs only when the patcher is installed.
    if (!kWithPatcher) return;
    const RunResult help = vesktest::Run({At("bin/vesk"), "--help"}, "", noDisplay);
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_TRUE(Has(help.out, "usage: vesk")) << help.out;
}

// Without the patcher, neither file may be installed. With it, the entry must validate and the
// icon must be SVG text.
TEST_F(Install, DesktopEntryAndIconForThePatcher) {
    const std::string entry = At("share/applications/vesk.desktop");
    const std::string icon = At("share/icons/hicolor/scalable/apps/vesk.svg");
    if (!kWithPatcher) {
        EXPECT_FALSE(Exists(entry));
        EXPECT_FALSE(Exists(icon));
        return;
    }
    ASSERT_TRUE(Exists(entry));
    const std::string text = ReadFile(entry);
    // The newlines on both sides pin a whole line, so "Exec=vesk-tool" or a value with arguments
    // would not match.
    EXPECT_TRUE(Has(text, "\nExec=vesk\n")) << text;
    EXPECT_TRUE(Has(text, "\nIcon=vesk\n")) << text;
    // desktop-file-validate has to be on the PATH of the test run.
    const RunResult v = vesktest::Run({"desktop-file-validate", entry});
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    ASSERT_TRUE(Exists(icon));
    EXPECT_TRUE(Has(ReadFile(icon), "<svg"));
}

// Each page must carry a .TH title line and the project version, and its rendered text must show
// the NAME section, "name - ", and a phrase from that program's help.
TEST_F(Install, ManPagesRenderFromTheProgramsHelp) {
    const struct {
        std::string Page, Name, FromHelp;
        bool Patcher;
    } cases[] = {
        {"share/man/man1/vesk.1", "vesk", "@vesk_dbg", true},
        {"share/man/man1/vesk-tool.1", "vesk-tool", "patchlist", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Page);
        if (c.Patcher && !kWithPatcher) {
            EXPECT_FALSE(Exists(At(c.Page)));
            continue;
        }
        ASSERT_TRUE(Exists(At(c.Page)));
        const std::string source = ReadFile(At(c.Page));
        EXPECT_TRUE(Has(source, ".TH ")) << source;
        EXPECT_TRUE(Has(source, VESK_PROJECT_VERSION)) << source;
        // Rendered as a reader sees it: the name line and the help's text.
        const RunResult r =
            vesktest::Run({"/bin/sh", "-c", "groff -man -Tutf8 -P-cbou \"$0\"", At(c.Page)});
        // The page path is passed as $0 of sh -c, so it never becomes part of the command text.
        // -P-cbou asks grotty for text without overstriking or underlining, so plain substrings
        // can match.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Has(r.out, "NAME")) << r.out;
        EXPECT_TRUE(Has(r.out, c.Name + " - ")) << r.out;
        EXPECT_TRUE(Has(r.out, c.FromHelp)) << r.out;
    }
}

// Each case gives a command line and its last word, with replies that must appear and replies that
// must not; "sign" takes no subcommand, so nothing listed is offered.
TEST_F(Install, BashCompletionOffersTheCommandsAndTheirSubcommands) {
    const std::string script = At("share/bash-completion/completions/vesk-tool");
    ASSERT_TRUE(Exists(script));
    const struct {
        std::vector<std::string> Words;
        std::vector<std::string> Offered, NotOffered;
    } cases[] = {
        {{"vesk-tool", ""},
         {"grf", "patchlist", "publish", "sign", "keygen", "version", "--version"},
         {"add", "grf add"}},
        {{"vesk-tool", "pa"}, {"patchlist", "patch"}, {"grf", "sign"}},
        {{"vesk-tool", "grf", ""}, {"add", "info"}, {"grf", "publish"}},
        {{"vesk-tool", "patchlist", ""}, {"add", "check"}, {"grf", "info"}},
        {{"vesk-tool", "sign", ""}, {}, {"add", "check", "grf"}},
    };
    for (const auto& c : cases) {
        // Every case has at least two words, so Words.size() - 2 is a valid index.
        SCOPED_TRACE(c.Words.back() + " after " + c.Words[c.Words.size() - 2]);
        // The leading "\n" lets the first reply line match "\nword\n" like the others.
        const std::string out = "\n" + Complete(Prefix->path(), script, c.Words);
        for (const auto& w : c.Offered)
            EXPECT_TRUE(Has(out, "\n" + w + "\n")) << out;
        for (const auto& w : c.NotOffered)
            EXPECT_FALSE(Has(out, "\n" + w + "\n")) << out;
        // The script must register _vesk_tool as the completion function for vesk-tool.
        EXPECT_TRUE(Has(out, "-F _vesk_tool vesk-tool")) << out;
    }
}

} // namespace

namespace {

// A build for a machine without Qt: configured with Qt and the PNG library
// made unfindable, it has the core and vesk-tool with their tests, and
// nothing that loads Qt or runs the patcher.
TEST(NoQtBuild, ConfiguresTheCoreAndTheToolOnly) {
    // Configures a fresh tree into its own temporary folder, separate from the build under test.
    TempDir build;
    RunResult r = vesktest::Run(
        {VESK_CMAKE, "-S", VESK_SOURCE_DIR, "-B", build.path(), "-G", "Ninja", "-DVESK_WITH_QT=OFF",
         "-DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The "help" target lists each target as a line beginning "name: ", which the checks below
    // match after a newline.
    r = vesktest::Run({VESK_CMAKE, "--build", build.path(), "--target", "help"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Prepending "\n" lets the first listed target match as well.
    const std::string targets = "\n" + r.out;
    for (const char* t : {"vesk-tool", "vesk_patch", "vesk_storage", "vesk_config",
                          "storage_grf_test", "e2e_patchrun_test", "tools_install_test"})
        EXPECT_TRUE(Has(targets, std::string("\n") + t + ": ")) << t << "\n" << r.out;
    for (const char* t : {"vesk", "vesk-tool-skin", "vesk_ui", "vesk_app", "vesk_script",
                          "ui_button_test", "app_window_test", "e2e_handoff_test"})
        EXPECT_FALSE(Has(targets, std::string("\n") + t + ": ")) << t << "\n" << r.out;
    // The generated rules must not name Qt6 or the PNG library anywhere, not just in target names.
    const std::string ninja = ReadFile(build / "build.ninja");
    EXPECT_FALSE(Has(ninja, "Qt6")) << "a build rule names Qt";
    EXPECT_FALSE(Has(ninja, "libpng")) << "a build rule names the PNG library";
}

} // namespace
