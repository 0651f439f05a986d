/*
 * Checks conversion between the active code page and UTF-8, and the case helpers that touch only
 * ASCII letters. With no setting the code page is WINDOWS-1252; VESK_CODEPAGE names another, taken
 * up after ResetCodePage.
 */
#include "SetEnv.h"
#include "platform/CodePage.h"

#include <gtest/gtest.h>

using namespace vesk;

TEST(CodePage, EveryByteSurvivesTheRoundTrip) {
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    std::string utf8 = AnsiToUtf8(all);
    EXPECT_EQ(Utf8ToAnsi(utf8), all);
}

TEST(CodePage, WindowsMappings) {
    struct Case {
        unsigned char byte;
        const char* utf8;
    } cases[] = {
        {0x80, "\u20AC"}, {0x81, "\u0081"}, {0x8D, "\u008D"}, {0x8F, "\u008F"}, {0x90, "\u0090"},
        {0x9D, "\u009D"}, {0x9F, "\u0178"}, {0xE9, "\u00E9"}, {0x41, "A"},
    };
    // Bytes with no Windows-1252 character, such as 0x81 and 0x8D, map to the C1 code point of the
    // same number, so every byte survives the round trip.
    for (const auto& c : cases) {
        std::string b(1, static_cast<char>(c.byte));
        EXPECT_EQ(AnsiToUtf8(b), c.utf8) << int(c.byte);
        EXPECT_EQ(Utf8ToAnsi(c.utf8), b) << int(c.byte);
    }
    EXPECT_EQ(Utf8ToAnsi("\u4E2D"), "?"); // not in the code page
}

TEST(CodePage, IconvCodePageFromEnvironment) {
    vesktest::SetEnv("VESK_CODEPAGE", "CP949");
    ResetCodePage();
    // "\xB9\xE8\xB0\xE6" is two Hangul syllables in code page 949.
    std::string ansi = "\xB9\xE8\xB0\xE6";
    std::string utf8 = AnsiToUtf8(ansi);
    EXPECT_EQ(utf8, "\uBC30\uACBD");
    EXPECT_EQ(Utf8ToAnsi(utf8), ansi);
    vesktest::UnsetEnv("VESK_CODEPAGE");
    ResetCodePage();
    EXPECT_EQ(CodePageName(), "WINDOWS-1252");
}

TEST(CodePage, UpperCasesOnlyAtoZ) {
    // 0xE9 and 0x7B stay as they are; only a to z change case.
    EXPECT_EQ(UpperAZ("abz_\xE9\x7B"), "ABZ_\xE9\x7B");
    EXPECT_EQ(LowerAZ("ABZ\xC9"), "abz\xC9");
    EXPECT_TRUE(SameTextAZ("RootURL", "rooturl"));
    EXPECT_FALSE(SameTextAZ("\xE9", "\xC9"));
}
