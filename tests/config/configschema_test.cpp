// The configuration's one schema: the option readers and the controls take
// their keys, defaults and limits from it, the parser keeps where each key
// stands, and the reader's own diagnostics of a text.
#include "config/ConfigDiagnostics.h"
#include "config/ConfigSchema.h"
#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/ModularEngine.h"
#include "config/RemoteOptions.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace vesk;

namespace {

// Compiles the text into a fresh engine and prints the engine's error text if that fails. The
// engine is returned even after a failed compile, so the test carries on and later expectations
// report the failure.
std::unique_ptr<TModularEngine> Parse(const std::string& Text) {
    auto e = std::make_unique<TModularEngine>();
    e->SetText(Text);
    EXPECT_TRUE(e->Compile()) << e->ErrorText();
    return e;
}

// Loads the bytes through a stream instead of SetText, then formats each diagnostic of the same
// bytes as "line: text". The expected vectors below are written in that form.
std::vector<std::string> Diagnose(const std::string& Bytes) {
    TModularEngine e;
    TMemoryStream s(Bytes);
    EXPECT_TRUE(e.LoadFromStream(s)) << e.ErrorText();
    std::vector<std::string> out;
    for (const TTextDiagnostic& d : TextDiagnostics(e, Bytes, true))
        out.push_back(std::to_string(d.Line) + ": " + d.Text);
    return out;
}

} // namespace

// Reads the BGM volume through TEmbedOptions. A missing key, 0 and 1 give the table default 2, 55
// is kept and 500 is capped at 100. A quoted negative falls back to 2, and the lower-case key
// shows that lookup ignores case.
TEST(ConfigSchema, ReadersTakeDefaultsAndLimitsFromTheTable) {
    struct {
        const char* text;
        int volume;
    } cases[] = {{"[Config:BGM]\n", 2},
                 {"[Config:BGM]\nVolume=0\n", 2},
                 {"[Config:BGM]\nVolume=1\n", 2},
                 {"[Config:BGM]\nvolume=55\n", 55},
                 {"[Config:BGM]\nVolume=500\n", 100},
                 {"[Config:BGM]\nVolume='-7'\n", 2}};
    for (const auto& c : cases) {
        auto e = Parse(c.text);
        // A folder with nothing in it; only Volume is read here.
        TEmbedOptions o(*e, "/nowhere/");
        EXPECT_EQ(o.BGM->Volume(), c.volume) << c.text;
    }

    auto e = Parse("[Label:Status]\nWidth=40\n[Label:Other]\nHeight=20\nFontSize=12\n");
    // ReadInteger takes a missing key's default from the Label schema. Status lacks Height and
    // FontSize, so it gets 13 and 8 from the table, while Other's own 20 and 12 are read whatever
    // the case of the asked name.
    const TSectionSchema& label = *ControlSection(mtuiLabel);
    const TValueList& status = e->GetItem(0)->Values;
    const TValueList& other = e->GetItem(1)->Values;
    EXPECT_EQ(ReadInteger(status, label, "Width"), 40);
    EXPECT_EQ(ReadInteger(status, label, "Height"), 13);
    EXPECT_EQ(ReadInteger(status, label, "FontSize"), 8);
    EXPECT_EQ(ReadInteger(other, label, "height"), 20);
    EXPECT_EQ(ReadInteger(other, label, "FONTSIZE"), 12);
}

// KeyOf finds a table entry by name without regard to case and returns its canonical spelling. For
// a name the Button table lacks it throws logic_error, where FindKey returns null instead.
// ReadText makes the same check, so asking for an unknown key throws rather than giving an empty
// text.
TEST(ConfigSchema, AReaderCannotTakeAKeyTheChecksDoNotKnow) {
    const TSectionSchema& button = *ControlSection(mtuiButton);
    EXPECT_EQ(KeyOf(button, "onhover").Key, "OnHover");
    EXPECT_TRUE(KeyOf(button, "Mode").WithoutHook);
    EXPECT_FALSE(KeyOf(button, "Hook").WithoutHook);
    EXPECT_THROW(KeyOf(button, "FontSize"), std::logic_error);
    EXPECT_EQ(FindKey(button, "FontSize"), nullptr);
    auto e = Parse("[Button:B]\nLeft=3\n");
    EXPECT_THROW(ReadText(e->GetItem(0)->Values, button, "Caption"), std::logic_error);

    // HasKeyPrefix matches a whole declared prefix without regard to case, not just any start of
    // one, and only in tables that declare it.
    EXPECT_TRUE(HasKeyPrefix(button, "CHANGENEWS"));
    EXPECT_FALSE(HasKeyPrefix(button, "CHANG"));
    EXPECT_FALSE(HasKeyPrefix(*ControlSection(mtuiLabel), "CHANGENEWS"));

    ASSERT_NE(OptionSection("MAIN"), nullptr);
    EXPECT_EQ(OptionSection("Main"), nullptr); // the parser hands names in upper case
    // Matching is exact, not by prefix.
    EXPECT_EQ(OptionSection("MAINS"), nullptr);
    // ControlSection gives no schema for the mtConfig kind.
    EXPECT_EQ(ControlSection(mtConfig), nullptr);
    EXPECT_EQ(SectionKindName(mtuiProgressBar), "ProgressBar");

    // Every text the language reader takes is a key of the language table.
    const TSectionSchema& language = LanguageSection();
    // One key per text in TLanguage::Texts, so a text added to only one of the two fails here.
    // Formatted and plain texts get different kinds.
    ASSERT_EQ(language.Keys.size(), TLanguage::Texts().size());
    EXPECT_EQ(KeyOf(language, "getting_file").Kind, vkLangFormat);
    EXPECT_EQ(KeyOf(language, "saving_res").Kind, vkLangText);
}

TEST(ConfigSchema, TheParserKeepsWhereEveryKeyStands) {
    auto e = Parse("// head\n[button:Start]\nLeft=3\n  hook='Start'\nLeft=4\nMode=\n"
                   "Top=1.5\nDefault=true\n[Image]\n");
    // The keyless [Image] still counts as a section.
    ASSERT_EQ(e->Count(), 2);
    const TSection& b = *e->GetItem(0);
    EXPECT_EQ(b.Shown, "[button:Start]");
    EXPECT_EQ(b.Line, 2);
    // Six places for six key lines, even though LEFT is given twice.
    ASSERT_EQ(b.Places.size(), 6u);
    struct {
        const char* key;
        const char* shown;
        int line;
        TMEToken kind;
        const char* text;
    } want[] = {
        {"LEFT", "Left", 3, CTI_Integer, "3"}, {"HOOK", "hook", 4, CTI_String, "Start"},
        {"LEFT", "Left", 5, CTI_Integer, "4"}, {"MODE", "Mode", 6, CTI_EOF, ""},
        {"TOP", "Top", 7, CTI_Real, "1.5"},    {"DEFAULT", "Default", 8, CTI_BooleanTrue, "true"}};
    // The hook line is indented, yet Shown holds just the name and Text holds the value without
    // its quotes. The index is streamed so that a failure names the place.
    for (size_t i = 0; i < b.Places.size(); ++i) {
        const TKeyPlace& p = b.Places[i];
        EXPECT_EQ(p.Key, want[i].key) << i;
        EXPECT_EQ(p.Shown, want[i].shown) << i;
        EXPECT_EQ(p.Line, want[i].line) << i;
        EXPECT_EQ(p.Kind, want[i].kind) << i;
        EXPECT_EQ(p.Text, want[i].text) << i;
    }
    // The value is the first one; the repeat is only a place.
    EXPECT_EQ(b.Values.GetAsInteger("LEFT"), 3);
    EXPECT_EQ(e->GetItem(1)->Shown, "[Image]");
    EXPECT_EQ(e->GetItem(1)->Line, 9);
}

// A clean text gives no diagnostics. Each other case gives one line, numbered from 1, or 0 for a
// whole-file problem. A repeated key points back to its first line, an unclosed quote ends
// reading, a leading mark stops all sections, and a key inside braces is reported as never read.
TEST(ConfigSchema, TheReaderSaysWhatItPassedOver) {
    EXPECT_TRUE(Diagnose("[Config:Main]\nRootURL='http://a/'\n").empty());
    EXPECT_EQ(Diagnose("[Config:Main]\nStatusFile='a'\nstatusfile='b'\n"),
              std::vector<std::string>{"3: [Config:Main] statusfile is given again (first on "
                                       "line 2): the first value is used"});
    EXPECT_EQ(Diagnose("[Config:Main]\nTitle='a\nStatusFile='s'\n"),
              std::vector<std::string>{"2: a text in quotes is not closed on its line: the "
                                       "patcher ignores everything from here to the end of the "
                                       "file"});
    EXPECT_EQ(Diagnose("\xEF\xBB\xBF[Config:Main]\n"),
              std::vector<std::string>{"0: the file begins with a UTF-8 byte-order mark: the "
                                       "patcher reads no section of it; save it without the "
                                       "mark"});
    // Only the start of the message is checked: rfind at position 0 acts as a prefix test.
    const auto unread = Diagnose("[Config:Main]\n{ old\nUpdateKey='x'\n}\n");
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(unread[0].rfind("3: UpdateKey is never read: it lies inside a { } comment", 0), 0u)
        << unread[0];
}

// RemoteSections has three sections, and their key names come back in table order with their own
// casing. RemoteKeyOf matches without case, gives each key's default, and throws for a key its
// section lacks, even one that Main holds.
TEST(RemoteSchema, KeyNamesComeFromTheReadersTable) {
    const auto sections = RemoteSections();
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(RemoteKeyNames(sections[0]),
              (std::vector<std::string>{"allow", "policy_msg", "file_url", "file_url2", "file_url3",
                                        "file_url4", "file_url5", "file_url6", "file_url7",
                                        "file_url8", "file_url9", "Force_Start", "Connections"}));
    EXPECT_EQ(RemoteKeyNames(sections[2]), std::vector<std::string>{"clients"});
    EXPECT_TRUE(RemoteKeyOf("Main", "ALLOW").Default);
    EXPECT_FALSE(RemoteKeyOf("Main", "force_start").Default);
    EXPECT_THROW(RemoteKeyOf("Main", "ClientSum"), std::logic_error);
    EXPECT_THROW(RemoteKeyOf("Patch", "file_url2"), std::logic_error);
}
