// The read-only INI reader of the remote configuration file.
#include "config/lib_memini.h"

#include <gtest/gtest.h>

using namespace vesk;

namespace {
// TMemIni reads everything during construction; the tests use the returned reader after the stream
// and the string are gone.
TMemIni Parse(const std::string& Bytes) {
    TReadOnlyMemStream s(Bytes.data(), Bytes.size());
    return TMemIni(s);
}
// UTF-8 text -> UTF-16 with the given byte order, no mark.
std::string Utf16(const std::u16string& Text, bool BigEndian) {
    std::string out;
    for (char16_t c : Text) {
        char hi = char(c >> 8), lo = char(c & 0xFF);
        out += BigEndian ? hi : lo;
        out += BigEndian ? lo : hi;
    }
    return out;
}
} // namespace

TEST(MemIni, ByteOrderMarksAndCodePage) {
    // The emoji lies above U+FFFF, so the UTF-16 cases must join a surrogate pair back into one
    // four-byte UTF-8 character.
    const std::u16string text = u"[Main]\r\npolicy_msg=Gr\u00FC\u00DFe \U0001F600\r\n";
    const std::string expected = "Gr\u00FC\u00DFe \U0001F600";
    struct Case {
        const char* name;
        std::string bytes;
        std::string value;
    } cases[] = {
        {"UTF-8 with mark",
         "\xEF\xBB\xBF[Main]\npolicy_msg=Gr\xC3\xBC\xC3\x9F"
         "e \xF0\x9F\x98\x80",
         expected},
        {"UTF-16 LE", "\xFF\xFE" + Utf16(text, false), expected},
        {"UTF-16 BE", "\xFE\xFF" + Utf16(text, true), expected},
        {"code page",
         "[Main]\npolicy_msg=Gr\xFC\xDF"
         "e",
         "Gr\u00FC\u00DFe"},
        // Without a mark UTF-8 is taken byte by byte in the code page.
        {"UTF-8 without mark", "[Main]\npolicy_msg=Gr\xC3\xBC", "Gr\u00C3\u00BC"},
        // Broken sequences do not pass through as invalid UTF-8.
        {"UTF-8 mark, bad bytes",
         "\xEF\xBB\xBF[Main]\npolicy_msg=a\xFF"
         "b",
         "a\uFFFD"
         "b"},
        {"UTF-16 unpaired half, odd byte",
         "\xFF\xFE" + Utf16(u"[Main]\npolicy_msg=a", false) + std::string("\x00\xD8", 2) + "b",
         "a\uFFFD"},
    };
    // Each case parses its own bytes; the "?" default shows up if the key is never found.
    for (const auto& c : cases) {
        TMemIni ini = Parse(c.bytes);
        EXPECT_EQ(ini.ReadString("Main", "policy_msg", "?"), c.value) << c.name;
    }
}

// The file mixes CR, LF and CR LF line ends, padded section names and values, control characters
// around a line, a line with no "=", and a repeated [main] section that is listed but not merged.
TEST(MemIni, LinesTrimmingCommentsAndSections) {
    const std::string file = "orphan=before any section\r\n"
                             "[ Main ]\r"
                             "  allow = 0  \t\n"
                             "; allow=1\n"
                             "\n"
                             "policy_msg=Closed; back soon\n"
                             "quoted=\"false\"\n"
                             "eq=a=b = c\n"
                             "just a line\n"
                             "\x01 ctl=x \x02\n"
                             "[Patch]\n"
                             "ClientSum = ABCD1234   \n"
                             "[main]\n"
                             "allow=1\n"
                             "[]\n"
                             "empty=section name\n";
    TMemIni ini = Parse(file);
    TStrings names;
    ini.ReadSections(names);
    // Sections come back in file order, including the second "main" and the empty name; the orphan
    // key before any header belongs to none of them.
    EXPECT_EQ(names, (TStrings{"Main", "Patch", "main", ""}));

    TStrings lines;
    // Lines are trimmed and stripped of control characters, the ";" line is dropped as a comment,
    // and "just a line" is kept even though it has no "=".
    ini.ReadSectionValues("MAIN", lines); // the first [Main] only
    EXPECT_EQ(lines, (TStrings{"allow=0", "policy_msg=Closed; back soon", "quoted=\"false\"",
                               "eq=a=b = c", "just a line", "ctl=x"}));
    ini.ReadSection("main", lines);
    // Only lines with "=" give keys, so "just a line" is missing here while it appears in the
    // values above.
    EXPECT_EQ(lines, (TStrings{"allow", "policy_msg", "quoted", "eq", "ctl"}));

    struct Lookup {
        const char* section;
        const char* key;
        const char* value;
    } lookups[] = {
        {"Main", "ALLOW", "0"},
        {"main", "Policy_Msg", "Closed; back soon"},
        {"Main", "quoted", "\"false\""},
        {"Main", "eq", "a=b = c"},
        {"Main", "just a line", "<default>"},
        {"Main", "orphan", "<default>"},
        {"Patch", "clientsum", "ABCD1234"},
        {"", "empty", "section name"},
        {"Nowhere", "allow", "<default>"},
    };
    for (const auto& l : lookups)
        EXPECT_EQ(ini.ReadString(l.section, l.key, "<default>"), l.value)
            << l.section << "/" << l.key;
    // The section is unknown, so the lines from the previous call are replaced by an empty list
    // rather than kept.
    ini.ReadSectionValues("Nowhere", lines);
    EXPECT_TRUE(lines.empty());
}

TEST(MemIni, FirstOfRepeatedKeysWins) {
    // The lookup ignores case and stops at the first match, so the later ALLOW is never read.
    TMemIni ini = Parse("[Main]\nallow=false\nALLOW=true\n");
    EXPECT_EQ(ini.ReadString("Main", "allow", ""), "false");
}

TEST(MemIni, ReadsFromTheStreamPositionAndIgnoresWrites) {
    const std::string bytes = "garbage[X]\n[X]\nk=v\n";
    TReadOnlyMemStream s(bytes.data(), bytes.size());
    // "garbage[X]" is 10 bytes, so parsing starts at the newline, and the "[X]" glued to the
    // garbage is never seen as a header.
    s.Seek(10, soBeginning);
    TMemIni ini(s);
    TStrings names;
    ini.ReadSections(names);
    EXPECT_EQ(names, (TStrings{"X"}));
    // Writes, deletes and the case setting have no effect: the reader keeps its content and stays
    // case-insensitive.
    ini.WriteString("X", "k", "changed");
    ini.DeleteKey("X", "k");
    ini.EraseSection("X");
    ini.UpdateFile();
    ini.SetCaseSensitive(true);
    EXPECT_FALSE(ini.CaseSensitive());
    EXPECT_EQ(ini.ReadString("x", "K", ""), "v");
    // Clear drops the parsed content, so the default comes back.
    ini.Clear();
    EXPECT_EQ(ini.ReadString("X", "k", "gone"), "gone");
}

TEST(MemIni, AnHtmlErrorPageHasNoSections) {
    // "[Main]" is not at the start of a line here, so it is not read as a header.
    TMemIni ini = Parse("<html><head><title>404 Not Found</title></head>\n"
                        "<body>[Main] allow=0</body></html>\n");
    TStrings names;
    ini.ReadSections(names);
    EXPECT_TRUE(names.empty());
}

TEST(MemIni, SetStringsReplacesEverything) {
    TMemIni ini = Parse("[A]\nx=1\n");
    // SetStrings discards section A and parses the given lines as new content; the spaces around
    // "=" are trimmed.
    ini.SetStrings({"[B]", "y = 2"});
    EXPECT_FALSE(ini.SectionExists("A"));
    EXPECT_EQ(ini.ReadString("B", "y", ""), "2");
}
