// vesk-tool pack, ls, cat and config check, run as the operator runs them.
#include "TestSupport.h"

#include "platform/Paths.h"

#include <gtest/gtest.h>

using vesktest::RunTool;
using vesktest::TempDir;

namespace {
std::string Binary() {
    // The const char* constructor stops at the first NUL, so only the three letters are copied and
    // resize pads the header to six bytes with zeros.
    std::string b = "PNG\0\1\2";
    b.resize(6);
    for (int i = 0; i < 3000; ++i)
        b += static_cast<char>((i * 7) & 0xFF);
    return b;
}
} // namespace

TEST(ConfigTool, PackListAndCat) {
    TempDir t;
    vesktest::WriteFile(t / "skin/config.ini", "[Config:Main]\n");
    vesktest::WriteFile(t / "skin/images/bg.png", Binary());
    vesktest::WriteFile(t / "skin/Languages/caf\xC3\xA9.ini", "[Language]\n");
    vesktest::WriteFile(t / "skin/a.txt", "alpha");

    // Every later command in this test reads the container written here.
    auto r = RunTool({"pack", t / "skin", "-o", t / "out.conf"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = RunTool({"ls", t / "out.conf"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Ascending without regard to case; name, compressed and real length.
    std::vector<std::string> names;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        // Each line is split on its first and last tab: the name is before the first, the real
        // length after the last.
        std::string line = r.out.substr(at, nl - at);
        at = nl + 1;
        size_t t1 = line.find('\t'), t2 = line.rfind('\t');
        // Equal positions mean fewer than two tabs, so the line lacks a column and the checks
        // below would read the wrong field.
        ASSERT_NE(t1, t2) << line;
        names.push_back(line.substr(0, t1));
        if (names.back() == "a.txt") {
            // The stored text is five bytes, so the real length column must be 5.
            EXPECT_EQ(line.substr(t2 + 1), "5");
        }
        if (names.back() == "images/bg.png") {
            EXPECT_EQ(line.substr(t2 + 1), "3006");
        }
    }
    // Case-insensitive order puts Languages after images; names come back with forward slashes
    // even though they were packed from disk paths.
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "config.ini", "images/bg.png",
                                               "Languages/caf\xC3\xA9.ini"}));

    // A backslash separator finds the same entry as a forward slash, and the bytes written out
    // must equal Binary() exactly.
    r = RunTool({"cat", t / "out.conf", "images\\bg.png"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, Binary());
    r = RunTool({"cat", t / "out.conf", "Languages/caf\xC3\xA9.ini"});
    EXPECT_EQ(r.out, "[Language]\n");

    // A name absent from the container exits 1 and names the missing entry on standard error.
    r = RunTool({"cat", t / "out.conf", "missing.txt"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("missing.txt"), std::string::npos);

    // Loose files fill in names the container lacks.
    vesktest::WriteFile(t / "Tools/extra/x.txt", "loose");
    vesktest::WriteFile(t / "Tools/a.txt", "not this one");
    // x.txt exists only in the loose folder, so it is served from there.
    r = RunTool({"cat", t / "out.conf", "extra\\x.txt", "--debug-path", t / "Tools"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "loose");
    // a.txt exists in both places; the container copy wins, so the loose text is not returned.
    r = RunTool({"cat", t / "out.conf", "a.txt", "--debug-path", t / "Tools"});
    EXPECT_EQ(r.out, "alpha");
}

TEST(ConfigTool, ErrorsGoToStandardError) {
    TempDir t;
    vesktest::WriteFile(t / "empty.conf", "");
    vesktest::WriteFile(t / "junk.conf", "this is not a container");
    // pack must refuse this name, so neither pack case that uses bad may produce output.
    vesktest::WriteFile(t / "bad/\xE6\x97\xA5\xE6\x9C\xAC.txt", "x"); // not in Windows-1252
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // Exit 2 goes with a missing argument or usage problem (pack without -o, ls or cat or config
    // check lacking a file), exit 1 with a failure on real input.
    const Case cases[] = {
        {{"pack", t / "nothere", "-o", t / "o.conf"}, 1},
        {{"pack", t / "bad"}, 2},
        {{"pack", t / "bad", "-o", t / "o.conf"}, 1},
        {{"ls", t / "junk.conf"}, 1},
        {{"ls", t / "empty.conf"}, 1},
        {{"ls"}, 2},
        {{"cat", t / "junk.conf"}, 2},
        {{"config", "check"}, 2},
        {{"config", "check", t / "nothere.ini"}, 1},
    };
    for (const auto& c : cases) {
        auto r = RunTool(c.args);
        // The first and last arguments identify the failing case in the message.
        EXPECT_EQ(r.exitCode, c.code) << c.args[0] << " " << c.args.back();
        EXPECT_FALSE(r.err.empty()) << c.args[0];
        EXPECT_TRUE(r.out.empty()) << c.args[0];
    }
    // Both failed pack runs aimed at o.conf, and neither may leave a partial file behind.
    EXPECT_FALSE(vesktest::Exists(t / "o.conf"));
    // Listing never turns an empty file into a container.
    EXPECT_EQ(vesktest::ReadFile(t / "empty.conf"), "");
    for (const char* cmd : {"pack", "ls", "cat"}) {
        // Help for each subcommand succeeds and prints the usage text on standard output.
        auto r = RunTool({cmd, "--help"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find("usage: vesk-tool"), std::string::npos);
    }
    EXPECT_EQ(RunTool({"config", "check", "--help"}).exitCode, 0);
}

TEST(ConfigTool, ConfigCheckPrintsSectionsThenOptions) {
    TempDir t;
    vesktest::WriteFile(
        t / "game/config.ini",
        "// sample\n"
        "[Button:Start]\nLeft=867 Hook='Start' Ratio=2.5 Color=$FFFFFFFF\n"
        "[Config:Main]\nRootURL='http://127.0.0.1/p/' FinishOnConnectionFailure=true\n"
        "[Image]\n"
        "[Config:BGM]\nFile='music/a.mp3' Volume=250\n"
        "[Config:Misc]\nTitle='Caf\xE9'\n");
    auto r = RunTool({"config", "check", t / "game/config.ini"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string app = t.path() + "/game/";
    // The first part echoes each section and key upper-cased; the colour $FFFFFFFF comes out as
    // -1, its signed 32-bit reading, and the non-UTF-8 byte in Title is shown as UTF-8.
    EXPECT_EQ(r.out, "[BUTTON:START]\n"
                     "LEFT=867\n"
                     "HOOK='Start'\n"
                     "RATIO=''\n"
                     "COLOR=-1\n"
                     "[CONFIG:MAIN]\n"
                     "ROOTURL='http://127.0.0.1/p/'\n"
                     "FINISHONCONNECTIONFAILURE=true\n"
                     "[IMAGE]\n"
                     "[CONFIG:BGM]\n"
                     "FILE='music/a.mp3'\n"
                     "VOLUME=250\n"
                     "[CONFIG:MISC]\n"
                     "TITLE='Caf\xC3\xA9'\n"
                     "\n"
                     "Main.RootURL='http://127.0.0.1/p/'\n"
                     "Main.RemoteConfigFile=''\n"
                     "Main.StatusFile=''\n"
                     "Main.DefaultGRF=''\n"
                     "Main.ClientEXE=''\n"
                     "Main.ClientParameter=''\n"
                     "Main.FinishOnConnectionFailure=true\n"
                     "Window.Style=''\n"
                     "Window.DragHandling=false\n"
                     "Window.Background=''\n"
                     "Window.FadeOnDrag=false\n"
                     "Window.AutoResize=false\n"
                     "Window.Width=0\n"
                     "Window.Height=0\n"
                     "BGM.File='music/a.mp3'\n"
                     "BGM.Loop=false\n"
                     "BGM.Volume=100\n"
                     "BGM.Directory=''\n"
                     "BGM.List='" +
                         app +
                         "music/a.mp3'\n"
                         "Misc.Title='Caf\xC3\xA9'\n"
                         "Misc.HideProgressBarWhenFinish=false\n");

    // From a container, with the program folder given.
    r = RunTool({"pack", t / "game", "-o", t / "g.conf"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // An explicit --app-dir replaces that folder, and a separator is inserted although /srv/p has
    // no trailing slash.
    r = RunTool({"config", "check", "--container", t / "g.conf", "--app-dir", "/srv/p"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("BGM.List='/srv/p/music/a.mp3'\n"), std::string::npos) << r.out;

    // A container without config.ini.
    vesktest::WriteFile(t / "other/readme.txt", "x");
    // The pack result is not checked; only the following check matters.
    RunTool({"pack", t / "other", "-o", t / "o.conf"});
    r = RunTool({"config", "check", "--container", t / "o.conf"});
    EXPECT_EQ(r.exitCode, 1);
    // Exit 1 and a message naming config.ini when the container has no such entry.
    EXPECT_NE(r.err.find("config.ini"), std::string::npos);
}

TEST(ConfigTool, ConfigCheckParseErrorNamesTheLine) {
    TempDir t;
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"[Config:Main]\nA=1\nB=-5\n",
         "Config parsing error around line 3: a negative number must be quoted (B='-5')\n"},
        {"[Config:Main] A=none",
         "Config parsing error around line 1: a text must be quoted (A='none')\n"},
        {"[Button:X]\r\n\r\n[Label:X]\r\n",
         "Config parsing error around line 3: a second section named X (section names differ, "
         "whatever their type)\n"},
        {"[Label:L]\nFontColor=0xFF0000\n",
         "Config parsing error around line 2: colours are written $BBGGRR, not 0xFF0000\n"},
        {"[Config:Main]\nA=1=2\n", "Config parsing error around line 2\n"},
    };
    // Each case rewrites the same file, so one run sees only its own text.
    for (const auto& c : cases) {
        vesktest::WriteFile(t / "config.ini", c.text);
        auto r = RunTool({"config", "check", t / "config.ini"});
        EXPECT_EQ(r.exitCode, 1) << c.text;
        EXPECT_EQ(r.err, c.message) << c.text;
        EXPECT_EQ(r.out, "") << c.text;
    }
}

// A run of a configuration that does not parse says why, as config check does.
TEST(ConfigTool, RunWithAParseErrorSaysWhy) {
    TempDir t;
    vesktest::WriteFile(t / "conf/config.ini", "[Config:Main]\nRootURL='file:///x/'\n"
                                               "[Label:L]\nLeft=-5\n");
    // The game folder must exist before run is started.
    ASSERT_TRUE(vesk::ForceDirectories(t / "game"));
    auto r = RunTool({"run", "--game-dir", t / "game", "--conf", t / "conf/config.ini"});
    EXPECT_EQ(r.exitCode, 1);
    // run reports the same message text config check gives for the same fault.
    EXPECT_NE(r.err.find("Config parsing error around line 4: a negative number must be quoted "
                         "(Left='-5')\n"),
              std::string::npos)
        << r.err;
}

// A language file checked on its own is read as the patcher reads it: UTF-8,
// a byte-order mark allowed, or the code page when it is no UTF-8.
TEST(ConfigTool, ConfigCheckReadsALanguageFileAsThePatcherDoes) {
    TempDir t;
    struct Case {
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF[Language]\ngetting_info='Pr\xC3\xBC"
         "fe'\n",
         "[LANGUAGE]\nGETTING_INFO='Pr\xC3\xBC"
         "fe'\n"},
        {"[Language]\ngetting_info='Pr\xC3\xBC"
         "fe'\n",
         "[LANGUAGE]\nGETTING_INFO='Pr\xC3\xBC"
         "fe'\n"},
        {"[Language]\ngetting_info='Pr\xFC"
         "fe'\n",
         "[LANGUAGE]\nGETTING_INFO='Pr\xC3\xBC"
         "fe'\n"},
    };
    for (const auto& c : cases) {
        vesktest::WriteFile(t / "de.ini", c.bytes);
        auto r = RunTool({"config", "check", "--strict", t / "de.ini"});
        // --strict still exits 0 with nothing on standard error for all three encodings.
        EXPECT_EQ(r.exitCode, 0) << c.bytes << r.err;
        // rfind with position 0 is a prefix test: the output must begin with the shown text, the
        // same for every case.
        EXPECT_EQ(r.out.rfind(c.shown, 0), 0u) << c.bytes << r.out;
        EXPECT_EQ(r.err, "") << c.bytes;
    }
}

TEST(ConfigTool, DemoSkinUsesEverySectionKind) {
    // VESK_SOURCE_DIR points the test at the source tree's demo skin.
    std::string demo = std::string(VESK_SOURCE_DIR) + "/examples/demo";
    auto r = RunTool({"config", "check", demo + "/config.ini"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The leading newline lets a header on the very first output line match the "\n" + header
    // search like any other.
    const std::string config = "\n" + r.out;
    for (const char* header : {"[CONFIG:MAIN]", "[CONFIG:WINDOW]", "[CONFIG:BGM]", "[CONFIG:MISC]",
                               "[BUTTON:", "[PROGRESSBAR:", "[LABEL:", "[NOTICEBOX:", "[IMAGE"})
        EXPECT_NE(config.find(std::string("\n") + header), std::string::npos) << header;
    for (const char* file :
         {"/LanguageMap.ini", "/Languages/Default.ini", "/Languages/German.ini"}) {
        r = RunTool({"config", "check", demo + file});
        EXPECT_EQ(r.exitCode, 0) << file << r.err;
        // Each language file's output must start with a section beginning [LANG.
        EXPECT_TRUE(r.out.rfind("[LANG", 0) == 0) << file << r.out;
    }
    // Every image the skin names is in the packed container.
    TempDir t;
    r = RunTool({"pack", demo, "-o", t / "demo.conf"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    int images = 0;
    // Each match is a value opening with 'images/; at + 2 skips the equals sign and quote, and the
    // name runs to the closing quote.
    for (size_t at = config.find("='images/"); at != std::string::npos;
         at = config.find("='images/", at + 1)) {
        size_t end = config.find('\'', at + 2);
        std::string name = config.substr(at + 2, end - at - 2);
        auto c = RunTool({"cat", t / "demo.conf", name});
        EXPECT_EQ(c.exitCode, 0) << name;
        // Every named image must come back from the container starting with the PNG signature
        // bytes.
        EXPECT_EQ(c.out.substr(0, 4), "\x89PNG") << name;
        ++images;
    }
    // At least eight image references must be found, so an empty scan cannot pass.
    EXPECT_GE(images, 8);
}
