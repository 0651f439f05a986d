// The configuration language: tokenizer, sections, values and error rows.
#include "config/ModularEngine.h"
#include "platform/CodePage.h"

#include <gtest/gtest.h>

using namespace vesk;

namespace {

struct Parsed {
    bool ok = false;
    int row = 0;
    std::unique_ptr<TModularEngine> e;
    TSection* operator[](const std::string& name) const {
        int i = e->Sections().Indexof(name);
        return i < 0 ? nullptr : e->GetItem(i);
    }
};

// Parses 8-bit bytes the way config.ini is read.
Parsed Parse(const std::string& bytes) {
    Parsed p;
    p.e = std::make_unique<TModularEngine>();
    TMemoryStream s(bytes);
    p.ok = p.e->LoadFromStream(s);
    p.row = p.e->Row();
    return p;
}

} // namespace

TEST(ModularEngine, SectionsKeysAndValueKinds) {
    Parsed p = Parse("// leading comment\n"
                     "[Button:Start]\n"
                     "Left=867 Top=$1F\n"
                     "Hook='Start'\n"
                     "FontColor=$468abe\n"
                     "Visible=true\n"
                     "Hidden=FALSE\n"
                     "Ratio=2.5\n"
                     "Empty=\n"
                     "Quote='It''s'\n"
                     "Minus='-5'\n"
                     "{ a comment\n spanning } Next=1\n"
                     "[config:main]\n"
                     "rooturl='x'\n"
                     "[Image]\n"
                     "[Image]\n"
                     "Last=");
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.e->Count(), 4);
    TSection* b = p["START"];
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->SectionType, "BUTTON");
    EXPECT_EQ(b->ModuleType, mtuiButton);
    const TValueList& v = b->Values;
    EXPECT_EQ(v.GetAsInteger("left"), 867);
    EXPECT_EQ(v.GetValue("LEFT")->fType, vtInteger);
    EXPECT_EQ(v.GetAsInteger("Top"), 31);
    EXPECT_EQ(v.GetAsString("Hook"), "Start");
    EXPECT_EQ(static_cast<uint32_t>(v.GetAsInteger("FontColor")), 0x468abeu);
    EXPECT_TRUE(v.GetAsBoolean("Visible"));
    EXPECT_EQ(v.GetValue("Hidden")->fType, vtBoolean);
    EXPECT_FALSE(v.GetAsBoolean("Hidden"));
    ASSERT_NE(v.GetValue("Ratio"), nullptr);
    EXPECT_EQ(v.GetValue("Ratio")->fType, vtString);
    EXPECT_EQ(v.GetAsString("Ratio"), "");
    EXPECT_EQ(v.GetAsString("Empty"), "");
    EXPECT_EQ(v.GetAsString("Quote"), "It''s");
    EXPECT_EQ(v.GetAsInteger("Minus"), -5);
    EXPECT_EQ(v.GetAsInteger("Next"), 1);
    EXPECT_EQ(v.GetValue("RATIO")->fKey, "RATIO");
    // Keys are walked in the order of the text.
    std::vector<std::string> keys;
    for (PTValue k : v)
        keys.push_back(k->fKey);
    EXPECT_EQ(keys.front(), "LEFT");
    EXPECT_EQ(keys.back(), "NEXT");

    TSection* m = p["MAIN"];
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ModuleType, mtConfig);
    EXPECT_EQ(m->Values.GetAsString("RootURL"), "x");
    EXPECT_EQ(p.e->GetItem(2)->Name(), "");
    EXPECT_EQ(p.e->GetItem(3)->Values.GetAsString("last"), "");
    EXPECT_EQ(p.e->GetByType(mtuiImage).size(), 2u);
    EXPECT_EQ(p.e->GetByType(mtLanguage).size(), 0u);
}

TEST(ModularEngine, HexValuesAreClampedTo32Bits) {
    struct Case {
        const char* value;
        int32_t asInt;
    };
    const Case cases[] = {
        {"$0", 0},
        {"$FFFFFFFF", -1},
        {"$1FFFFFFFF", -1},         // limited to 0xFFFFFFFF
        {"$FFFFFFFFFFFFFFFF", 0},   // negative as 64 bits: limited to 0
        {"$7FFFFFFFFFFFFFFF", -1},  // huge positive: 0xFFFFFFFF
        {"$00000000000000010", 16}, // 17 digits: see the failure table
    };
    for (const auto& c : cases) {
        Parsed p = Parse(std::string("[Label:L]\nC=") + c.value + "\n");
        if (std::string(c.value).size() - 1 > 16) {
            EXPECT_FALSE(p.ok) << c.value;
            continue;
        }
        ASSERT_TRUE(p.ok) << c.value;
        EXPECT_EQ(p["L"]->Values.GetAsInteger("C"), c.asInt) << c.value;
    }
    Parsed p = Parse("[Label:L]\nC=$FFFFFFFF\n");
    EXPECT_EQ(p["L"]->Values.GetValue("C")->fInteger, -1); // 32-bit pattern, sign-extended
    EXPECT_EQ(static_cast<uint32_t>(p["L"]->Values.GetAsInteger("C")), 0xFFFFFFFFu);
}

TEST(ModularEngine, ParseErrorsReportTheirRow) {
    struct Case {
        const char* text;
        int row; // fRow at the failure
        int sectionsKept;
    };
    const Case cases[] = {
        {"[Button:Start]\n[Label:Start]\n", 1, 1},                // names unique across types
        {"[Button:Start]\nLeft=-5\n", 1, 0},                      // "-" is no value
        {"[Config:Window]\nStyle=none\n", 1, 0},                  // unquoted word
        {"[Config:Main]\nA==1\n", 1, 0},                          // "=="
        {"[Config:Main]\nA=1=2\n", 1, 0},                         // a second "="
        {"[Config:Main]\n; comment\n", 1, 0},                     // ";" where a key is expected
        {"[Config:Main]\nEnd=1\n", 1, 0},                         // keyword as key
        {"[Button:Then]\n", 0, 0},                                // keyword as name
        {"[Unknown:X]\n", 0, 0},                                  // unknown type
        {"[Button:A:B]\n", 0, 0},                                 // anything but "]"
        {"[Button:\n\nA\n\n!", 4, 0},                             // tokenizer end where "]" is due
        {"[Config:Main]\nA=2147483648\n", 1, 0},                  // out of signed 32-bit range
        {"[Config:Main]\nA=$\n", 1, 0},                           // "$" without digits
        {"[Config:Main]\nA=$12345678901234567\n", 1, 0},          // more than 16 digits
        {"[Config:Main]\r\n\r\nA=1\r\n\r\n5x\n", 4, 0},           // CR LF counts once per pair
        {"[Config:Main]\n{ one\ntwo\nthree }\nA=1\n2=2\n", 5, 0}, // breaks inside { } count
        {"[Config:Main]\n\r\n\rB=1\n=\n", 4, 0},                  // LF CR and lone CR count too
        {"[Label:A]\nX=1\n[Label:B]\nY=2\nZ=none\n", 4, 1},       // earlier sections stay
    };
    for (const auto& c : cases) {
        Parsed p = Parse(c.text);
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_EQ(p.row, c.row) << c.text;
        EXPECT_EQ(p.e->Count(), c.sectionsKept) << c.text;
    }
    // The error message counts from 1: an error on the fifth line is row 4.
    Parsed p = Parse("[Config:Main]\nA=1\nB=2\nC=3\nD=oops\nE=5\n");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.row + 1, 5);
    EXPECT_EQ(Parse("[Config:Main] A=-1").row + 1, 1);
}

// A parse error says why where the parser can tell, after the line.
TEST(ModularEngine, ParseErrorsSayWhy) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"[Label:L]\nLeft=-5\n",
         "Config parsing error around line 2: a negative number must be quoted (Left='-5')"},
        {"[Config:Main] A=-1",
         "Config parsing error around line 1: a negative number must be quoted (A='-1')"},
        {"[Label:L]\nFontColor=FF8800\n",
         "Config parsing error around line 2: colours are written $BBGGRR (FontColor=$FF8800)"},
        {"[Label:L]\nFontColor=0xFF8800\n",
         "Config parsing error around line 2: colours are written $BBGGRR, not 0xFF8800"},
        {"[Label:L]\nFontColor=468abe\nLeft=1\n",
         "Config parsing error around line 2: colours are written $BBGGRR, not 468abe"},
        {"[Label:L]\nFontColor=$\n",
         "Config parsing error around line 2: \"$\" is no hexadecimal number: colours are "
         "written $BBGGRR"},
        {"[Config:Window]\nStyle=none\n",
         "Config parsing error around line 2: a text must be quoted (Style='none')"},
        {"[Config:Main]\nA=2147483648\n",
         "Config parsing error around line 2: the number 2147483648 is larger than 2147483647"},
        {"[Config:Main]\nA 1\n", "Config parsing error around line 2: \"=\" must follow the key A"},
        {"[Config:Main]\nA==1\n",
         "Config parsing error around line 2: one \"=\" goes between the key A and its value"},
        {"[Label:L]\nText='a' 'b'\n",
         "Config parsing error around line 2: a key is expected here (Key=value)"},
        {"[Label:L]\nLeft=1 px\nTop=2\n",
         "Config parsing error around line 2: \"=\" must follow the key px"},
        {"[Config:Main]\n; comment\n",
         "Config parsing error around line 2: \";\" does not start a comment (use // or { })"},
        {"[Labl:L]\n",
         "Config parsing error around line 1: no section type Labl (Config, Button, ProgressBar, "
         "Label, NoticeBox, Image, Language, LangMap)"},
        {"[Button:Start]\n[Label:start]\n",
         "Config parsing error around line 2: a second section named start (section names "
         "differ, whatever their type)"},
        {"[Button:A:B]\n",
         "Config parsing error around line 1: a section begins with [Type:Name], such as "
         "[Button:Start]"},
        // Where nothing more can be said, the line alone.
        {"[Config:Main]\nA=1=2\n", "Config parsing error around line 2"},
    };
    for (const auto& c : cases) {
        Parsed p = Parse(c.text);
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_EQ(p.e->ErrorText(), c.message) << c.text;
    }
    // A text that parses has no reason left from an earlier one.
    TModularEngine e;
    e.SetText("[Config:Main]\nA=-1\n");
    EXPECT_FALSE(e.Compile());
    e.SetText("[Config:Main]\nA=1\n");
    EXPECT_TRUE(e.Compile());
    EXPECT_EQ(e.ErrorReason(), "");
}

TEST(ModularEngine, TokenizerEndsTheTextSilently) {
    // "#" ends the text: keys above it are kept, the rest is ignored.
    Parsed p = Parse("[Config:Main]\nA=1\n# note\nB=2\n[Button:X]\n");
    EXPECT_TRUE(p.ok);
    ASSERT_EQ(p.e->Count(), 1);
    EXPECT_EQ(p["MAIN"]->Values.GetAsInteger("A"), 1);
    EXPECT_EQ(p["MAIN"]->Values.GetValue("B"), nullptr);

    // An unterminated string leaves its key empty and ends the text.
    p = Parse("[Config:Main]\nA='open\nB=2\n");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p["MAIN"]->Values.GetAsString("A"), "");
    EXPECT_EQ(p["MAIN"]->Values.GetValue("B"), nullptr);

    // A UTF-8 byte-order mark is an unknown character: no sections, success.
    p = Parse("\xEF\xBB\xBF[Config:Main]\nA=1\n");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.e->Count(), 0);

    // An embedded zero byte ends the text.
    p = Parse(std::string("[Config:Main]\nA=1\0B=oops\n", 24));
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p["MAIN"]->Values.Count(), 1u);

    // Text before the first header is skipped whatever its tokens are.
    p = Parse("1 2.5 'x' = == ( ) * + - : ; & / $ff\n[Config:Misc]\nTitle='T'");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p["MISC"]->Values.GetAsString("title"), "T");
}

TEST(ModularEngine, NumbersAndDots) {
    struct Case {
        const char* value;
        bool ok;
        const char* stored; // GetAsString of the key
    };
    const Case cases[] = {
        {"12.", true, ""},    // real: nothing stored
        {"1e5", true, ""},    // exponent makes a real
        {"1E+5", true, ""},   // signed exponent
        {"7e", false, ""},    // "e" without digits: an identifier follows the number
        {"12..", true, "12"}, // two dots end the number; "." then ends the text
        {"007", true, "7"},
    };
    for (const auto& c : cases) {
        Parsed p = Parse(std::string("[Label:L]\nV=") + c.value + "\n");
        EXPECT_EQ(p.ok, c.ok) << c.value;
        if (p.ok) {
            EXPECT_EQ(p["L"]->Values.GetAsString("V"), c.stored) << c.value;
        }
    }
}

TEST(ModularEngine, RepeatedKeyKeepsFirstValue) {
    Parsed p = Parse("[Config:Main]\nA='first'\na='second'\nB=1\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p["MAIN"]->Values.GetAsString("A"), "first");
    EXPECT_EQ(p["MAIN"]->Values.Count(), 2u);
    // The repeat is still held to the grammar.
    EXPECT_FALSE(Parse("[Config:Main]\nA='first'\nA=bad\n").ok);
}

TEST(ModularEngine, EightBitTextBecomesUtf8) {
    // 0xE9 is e-acute and 0x80 the euro sign in the default code page.
    Parsed p = Parse("[Language]\ngetting_info='Caf\xE9 \x80'\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.e->GetItem(0)->Values.GetAsString("GETTING_INFO"), "Caf\xC3\xA9 \xE2\x82\xAC");
    // Outside strings a character above 127 ends the text.
    p = Parse("[Language]\nA=1\n\xE9=2\n");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.e->GetItem(0)->Values.Count(), 1u);
}

TEST(ModularEngine, TokensAndPositions) {
    TModularEngine e;
    e.SetText("  [Config:Main] key = 'v'");
    EXPECT_EQ(e.CurrentTokenID(), CTI_OpenBracket);
    EXPECT_EQ(e.CurrTokenPos(), 3u);
    e.Next();
    EXPECT_EQ(e.CurrentTokenID(), CTI_Identifier);
    EXPECT_EQ(e.Token(), "CONFIG");
    EXPECT_EQ(e.OriginalToken(), "Config");
    const TMEToken expect[] = {CTI_Colon,      CTI_Identifier, CTI_CloseBracket, CTI_Identifier,
                               CTI_Assignment, CTI_String,     CTI_EOF};
    for (TMEToken t : expect) {
        e.Next();
        EXPECT_EQ(e.CurrentTokenID(), t);
    }
    e.SetText("& == / xor Shl and");
    const TMEToken more[] = {CTII_var, CTI_Equal, CTI_Divide, CTII_xor, CTII_shl, CTII_and};
    for (TMEToken t : more) {
        EXPECT_EQ(e.CurrentTokenID(), t);
        e.Next();
    }
    // New lines are returned only when asked for.
    e.SetText("a\r\n\nb");
    e.Next(false);
    EXPECT_EQ(e.CurrentTokenID(), CTI_NewLine);
    EXPECT_EQ(e.Row(), 2);
    e.Next(false);
    EXPECT_EQ(e.Token(), "B");
}

TEST(ModularEngine, DuplicateNameFoundAmongManySections) {
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "[Image:S" + std::to_string(i) + "]\nK=" + std::to_string(i) + "\n";
    text += "[Label:S123]\n";
    Parsed p = Parse(text);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.row, 40000);
    EXPECT_EQ(p.e->Count(), 20000);
    EXPECT_EQ(p["S19999"]->Values.GetAsInteger("K"), 19999);
    EXPECT_EQ(p.e->Sections().Indexof("S123"), 123);
}
