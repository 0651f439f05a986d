// The option groups read from the CONFIG sections, and the music list.
#include "TestSupport.h"
#include "config/EmbedOptions.h"
#include "platform/Paths.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

using namespace vesk;
using vesktest::TempDir;

namespace {

// Owns both the parser and the options built from it, so the parser lives as long as the options
// read from it.
struct Loaded {
    std::unique_ptr<TModularEngine> parser;
    std::unique_ptr<TEmbedOptions> options;
};

// Loads the text through a stream and builds the options with appDir, the folder music paths are
// joined to; it defaults to /opt/game/.
Loaded Load(const std::string& text, const std::string& appDir = "/opt/game/") {
    Loaded l;
    l.parser = std::make_unique<TModularEngine>();
    TMemoryStream s(text);
    EXPECT_TRUE(l.parser->LoadFromStream(s)) << text;
    l.options = std::make_unique<TEmbedOptions>(*l.parser, appDir);
    return l;
}

} // namespace

// Section and key names match without case, one line may hold several keys, and [Config:Extra] and
// a bare [Config] are not read. Window keys not given take their defaults, such as AutoResize true
// and Width 0.
TEST(EmbedOptions, AllGroupsFromTheirSections) {
    Loaded l = Load("[Button:Start]\nLeft=1\n"
                    "[config:main]\n"
                    "RootURL='http://127.0.0.1/patch/' RemoteConfigFile='remote.ini'\n"
                    "StatusFile='vesk.dat' DefaultGRF='data.grf'\n"
                    "ClientEXE='client.exe' ClientParameter='-1 sak1'\n"
                    "FinishOnConnectionFailure='false'\n"
                    "[Config:Window]\nStyle='none' DragHandling=true Background='images/bg.png'\n"
                    "[Config:Misc]\nTitle='Caf\xE9' HideProgressBarWhenFinish=1\n"
                    "[Config:Extra]\nRootURL='ignored'\n"
                    "[Config]\nTitle='ignored'\n");
    const auto& m = *l.options->Main;
    EXPECT_EQ(m.RootUrl(), "http://127.0.0.1/patch/");
    EXPECT_EQ(m.RemoteConfigFile(), "remote.ini");
    EXPECT_EQ(m.StatusFile(), "vesk.dat");
    EXPECT_EQ(m.DefaultGRF(), "data.grf");
    EXPECT_EQ(m.ClientEXE(), "client.exe");
    EXPECT_EQ(m.ClientParameter(), "-1 sak1");
    EXPECT_TRUE(m.FinishOnConnectionFailure()); // a non-empty text is true
    const auto& w = *l.options->Window;
    EXPECT_EQ(w.Style(), "none");
    EXPECT_TRUE(w.DragHandling());
    EXPECT_EQ(w.Background(), "images/bg.png");
    EXPECT_FALSE(w.FadeOnDrag());
    EXPECT_TRUE(w.AutoResize());
    EXPECT_EQ(w.Width(), 0);
    // The Misc title comes back as a different byte sequence from the one in the text, while the
    // Window text in WindowTextsAreStoredInTheCodePage keeps its byte.
    EXPECT_EQ(l.options->Misc->Title(), "Caf\xC3\xA9");
    EXPECT_TRUE(l.options->Misc->HideProgressBarWhenFinish());
    EXPECT_EQ(l.options->BGM->Volume(), 2);
    EXPECT_TRUE(l.options->BGM->BGMList().empty());
}

// With no Window section AutoResize is false, yet an empty Window section gives true: the defaults
// apply only when the section is present. An unquoted false reads false, unlike the quoted text in
// the previous test.
TEST(EmbedOptions, MissingSectionsAndKeysGiveEmptyValues) {
    Loaded none = Load("[Button:Start]\n");
    EXPECT_FALSE(none.options->Window->AutoResize());
    EXPECT_EQ(none.options->Main->RootUrl(), "");
    EXPECT_FALSE(none.options->Main->FinishOnConnectionFailure());
    EXPECT_EQ(none.options->Misc->Title(), "");

    Loaded empty = Load("[Config:Window]\n[Config:Main]\nFinishOnConnectionFailure=false\n");
    EXPECT_TRUE(empty.options->Window->AutoResize());
    EXPECT_EQ(empty.options->Window->Background(), "");
    EXPECT_FALSE(empty.options->Main->FinishOnConnectionFailure());
    // A number given for a text key reads as its decimal text.
    EXPECT_EQ(Load("[Config:Main]\nClientParameter=42\n").options->Main->ClientParameter(), "42");
}

TEST(EmbedOptions, WindowTextsAreStoredInTheCodePage) {
    Loaded l = Load("[Config:Window]\nBackground='images/b\xE9.png'\n");
    EXPECT_EQ(l.options->Window->Background(), "images/b\xE9.png");
}

// Values from 2 to 100 are kept, 250 is capped at 100, and a quoted number counts as its number.
// 0, 1, a negative, $FFFFFFFF, a boolean and no key at all give 2.
TEST(EmbedOptions, VolumeIsLimited) {
    struct Case {
        const char* line;
        int volume;
    };
    const Case cases[] = {{"", 2},
                          {"Volume=0", 2},
                          {"Volume=1", 2},
                          {"Volume=2", 2},
                          {"Volume=57", 57},
                          {"Volume=100", 100},
                          {"Volume=250", 100},
                          {"Volume='50'", 50},
                          {"Volume='-9'", 2},
                          {"Volume=$FFFFFFFF", 2},
                          {"Volume=true", 2}};
    for (const auto& c : cases) {
        Loaded l = Load(std::string("[Config:BGM]\n") + c.line + "\n");
        EXPECT_EQ(l.options->BGM->Volume(), c.volume) << c.line;
    }
}

// NormalizeBGMPath trims whitespace, turns slashes into backslashes and drops climbing and
// current-directory pieces, so ../../x.mp3 becomes x.mp3, while a drive path stays as it is. Dot
// runs are cut down too: a/...\b keeps a single dot before b, and ..\.. leaves a bare .. with no
// separator after it.
TEST(EmbedOptions, NormalizeBGMPath) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"music/track.mp3", "music\\track.mp3"},
        {"  \tmusic\\a.ogg \r\n", "music\\a.ogg"},
        {"../../x.mp3", "x.mp3"},
        {"./a/./b.wav", "a\\b.wav"},
        {"C:\\Music\\a.mp3", "C:\\Music\\a.mp3"},
        {"....//x.mp3", "x.mp3"},
        {"a/...\\b", "a\\.b"},
        {"..\\..", ".."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormalizeBGMPath(c.in), c.out) << c.in;
    // Whatever the input, no climbing piece survives.
    for (const char* in : {"....\\\\x", "...\\.\\..\\x", ". ./..\\x", "..\\.\\.\\..\\y"}) {
        EXPECT_EQ(NormalizeBGMPath(in).find("..\\"), std::string::npos) << in;
        EXPECT_EQ(NormalizeBGMPath(in).find(".\\"), std::string::npos) << in;
    }
    // Long runs of dots and separators stay linear.
    std::string big = std::string(200000, '.') + std::string(200000, '/') + "z.mp3";
    // The 400,000-character input must finish in test time; the check on its output only guards
    // against a surviving dot piece.
    EXPECT_EQ(NormalizeBGMPath(big).find(".\\"), std::string::npos);
}

// Each File value is normalized and joined to the app folder with forward slashes, so a leading
// slash and climbing pieces stay inside /opt/game/, while a drive path passes through. With one
// entry BGM returns it. A File of only spaces gives an empty list and an empty BGM.
TEST(EmbedOptions, MusicFileList) {
    struct Case {
        const char* file;
        const char* entry;
    };
    const Case cases[] = {
        {"music/track.mp3", "/opt/game/music/track.mp3"},
        {"C:\\Music\\a.mp3", "C:\\Music\\a.mp3"},
        {"../../x.mp3", "/opt/game/x.mp3"},
        {"/abs/y.ogg", "/opt/game/abs/y.ogg"},
    };
    for (const auto& c : cases) {
        Loaded l = Load(std::string("[Config:BGM]\nFile='") + c.file + "' Loop=true\n");
        ASSERT_EQ(l.options->BGM->BGMList().size(), 1u) << c.file;
        EXPECT_EQ(l.options->BGM->BGMList()[0], c.entry);
        EXPECT_EQ(l.options->BGM->BGM(), c.entry);
        EXPECT_TRUE(l.options->BGM->Loop());
    }
    Loaded blank = Load("[Config:BGM]\nFile='   '\n");
    EXPECT_TRUE(blank.options->BGM->BGMList().empty());
    EXPECT_EQ(blank.options->BGM->BGM(), "");
}

// Directory takes the place of File: the list holds the folder's mp3, ogg and wav files, the
// upper-case MP3 and the hidden file included. A .txt file, a file named just mp3 and a folder
// named x.ogg are left out. The folder name is normalized like File, so ' ../bgm/ ' gives bgm\,
// and listing leaves the working directory unchanged. BGM draws from the list, and 200 draws are
// expected to reach all three.
TEST(EmbedOptions, MusicDirectoryReplacesFile) {
    TempDir t;
    std::string app = t.path() + "/";
    vesktest::WriteFile(t / "bgm/song.MP3", "m");
    vesktest::WriteFile(t / "bgm/b.ogg", "o");
    vesktest::WriteFile(t / "bgm/.hidden.wav", "w");
    vesktest::WriteFile(t / "bgm/notes.txt", "t");
    vesktest::WriteFile(t / "bgm/mp3", "no extension");
    ASSERT_EQ(::mkdir((t / "bgm/x.ogg").c_str(), 0755), 0);
    std::string cwd = GetCurrentDir();

    Loaded l = Load("[Config:BGM]\nFile='single.mp3'\nDirectory=' ../bgm/ '\n", app);
    const auto& b = *l.options->BGM;
    EXPECT_EQ(b.Directory(), "bgm\\");
    std::set<std::string> got(b.BGMList().begin(), b.BGMList().end());
    EXPECT_EQ(got, (std::set<std::string>{app + "bgm/song.MP3", app + "bgm/b.ogg",
                                          app + "bgm/.hidden.wav"}));
    EXPECT_EQ(GetCurrentDir(), cwd);
    std::set<std::string> drawn;
    for (int i = 0; i < 200; ++i)
        drawn.insert(b.BGM());
    EXPECT_EQ(drawn, got);

    // A folder that does not exist gives an empty list.
    Loaded missing = Load("[Config:BGM]\nFile='a.mp3' Directory='nothere'\n", app);
    EXPECT_TRUE(missing.options->BGM->BGMList().empty());
    EXPECT_EQ(missing.options->BGM->Directory(), "nothere\\");
}

// The hosts of the remote configuration and the patch list: RootURL first,
// then RootURL2 to RootURL9 in their order, gaps and repeats left out.
TEST(EmbedOptions, RootURLAlternativesInOrder) {
    using Hosts = std::vector<std::string>;
    // In the second case, RootURL1 and RootURL10 are not read, RootURL4 is empty and RootURL2
    // repeats RootURL. The rest follow by number whatever their order or case in the text.
    // RootURL2 alone still gives a host, and with no RootURL key the list is empty.
    const struct {
        const char* text;
        Hosts hosts;
    } cases[] = {
        {"[Config:Main]\nRootURL='http://a/'\n", {"http://a/"}},
        {"[Config:Main]\nRootURL='http://a/' RootURL9='http://i/' rooturl3='http://c/'\n"
         "RootURL2='http://a/' RootURL4='' RootURL10='http://j/' RootURL1='http://z/'\n",
         {"http://a/", "http://c/", "http://i/"}},
        {"[Config:Main]\nRootURL2='http://b/'\n", {"http://b/"}},
        {"[Config:Main]\nStatusFile='s.dat'\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Load(c.text).options->Main->RootUrls(), c.hosts);
    }
}
