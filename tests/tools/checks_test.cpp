// The operator's checks run as an operator runs them: config check on the
// demo skin and on the mistakes the patcher passes over in silence, remote
// check and patchlist check on a server's files, and every container command
// on the container a patcher made with "vesk-tool embed" carries.
#include "GameFixture.h"
#include "Servers.h"
#include "SignSupport.h"
#include "TestCA.h"
#include "TestSupport.h"

#include "platform/CodePage.h"
#include "platform/Paths.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace vesktest;

namespace {

const std::string kDemo = std::string(VESK_SOURCE_DIR) + "/examples/demo";

// The demo skin staged as it ships: the skin folder, with the music folder
// beside config.ini and beside a container packed into the outer folder.
struct DemoSkin {
    // The fields must stay in this order: members are built in declaration order, so `skin` is
    // computed from `dir` only after `dir` exists. Putting `skin` first would read an
    // unconstructed TempDir.
    TempDir dir;
    std::string skin = dir / "skin";
    DemoSkin() {
        // Copies every file of the demo tree except those under "patches/". `rfind(..., 0) == 0`
        // is a prefix test, so only names starting with "patches/" are skipped. The patches are
        // the server side, and DemoServer builds them separately.
        for (const auto& [name, data] : ReadTree(kDemo))
            if (name.rfind("patches/", 0) != 0) WriteFile(skin + "/" + name, data);
        // The music file is written twice, once inside the skin and once in the outer folder. This
        // way the music check finds it whether config.ini is checked in place or from a container
        // packed into `dir`. MistakesOfWholeFiles deletes the skin copy to get its warning.
        WriteFile(skin + "/music/theme.wav", "RIFF");
        WriteFile(dir / "music/theme.wav", "RIFF");
    }
    // Rereads the file on each call, so it reflects whatever a test has written since.
    std::string Config() const { return ReadFile(skin + "/config.ini"); }
    // Counts newline characters, which equals the line count when the file ends in a newline. The
    // first appended line is then ConfigLines() + 1, which is why the tests add a case's 1-based
    // `line` to this base.
    int ConfigLines() const {
        const std::string c = Config();
        return int(std::count(c.begin(), c.end(), '\n'));
    }
    // Checks the skin's own config.ini. With --strict, as the tests show, any warning makes the
    // exit code 1. Without it the exit code is 0 and the warnings go only to stderr.
    RunResult Check(bool Strict = true) const {
        std::vector<std::string> args{"config", "check"};
        if (Strict) args.push_back("--strict");
        args.push_back(skin + "/config.ini");
        return RunTool(args);
    }
};

// Whether Err holds a warning line that begins with Place and holds Text.
bool HasWarning(const std::string& Err, const std::string& Place, const std::string& Text) {
    // Walks Err one line at a time. A line matches only if it starts with "warning: " followed by
    // Place, and also contains Text anywhere after that. A Place that merely appears in the middle
    // of a line does not count.
    size_t start = 0;
    while (start < Err.size()) {
        size_t end = Err.find('\n', start);
        // The last line may lack a trailing newline; treating npos as the end of the text keeps
        // that line in the search.
        if (end == std::string::npos) end = Err.size();
        const std::string line = Err.substr(start, end - start);
        if (line.rfind("warning: " + Place, 0) == 0 && line.find(Text) != std::string::npos)
            return true;
        // Stepping past the newline: after the last line, `start` reaches or passes Err.size() and
        // the loop ends.
        start = end + 1;
    }
    return false;
}

// Counts occurrences of Needle, not lines. Each search resumes one character after the previous
// match, so overlapping matches all count: "aa" is found twice in "aaa".
int CountLines(const std::string& Text, const std::string& Needle) {
    int n = 0;
    for (size_t p = Text.find(Needle); p != std::string::npos; p = Text.find(Needle, p + 1))
        ++n;
    return n;
}

} // namespace

// The shipped demo must pass --strict with nothing on stderr. This holds both when checked from
// its folder and when checked from a container made by "pack".
TEST(ConfigCheck, DemoSkinIsClean) {
    DemoSkin demo;
    const RunResult r = demo.Check();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The same from the packed container.
    ASSERT_EQ(RunTool({"pack", demo.skin, "-o", demo.dir / "demo.conf"}).exitCode, 0);
    const RunResult c =
        RunTool({"config", "check", "--strict", "--container", demo.dir / "demo.conf"});
    EXPECT_EQ(c.exitCode, 0) << c.err;
    EXPECT_EQ(c.err, "");
}

TEST(ConfigCheck, MistakesInConfigIniAreReportedWithTheirLine) {
    // One mistake appended to the end of the demo's config.ini, with the warning expected for it.
    struct Case {
        std::string appended; // added to the end of the demo's config.ini ("#" = a number)
        int line;             // line of the mistake, counted from the first appended line
        std::string warning;
        bool cuts = false; // ends the text: checked on its own
    };
    // In these cases a '#' in a section name stands for a number. It is replaced so that sections
    // appended together get distinct names.
    const Case cases[] = {
        {"[Label:Note#]\nText='Closing quote missing\nLeft=1\n", 2,
         "a text in quotes is not closed on its line", true},
        {"[Label:Note#]\nText='x'\n# old value\nLeft=1\n", 3, "\"#\" does not start a comment",
         true},
        {"[Label:Note#]\nText='x' { never closed\n", 2, "a { comment is never closed", true},
        {"[Label:Note#]\nText=\"x\"\n", 2, "double quotes are not understood", true},
        {"[Config:Extra]\nRootURI='http://x/'\n", 1, "[Config:Extra] is read by nothing"},
        {"[Label:Note#]\nFontColour=$FFFFFF\n", 2,
         "FontColour is not read in [Label] sections (did you mean FontColor?)"},
        {"[Button:Go#]\nDefault='images/start.png'\nHook='Strat'\n", 3,
         "Hook='Strat' is not a hook of Button sections (Start, Exit, Cancel) (did you mean "
         "Start?)"},
        {"[Label:Note#]\nFontColor='#FF0000'\n", 2, "FontColor='#FF0000' is not a colour"},
        {"[Label:Note#]\nFontColor=true\n", 2, "FontColor=true reads as 1"},
        {"[Label:Note#]\nAlignment='middle'\n", 2, "Alignment='middle' is not 'left'"},
        {"[Label:Note#]\nAutoResize='false'\n", 2, "a text in quotes is true whatever it says"},
        {"[Label:Note#]\nLeft=2.5\n", 2, "a number with a point is not stored"},
        {"[Label:Note#]\nLeft=1\nLeft=2\n", 3, "Left is given again (first on line"},
        {"[Button:Go#]\nDefault='images/Start.png'\n", 2,
         "Default 'images/Start.png' is missing from the folder"},
        {"[Button:Go#]\nDefault='images/logo.bmp'\n", 2, "a button shows only .jpg and .png"},
        {"[Button:Go#]\nDefault='images/start.png'\nChangeNowhere='http://x/'\n", 3,
         "there is no [NoticeBox:Nowhere] section"},
        {"[Button:Go#]\nDefault='images/start.png'\nMode=1\n", 3, "Mode=1 needs an Action"},
        {"[Button:Go#]\nDefault='images/start.png'\n", 1, "the button does nothing when clicked"},
        {"[NoticeBox:Notes#]\nURL='https://example.org/'\n", 2,
         "starts with neither http:// nor file://"},
        {"[ProgressBar:Bar#]\nLeft=1\n", 1, "a colour bar without Width and Height"},
        {"[Language]\ngetting_info='x'\n", 1, "is read by nothing in config.ini"},
    };
    DemoSkin demo;
    const std::string original = demo.Config();
    // The appended text starts on line base + 1, so a case's expected line is base plus its own
    // `line`.
    const int base = demo.ConfigLines();
    const std::string place = demo.skin + "/config.ini line ";
    // The mistakes that leave the rest of the text readable, all in one file.
    std::string together;
    // Pairs each joined case with the absolute line its warning must name.
    std::vector<std::pair<const Case*, int>> lines;
    int n = 0;
    for (const auto& c : cases) {
        // Cases that cut the text are left out here, because lines after them would go unread and
        // their warnings would never appear.
        if (c.cuts) continue;
        std::string text = c.appended;
        // Only a '#' found before the first ']' is renumbered, so a '#' inside a value such as
        // FontColor='#FF0000' is left as it stands. Cases without a '#' get npos and stay
        // unchanged.
        if (size_t hash = text.find('#'); hash != std::string::npos && hash < text.find(']'))
            text.replace(hash, 1, std::to_string(++n));
        lines.emplace_back(&c,
                           base + int(std::count(together.begin(), together.end(), '\n')) + c.line);
        together += text;
    }
    WriteFile(demo.skin + "/config.ini", original + together);
    // Without --strict, the warnings must not change the exit code.
    RunResult r = demo.Check(false);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const auto& [c, line] : lines)
        EXPECT_TRUE(HasWarning(r.err, place + std::to_string(line) + ": ", c->warning))
            << c->appended << "\n"
            << r.err;
    // The same file under --strict must fail with exit code 1.
    EXPECT_EQ(demo.Check().exitCode, 1);

    // Each cutting case is checked on a fresh copy of the original text with only that case
    // appended. A case that ends the text then hides nothing but its own trailing lines.
    for (const auto& c : cases) {
        if (!c.cuts) continue;
        std::string text = c.appended;
        // Every cutting case starts with "[Label:Note#]", so the first '#' is always the section
        // name's, and a lone section needs no running number.
        text.replace(text.find('#'), 1, "1");
        WriteFile(demo.skin + "/config.ini", original + text);
        r = demo.Check(false);
        EXPECT_EQ(r.exitCode, 0) << c.appended << r.err;
        // Here the only appended text is this case, so the expected line is simply base + c.line.
        EXPECT_TRUE(HasWarning(r.err, place + std::to_string(base + c.line) + ": ", c.warning))
            << c.appended << "\n"
            << r.err;
    }
}

// UpdateKey is a key of [Config:Main]: a sound one passes --strict, one that
// checks nothing or that the patcher never reaches (a "#" above it ends the
// text) is named on its line.
TEST(ConfigCheck, UpdateKeyIsKnownCheckedAndNotCutOff) {
    DemoSkin demo;
    const std::string original = demo.Config();
    const std::string head = "[Config:Main]\n";
    // Inserting right after this header puts the new key into [Config:Main] ahead of the section's
    // other keys.
    const size_t at = original.find(head);
    ASSERT_NE(at, std::string::npos);
    // Lines inserted after the section line; the demo has it on line 4.
    const int first = int(std::count(original.begin(), original.begin() + long(at), '\n')) + 2;
    const TestKey key;
    // A 32-byte value that has a public key's length but that the tool must refuse with the "point
    // of small order" warning expected below.
    const std::string identity = vesk::EncodeBase64(std::string("\x01") + std::string(31, '\0'));
    struct Case {
        std::string inserted;
        // `line` is 1-based within the inserted text, so the warning's file line is first + line -
        // 1.
        int line; // of the warning, counted from the first inserted line; 0: none
        std::string warning;
    };
    // The first three cases must pass --strict. The key name is matched regardless of case and
    // spacing around '=', and an empty key passes.
    const Case cases[] = {
        {"UpdateKey='" + key.Text() + "'\n", 0, ""},
        {"updatekey = '" + key.Text() + "'\n", 0, ""},
        {"UpdateKey=''\n", 0, ""},
        {"UpdateKey='" + identity + "'\n", 1,
         "UpdateKey='" + identity +
             "': UpdateKey is not a valid public key (a point of small order)"},
        {"UpdateKey='" + key.Text().substr(4) + "'\n", 1,
         "UpdateKey is not a valid public key (not one line of base64 holding 32 bytes)"},
        {"UpdateKey=12345\n", 1, "the key is a text in single quotes"},
        {"# signed downloads\nUpdateKey='" + key.Text() + "'\n", 2,
         "UpdateKey is never read: the text the patcher reads ends on line " +
             std::to_string(first)},
        // The demo's first { } comment closes far below: the key lies inside.
        {"{ signed downloads\nUpdateKey='" + key.Text() + "'\n", 2,
         "UpdateKey is never read: it lies inside a { } comment"},
        // Turned off on purpose.
        {"// UpdateKey='" + key.Text() + "'\n", 0, ""},
    };
    const std::string place = demo.skin + "/config.ini line ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inserted);
        std::string text = original;
        // Each case starts again from the unchanged original, so the cases do not affect one
        // another.
        text.insert(at + head.size(), c.inserted);
        WriteFile(demo.skin + "/config.ini", text);
        const RunResult r = demo.Check();
        if (c.line == 0) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_TRUE(
                HasWarning(r.err, place + std::to_string(first + c.line - 1) + ": ", c.warning))
                << r.err;
        }
    }
}

// RootURL2 to RootURL9 are keys of [Config:Main], checked like RootURL:
// sound ones pass --strict, one the patcher cannot use is named on its line,
// and a tenth is not read.
TEST(ConfigCheck, RootURLAlternativesAreKnownAndChecked) {
    DemoSkin demo;
    const std::string original = demo.Config();
    const std::string head = "[Config:Main]\n";
    const size_t at = original.find(head);
    ASSERT_NE(at, std::string::npos);
    // The same header arithmetic as in UpdateKeyIsKnownCheckedAndNotCutOff: header line plus one.
    const int first = int(std::count(original.begin(), original.begin() + long(at), '\n')) + 2;
    struct Case {
        std::string inserted;
        int line; // of the warning, counted from the first inserted line; 0: none
        std::string warning;
    };
    const Case cases[] = {
        {"RootURL2='http://127.0.0.1:8081/patch/'\nrooturl9='ftp://127.0.0.1/p/'\n", 0, ""},
        {"RootURL2='http://127.0.0.1:8081/'\nRootURL3='http://127.0.0.1:8082/patch'\n", 2,
         "RootURL3 'http://127.0.0.1:8082/patch' does not end with \"/\": the remote "
         "configuration is fetched from 'http://127.0.0.1:8082/patchremote.ini'"},
        {"RootURL4='sftp://127.0.0.1/patch/'\n", 1,
         "RootURL4 'sftp://127.0.0.1/patch/' starts with none of http://, https://, ftp:// and "
         "file://"},
        {"RootURL10='http://127.0.0.1:8083/'\n", 1, "RootURL10 is not read in"},
    };
    const std::string place = demo.skin + "/config.ini line ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inserted);
        std::string text = original;
        text.insert(at + head.size(), c.inserted);
        WriteFile(demo.skin + "/config.ini", text);
        // Checked with --strict, so a case with a warning must also exit with code 1.
        const RunResult r = demo.Check();
        if (c.line == 0) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_TRUE(
                HasWarning(r.err, place + std::to_string(first + c.line - 1) + ": ", c.warning))
                << r.err;
        }
    }
}

// Language files are read as UTF-8, with or without a byte-order mark:
// nothing to warn about, as long as they parse.
TEST(ConfigCheck, LanguageFilesInUtf8AreClean) {
    DemoSkin demo;
    // A UTF-8 byte-order mark is prepended to one language file, and a UTF-8 "é" is appended to
    // the other. Both must pass --strict silently, unlike the same mark in config.ini in the next
    // test.
    WriteFile(demo.skin + "/Languages/German.ini",
              "\xEF\xBB\xBF" + ReadFile(demo.skin + "/Languages/German.ini"));
    WriteFile(demo.skin + "/Languages/Default.ini",
              ReadFile(demo.skin + "/Languages/Default.ini") + "// Caf\xC3\xA9\n");
    const RunResult r = demo.Check();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(ConfigCheck, MistakesOfWholeFilesAndOfTheFilesTheConfigurationNames) {
    // A change made to a fresh demo skin, with the warning it must cause and the end of that
    // warning's place.
    struct Change {
        // Captureless lambdas convert to this plain function pointer. A null `apply` means the
        // warning comes from an earlier change in the same group.
        void (*apply)(const std::string& Skin);
        std::string place; // the end of the warning's place
        std::string warning;
    };
    // Each group's changes leave one another's warnings standing.
    const std::vector<std::vector<Change>> groups = {
        {
            {[](const std::string& s) { vesk::DeleteFile(s + "/images/exit_hover.png"); },
             "config.ini line 68", "[Button:Exit] OnHover 'images/exit_hover.png' is missing"},
            {[](const std::string& s) { vesk::DeleteFile(s + "/images/bg.png"); },
             "config.ini line 16", "Can not load background image."},
            {[](const std::string& s) { vesk::DeleteFile(s + "/music/theme.wav"); },
             "config.ini line 21", "holds no .mp3, .ogg or .wav file"},
            {[](const std::string& s) { vesk::DeleteFile(s + "/Languages/German.ini"); },
             "LanguageMap.ini line 3", "lid1031 'Languages/German.ini' is missing"},
            {[](const std::string& s) {
                 // Removes the whole line holding failed_to_get, including its newline. This
                 // relies on the key being present in the demo's Default.ini.
                 std::string c = ReadFile(s + "/Languages/Default.ini");
                 const size_t at = c.find("failed_to_get");
                 c.erase(at, c.find('\n', at) - at + 1);
                 WriteFile(s + "/Languages/Default.ini", c);
             },
             "Languages/Default.ini", "lacks failed_to_get"},
            {[](const std::string& s) { vesk::DeleteFile(s + "/Scripts/lib/titles.js"); },
             "Scripts/main.js line 2",
             "require('lib/titles.js'): 'Scripts/lib/titles.js' is missing"},
            {[](const std::string& s) {
                 std::string c = ReadFile(s + "/config.ini");
                 c.replace(c.find("/patch/'"), 8, "/patch'");
                 WriteFile(s + "/config.ini", c + "// Caf\xC3\xA9\n");
             },
             "config.ini line 5", "RootURL 'http://127.0.0.1:8080/patch' does not end with \"/\""},
            {nullptr, "config.ini line 78",
             "the text is UTF-8, but the patcher reads this file in the 8-bit code page"},
        },
        {
            {[](const std::string& s) {
                 // The byte-order mark goes in a separate group from the first group's changes,
                 // since a group's changes must not mask one another's warnings.
                 WriteFile(s + "/config.ini", "\xEF\xBB\xBF" + ReadFile(s + "/config.ini"));
             },
             "config.ini",
             "the file begins with a UTF-8 byte-order mark: the patcher reads no "
             "section"},
            {[](const std::string& s) {
                 WriteFile(s + "/Languages/Default.ini",
                           ReadFile(s + "/Languages/Default.ini") + "getting_infos='x'\n");
             },
             "Languages/Default.ini line 12",
             "getting_infos is not read in [Language] sections (did you mean getting_info?)"},
        },
        {
            {[](const std::string& s) { vesk::DeleteFile(s + "/LanguageMap.ini"); }, "config.ini",
             "the language map 'LanguageMap.ini' is missing"},
            {[](const std::string& s) { vesk::DeleteFile(s + "/Scripts/main.js"); }, "config.ini",
             "the start script 'Scripts/main.js' is missing"},
        },
    };
    // Each group gets its own fresh DemoSkin, so changes from one group never leak into the next.
    for (const auto& group : groups) {
        DemoSkin demo;
        for (const auto& c : group)
            if (c.apply) c.apply(demo.skin);
        const RunResult r = demo.Check();
        EXPECT_EQ(r.exitCode, 1) << r.err;
        for (const auto& c : group) {
            // Places are paths: the checked file's, or a name inside the skin.
            const bool inConfig = c.place.rfind("config.ini", 0) == 0;
            const std::string place = inConfig ? demo.skin + "/" + c.place : c.place;
            EXPECT_TRUE(HasWarning(r.err, place + ": ", c.warning)) << c.warning << "\n" << r.err;
        }
    }
}

// A patcher is made by appending a packed container to a stub shell-script program with "embed".
// Every container command must then read the patcher exactly as it reads the container itself.
TEST(ContainerCommands, ReadTheContainerAPatcherCarries) {
    DemoSkin demo;
    const std::string conf = demo.dir / "demo.conf";
    const std::string exe = demo.dir / "program";
    const std::string patcher = demo.dir / "mypatcher";
    ASSERT_EQ(RunTool({"pack", demo.skin, "-o", conf}).exitCode, 0);
    WriteFile(exe, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(RunTool({"embed", exe, conf, "-o", patcher}).exitCode, 0);

    const RunResult ls = RunTool({"ls", patcher});
    EXPECT_EQ(ls.exitCode, 0) << ls.err;
    // The listing of the patcher must match the listing of the bare container byte for byte.
    EXPECT_EQ(ls.out, RunTool({"ls", conf}).out);
    // Names inside the container use backslashes; the C++ literal holds a single backslash.
    const RunResult cat = RunTool({"cat", patcher, "Languages\\German.ini"});
    EXPECT_EQ(cat.out, ReadFile(demo.skin + "/Languages/German.ini"));
    // Asks for the German language strings by LCID 1031, the same id LanguageMap.ini maps to
    // Languages/German.ini.
    const RunResult lang = RunTool({"lang", patcher, "--lcid", "1031"});
    EXPECT_NE(lang.out.find("saving_res=Ressourcen werden gespeichert..."), std::string::npos)
        << lang.out << lang.err;
    const RunResult check = RunTool({"config", "check", "--strict", "--container", patcher});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    // Compares the stdout of a strict check on the patcher with a non-strict check on the
    // container.
    EXPECT_EQ(check.out, RunTool({"config", "check", "--container", conf}).out);
    // A mistake in the shipped file is found there too.
    vesk::DeleteFile(demo.skin + "/images/exit.png");
    ASSERT_EQ(RunTool({"pack", demo.skin, "-o", conf}).exitCode, 0);
    ASSERT_EQ(RunTool({"embed", exe, conf, "-o", patcher}).exitCode, 0);
    const RunResult bad = RunTool({"config", "check", "--strict", "--container", patcher});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.err.find("'images/exit.png' is missing from the container"), std::string::npos)
        << bad.err;

    // The container to embed must be a container, not a patcher.
    const RunResult again = RunTool({"embed", exe, patcher, "-o", demo.dir / "twice"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("give the container itself"), std::string::npos) << again.err;
    // A program without a container is neither.
    const RunResult none = RunTool({"ls", exe});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("neither a configuration container nor a patcher carrying one"),
              std::string::npos)
        << none.err;
}

TEST(RemoteCheck, MistakesAndACleanFile) {
    TempDir t;
    // A configuration built from the fields set below; these are the values the test takes as
    // sound.
    RemoteIni clean;
    clean.FileURL = "http://127.0.0.1/files/";
    clean.ClientSum = "0A1B2C3D";
    clean.ClientPath = "client.rgz";
    WriteFile(t / "remote.ini", clean.Text());
    RunResult r = RunTool({"remote", "check", "--strict", t / "remote.ini"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Even a clean file gets a summary line on stdout naming the warning count.
    EXPECT_EQ(r.out, t / "remote.ini" + ": 0 warnings\n");

    struct File {
        std::string text;
        std::vector<std::pair<int, std::string>> warnings; // line, text
    };
    const File files[] = {
        {"[Main]\n"
         "allow=no\n"
         "Force_Start=yes\n"
         "file_url=http://h/files\n"
         "file_url=http://h/g/\n"
         "[Patch]\n"
         "PatchLst=l.txt\n"
         "PatchList=l.txt\n"
         "ClientSum=ABC\n"
         "ClientPath=c\n"
         "[Patchs]\n"
         "x=1\n"
         "[Stars]\n"
         "clients=1\n"
         "client1_Name=a\n"
         "client1_sum=0A1B2C3D\n"
         "client1_Path=p\n"
         "client2_Path=b\n",
         {{2, "allow=no is not understood (write true, false, 1 or 0), so allow keeps its "
              "default, true: patching stays allowed"},
          {3, "Force_Start=yes is not understood"},
          {4, "file_url 'http://h/files' does not end with \"/\""},
          {5, "file_url is given again (first on line 4): only the first line is read"},
          {7, "PatchLst is not read in [Patch] (did you mean PatchList?)"},
          {9, "ClientSum 'ABC' is not eight hexadecimal digits"},
          {11, "section [Patchs] is read by nothing"},
          {18, "client2_Path is beyond clients=1"}}},
        {"[Main]\nallow='false'\nfile_url=\"http://h/f/\"\n[Patch]\nPatchList=l.txt\n",
         {{2, "allow='false': quotes are part of the value"},
          {2, "allow='false' is not understood"},
          {3, "file_url=\"http://h/f/\": quotes are part of the value in the remote "
              "configuration"}}},
        {"[Main]\nfile_url=sftp://h/f/\n[Patch]\nPatchList=l.txt\n",
         {{2, "starts with none of http://, https://, ftp:// and file://"}}},
        // The alternative hosts are read and checked like file_url.
        {"[Main]\nfile_url=http://h/f/\nfile_url2=http://m/f/\nfile_url3=http://m2/f\n"
         "FILE_URL4=sftp://x/\nfile_url10=http://z/\n[Patch]\nPatchList=l.txt\n",
         {{4, "file_url3 'http://m2/f' does not end with \"/\""},
          {5, "file_url4 'sftp://x/' starts with none of http://, https://, ftp:// and file://"},
          {6, "file_url10 is not read in [Main]"}}},
        {"[Main]\nfile_url2=http://m/f/\n[Patch]\nPatchList=l.txt\n",
         {{2, "file_url2 is set but file_url is empty: patchers that read only file_url "
              "download nothing"}}},
        // Connections is read; only a number from 1 to 8 is taken as it stands.
        {"[Main]\nfile_url=http://h/f/\nConnections=4\n[Patch]\nPatchList=l.txt\n", {}},
        {"[Main]\nfile_url=http://h/f/\nConnections=12\n[Patch]\nPatchList=l.txt\n",
         {{3, "Connections=12 is not a number from 1 to 8, so the patcher downloads 8 patches "
              "at once"}}},
        {"[Main]\nfile_url=http://h/f/\nconnections=all\n[Patch]\nPatchList=l.txt\n",
         {{3, "connections=all is not a number from 1 to 8, so the patcher downloads 3 patches "
              "at once"}}},
    };
    for (const auto& f : files) {
        WriteFile(t / "remote.ini", f.text);
        // Without --strict, warnings leave the exit code at 0.
        r = RunTool({"remote", "check", t / "remote.ini"});
        EXPECT_EQ(r.exitCode, 0) << f.text << r.err;
        for (const auto& [line, warning] : f.warnings)
            EXPECT_TRUE(HasWarning(r.err, t / "remote.ini" + " line " + std::to_string(line) + ": ",
                                   warning))
                << warning << "\n"
                << r.err;
        // The summary is singular only for exactly one warning. The first file's 8 warnings give
        // "8 warnings", and a clean file gives "0 warnings".
        EXPECT_EQ(r.out, t / "remote.ini" + ": " + std::to_string(f.warnings.size()) +
                             (f.warnings.size() == 1 ? " warning\n" : " warnings\n"));
    }
    // After the loop, remote.ini still holds the last file, whose one warning makes --strict exit
    // with code 1.
    EXPECT_EQ(RunTool({"remote", "check", "--strict", t / "remote.ini"}).exitCode, 1);
}

TEST(PatchListCheck, SkippedLinesOrderAndAnHtmlPage) {
    TempDir t;
    // The comment line and the empty line are skipped without a warning. A name may contain
    // blanks, as in "third patch.gpf".
    WriteFile(t / "list.txt", "1 a.gpf\n2 data/b.gpf\n// comment\n\n3 third patch.gpf\n");
    RunResult r = RunTool({"patchlist", "check", "--strict", t / "list.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Stdout echoes each accepted entry and then the summary.
    EXPECT_EQ(r.out,
              "1 a.gpf\n2 data/b.gpf\n3 third patch.gpf\n" + t / "list.txt" + ": 0 warnings\n");

    WriteFile(t / "list.txt", "1 a.gpf\n2\tb.gpf\nv3 c.gpf\n0 d.gpf\n-4 e.gpf\n5 \n"
                              " 6 f.gpf\n7 g.gpf\n6 h.gpf\n7 i.gpf\n8x\n");
    r = RunTool({"patchlist", "check", t / "list.txt"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "1 a.gpf\n7 g.gpf\n6 h.gpf\n7 i.gpf\n" + t / "list.txt" + ": 9 warnings\n");
    const std::string f = "warning: " + t / "list.txt" + " line ";
    for (const std::string& w : {
             f + "2: a tab separates number and name, but only a blank does",
             f + "3: 'v3' is not a number",
             f + "4: number 0 is 0 or negative",
             f + "5: number -4 is 0 or negative",
             f + "6: no file name after the number",
             f + "7: the line begins with a blank",
             f + "9: number 6 does not ascend (line 8 has 7): players who already have 7 never "
                 "get it",
             f + "10: number 7 appears again (first on line 8): both patches are applied",
             f + "11: no blank between number and name",
         })
        EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
    EXPECT_EQ(RunTool({"patchlist", "check", "--strict", t / "list.txt"}).exitCode, 1);

    // An error page saved in place of the list is recognised as HTML.
    WriteFile(t / "list.txt", "<!DOCTYPE html>\n<html><body>Not found</body></html>\n");
    r = RunTool({"patchlist", "check", t / "list.txt"});
    EXPECT_NE(r.err.find("reads like an HTML page"), std::string::npos) << r.err;
}

TEST(PatchListCheck, UrlFetchesEveryPatchAndTheAnnouncedArchives) {
    TempDir server;
    // The GRF holds two entries. The 0x30 patch holds one added file and one deletion, which
    // counts as 2 entries in the output below.
    MakeGRF(server / "files/1 base.gpf", {{"data\\a.txt", "A"}, {"data\\b.txt", "B"}});
    MakeVeskPatch(server / "files/2.vsk", 0x30, {{"data\\c.txt", "C"}}, {"data\\a.txt"});
    // An HTML page served under a patch name stands for a server that answers with something other
    // than an archive. 4.gpf is never written, so the server answers 404.
    WriteFile(server / "files/3.gpf", "<html><body>maintenance</body></html>\n");
    WriteFile(server / "game.exe", "the new client");
    MakeRGZ(server / "files/client.rgz", {{"game.exe", "the new client"}});
    HttpServer http(server.path());
    // In "1 1 base.gpf" the name is everything after the first blank: "1 base.gpf".
    WriteFile(server / "list.txt", "1 1 base.gpf\n2 2.vsk\n3 3.gpf\n4 4.gpf\n");

    RunResult r = RunTool({"patchlist", "check", server / "list.txt", "--url", http.url("files/")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Sizes are read from the served files, so the expected output stays correct whatever size the
    // helpers produce.
    auto size = [&](const std::string& Name) {
        return std::to_string(vesk::FileSizeOf(server / ("files/" + Name)));
    };
    for (const std::string& line : {
             "1 1 base.gpf: GRF archive 0x200, 2 entries, " + size("1 base.gpf") + " bytes\n",
             "2 2.vsk: patch archive 0x30, 2 entries, " + size("2.vsk") + " bytes\n",
             "3 3.gpf: no archive (" + size("3.gpf") + " bytes)\n",
             std::string("4 4.gpf: missing (status 404, "),
             server / "list.txt" + ": 2 warnings\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    const std::string f = "warning: " + server / "list.txt" + " line ";
    EXPECT_NE(r.err.find(f + "3: '3.gpf' fetched from " + http.url("files/3.gpf") + " (" +
                         size("3.gpf") + " bytes) is not recognised as an archive"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("it begins \"<html><body>maintenance"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(f + "4: '4.gpf' cannot be fetched from " + http.url("files/4.gpf") +
                         ": status 404"),
              std::string::npos)
        << r.err;

    // With the remote configuration: its file_url, and the client archive,
    // whose program differs from the announced checksum.
    RemoteIni remote;
    remote.FileURL = http.url("files/");
    remote.ClientPath = "client.rgz";
    remote.ClientSum = "0A1B2C3D";
    WriteFile(server / "remote.ini", remote.Text());
    WriteFile(server / "list.txt", "1 1 base.gpf\n");
    r = RunTool({"patchlist", "check", server / "list.txt", "--remote", server / "remote.ini"});
    const std::string sum = FileSum(server / "game.exe");
    EXPECT_NE(r.out.find("ClientPath client.rgz: RGZ archive, 1 entry"), std::string::npos)
        << r.out;
    // The actual sum is expected in the form vesk::LowerAZ gives it.
    EXPECT_NE(r.err.find("carries a program with CRC-32 " + vesk::LowerAZ(sum) +
                         ", not the announced 0A1B2C3D"),
              std::string::npos)
        << r.err;
    // With the announced sum corrected, remote check --strict with --url must pass. The program's
    // CRC-32 is then reported exactly once.
    remote.ClientSum = sum;
    WriteFile(server / "remote.ini", remote.Text());
    r = RunTool(
        {"remote", "check", "--strict", server / "remote.ini", "--url", http.url("files/")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(CountLines(r.out, "program CRC-32 " + vesk::LowerAZ(sum)), 1) << r.out;
}

// The demo's patch server, published as scripts/run-demo publishes it: its
// remote configuration and patch list are clean, every patch arrives as the
// archive it should be, and patch ls tells what each one does.
TEST(DemoServer, IsCleanAndItsPatchesList) {
    const std::string src = kDemo + "/patches";
    TempDir site;
    const std::string files = site / "files";
    vesk::ForceDirectories(files);
    // Both text files go into the same 01-base.gpf, one "grf add" at a time.
    for (const char* name : {"old_notice.txt", "welcome.txt"})
        ASSERT_EQ(RunTool({"grf", "add", files + "/01-base.gpf", std::string("data/") + name,
                           src + "/01-base/data/" + name})
                      .exitCode,
                  0);
    // The four other archives cover three patch versions, one with a deletion and one with
    // --files, plus an RGZ. The listings below show the target each one gets.
    const std::vector<std::vector<std::string>> make = {
        {"mkpatch", "--version", "0x20", "-o", files + "/02-textures.vsk", src + "/02-textures"},
        {"mkpatch", "--version", "0x30", "--delete", "data\\old_notice.txt", "-o",
         files + "/03-update.vsk", src + "/03-update"},
        {"mkpatch", "--version", "0x21", "--files", "-o", files + "/04-files.vsk",
         src + "/04-files"},
        {"mkrgz", "-o", files + "/05-music.rgz", src + "/05-music"},
    };
    for (const auto& args : make)
        ASSERT_EQ(RunTool(args).exitCode, 0) << args[0];
    WriteFile(site / "remote.ini", "[Main]\nallow=true\nfile_url=file://" + files +
                                       "/\n[Patch]\nPatchList=patchlist.txt\n");
    WriteFile(site / "patchlist.txt", "1 01-base.gpf\n2 02-textures.vsk\n3 03-update.vsk\n"
                                      "4 04-files.vsk\n5 05-music.rgz\n");

    RunResult r = RunTool({"remote", "check", "--strict", site / "remote.ini"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With --remote, the patch list's entries are fetched from the remote configuration's
    // file_url.
    r = RunTool({"patchlist", "check", "--strict", site / "patchlist.txt", "--remote",
                 site / "remote.ini"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* line : {"1 01-base.gpf: GRF archive 0x200, 2 entries, ",
                             "2 02-textures.vsk: patch archive 0x20, 1 entry, ",
                             "3 03-update.vsk: patch archive 0x30, 2 entries, ",
                             "4 04-files.vsk: patch archive 0x21, 2 entries, ",
                             "5 05-music.rgz: RGZ archive, 2 entries, "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    struct Listing {
        std::string file, head;
        std::vector<std::string> lines;
    };
    // `head` must be the exact start of "patch ls" output. Each entry in `lines` must begin a line
    // and is matched only up to its last tab, so sizes and sums after it are free.
    const Listing listings[] = {
        {"01-base.gpf",
         "kind: GRF archive 0x200\ntarget: default GRF\nentries: 2\n",
         {"add\tdata\\old_notice.txt\t", "add\tdata\\welcome.txt\t"}},
        {"02-textures.vsk",
         "kind: patch archive 0x20\ntarget: default GRF\nentries: 1\n",
         {"add\tdata\\texture\\wall.txt\t"}},
        {"03-update.vsk",
         "kind: patch archive 0x30\ntarget: default GRF\nentries: 2\n",
         {"delete\tdata\\old_notice.txt\t-\t-", "add\tdata\\welcome.txt\t"}},
        {"04-files.vsk",
         "kind: patch archive 0x21\ntarget: game folder\nentries: 2\n",
         {"add\tSystem\\settings.lua\t", "add\treadme.txt\t"}},
        {"05-music.rgz",
         "kind: RGZ archive\ntarget: game folder\nentries: 2\n",
         {"folder\tBGM\t-\t-", "add\tBGM\\01.txt\t"}},
    };
    for (const auto& l : listings) {
        r = RunTool({"patch", "ls", files + "/" + l.file});
        EXPECT_EQ(r.exitCode, 0) << l.file << r.err;
        // `rfind(head, 0) == 0` holds only when the output starts with `head`.
        EXPECT_EQ(r.out.rfind(l.head, 0), 0u) << l.file << "\n" << r.out;
        for (const auto& line : l.lines)
            EXPECT_NE(r.out.find("\n" + line), std::string::npos) << line << "\n" << r.out;
    }
}

// With --pub, each fetched file must come with a valid signature, and the
// checked file with one beside it; --ca-file trusts a private authority for
// https://, and without it the refused certificate is named.
TEST(PatchListCheck, SignaturesAndCertificatesOverHttps) {
    TempDir server, home;
    // The certificate authority lives in the client-side folder. The HTTPS server presents a
    // certificate it issued, which only --ca-file makes acceptable.
    const TestCA ca(home.path());
    HttpServer https(server.path(), "", ca.Issue("server"));
    // Signing with `foreign` produces a signature that `key` must reject.
    const TestKey key, foreign;
    WriteFile(home / "k.pub", key.Text() + "\n");
    MakeVeskPatch(server / "files/1.vsk", 0x30, {{"a.txt", "A"}});
    MakeVeskPatch(server / "files/2.vsk", 0x30, {{"b.txt", "B"}});
    MakeVeskPatch(server / "files/3.vsk", 0x30, {{"c.txt", "C"}});
    MakeRGZ(server / "files/client.rgz", {{"game.exe", "the new client"}});
    WriteFile(server / "game.exe", "the new client");
    // Three patches cover the three outcomes: 1 is signed by the key, 2 is unsigned, and 3 is
    // signed by the foreign key.
    key.Sign(server / "files/1.vsk");
    foreign.Sign(server / "files/3.vsk");
    key.Sign(server / "files/client.rgz");
    WriteFile(server / "list.txt", "1 1.vsk\n2 2.vsk\n3 3.vsk\n");
    // The list is signed as it stands now; rewriting it below leaves this signature stale.
    key.Sign(server / "list.txt");
    const std::string url = https.url("files/");
    auto size = [&](const std::string& Name) {
        return std::to_string(vesk::FileSizeOf(server / ("files/" + Name)));
    };

    RunResult r = RunTool({"patchlist", "check", server / "list.txt", "--url", url, "--pub",
                           home / "k.pub", "--ca-file", ca.CertFile()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Only the two refused patches count as warnings. The refusal is shown on stdout and explained
    // on stderr.
    for (const std::string& line : {
             "1 1.vsk: patch archive 0x30, 1 entry, " + size("1.vsk") + " bytes, signature OK\n",
             std::string("2 2.vsk: refused (no signature for 2.vsk)\n"),
             std::string("3 3.vsk: refused (bad signature for 3.vsk)\n"),
             server / "list.txt" + ": 2 warnings\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    const std::string f = "warning: " + server / "list.txt" + " line ";
    EXPECT_NE(r.err.find(f + "2: '2.vsk' fetched from " + url + "2.vsk is refused: no signature"),
              std::string::npos)
        << r.err;

    // The same without a key: no signature is asked for.
    r = RunTool(
        {"patchlist", "check", server / "list.txt", "--url", url, "--ca-file", ca.CertFile()});
    EXPECT_NE(r.out.find("2 2.vsk: patch archive 0x30, 1 entry, " + size("2.vsk") + " bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(": 0 warnings\n"), std::string::npos) << r.out;

    // Without the authority the certificate is refused, and said to be.
    r = RunTool({"patchlist", "check", server / "list.txt", "--url", url});
    EXPECT_NE(r.out.find("1 1.vsk: missing (no answer (certificate refused: "), std::string::npos)
        << r.out;

    // The list itself is checked against the signature beside it.
    WriteFile(server / "list.txt", "1 1.vsk\n");
    r = RunTool({"patchlist", "check", "--strict", server / "list.txt", "--pub", home / "k.pub"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("'" + server / "list.txt.sig" + "' is no valid signature of it"),
              std::string::npos)
        << r.err;

    // remote check: the announced archive fetched and checked, the file's own
    // signature missing.
    RemoteIni remote;
    remote.FileURL = url;
    remote.ClientPath = "client.rgz";
    // The announced sum matches, so the only warning left is the missing signature beside
    // remote.ini itself.
    remote.ClientSum = FileSum(server / "game.exe");
    WriteFile(server / "remote.ini", remote.Text());
    r = RunTool({"remote", "check", server / "remote.ini", "--url", url, "--pub", home / "k.pub",
                 "--ca-file", ca.CertFile()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("ClientPath client.rgz: RGZ archive, 1 entry, " + size("client.rgz") +
                         " bytes, signature OK, program CRC-32 "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("warning: " + server / "remote.ini" + ": no signature '" +
                         server / "remote.ini.sig" + "' beside it"),
              std::string::npos)
        << r.err;
    // Once remote.ini is signed, the same strict check passes with empty stderr.
    key.Sign(server / "remote.ini");
    r = RunTool({"remote", "check", "--strict", server / "remote.ini", "--url", url, "--pub",
                 home / "k.pub", "--ca-file", ca.CertFile()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // A key that checks nothing is refused before anything is fetched.
    WriteFile(home / "weak.pub",
              vesk::EncodeBase64(std::string("\x01") + std::string(31, '\0')) + "\n");
    r = RunTool({"remote", "check", server / "remote.ini", "--pub", home / "weak.pub"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("weak.pub' holds no valid public key (a point of small order)"),
              std::string::npos)
        << r.err;
    // --pub without a value exits with code 2, which differs from the code 1 that warnings give
    // under --strict.
    r = RunTool({"patchlist", "check", server / "list.txt", "--pub"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
}
