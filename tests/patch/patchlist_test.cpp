#include "patch/PatchList.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace vesk;

namespace {

std::vector<std::pair<uint32_t, std::string>> Drain(TPatchList& l) {
    std::vector<std::pair<uint32_t, std::string>> out;
    std::string name;
    while (l.GetNext(name))
        out.emplace_back(l.LastID(), name);
    EXPECT_TRUE(name.empty());
    return out;
}

std::vector<std::pair<uint32_t, std::string>> Entries(const TPatchList& l) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (const auto& e : l.Items())
        out.emplace_back(e.ID, e.FileName);
    return out;
}

using Pairs = std::vector<std::pair<uint32_t, std::string>>;

} // namespace

TEST(PatchListTest, GetNextStartsAfterStoredNumberThenFollowsListOrder) {
    struct Case {
        uint32_t stored;
        std::string text;
        Pairs expected;
    } cases[] = {
        {0, "1 a.gpf\n2 b.gpf\n", {{1, "a.gpf"}, {2, "b.gpf"}}},
        {2, "1 a.gpf\n2 b.gpf\n", {}},
        // Only the start depends on the stored number; later entries follow
        // whatever their number.
        {1, "1 a\n3 c\n2 b\n", {{3, "c"}, {2, "b"}}},
        {0, "5 x\n5 y\n", {{5, "x"}, {5, "y"}}},
        // Unsigned comparison: a stored number above 2^31 still compares right.
        {3000000000u, "2999999999 old\n3000000001 new\n", {{3000000001u, "new"}}},
        {4294967295u, "99999999999 big\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TPatchList l([&] { return c.stored; });
        ASSERT_TRUE(l.LoadFromText(c.text));
        EXPECT_EQ(Drain(l), c.expected);
    }
}

TEST(PatchListTest, EmptyResultSearchesAgainOnTheNextCall) {
    uint32_t stored = 9;
    TPatchList l([&] { return stored; });
    ASSERT_TRUE(l.LoadFromText("1 a\n2 b\n"));
    std::string name = "junk";
    EXPECT_FALSE(l.GetNext(name));
    EXPECT_EQ(name, "");
    stored = 1; // the first search found nothing, so the start is still open
    EXPECT_TRUE(l.GetNext(name));
    EXPECT_EQ(name, "b");
    EXPECT_EQ(l.LastID(), 2u);
    EXPECT_FALSE(l.GetNext(name));
}

TEST(PatchListTest, LineRules) {
    const std::string text = "7\n"                                 // no blank
                             "8 \n"                                // number and a blank only
                             " 9 lead.gpf\n"                       // begins with a blank
                             "word x.gpf\n"                        // first field a word
                             "0 zero.gpf\n"                        // zero
                             "-3 neg.gpf\n"                        // negative
                             "// 4 comment\n"                      // a comment
                             "\n"                                  // blank line
                             "+5 plus.gpf\n"                       // no explicit plus sign
                             "0x10 hex.gpf\n"                      // no hexadecimal prefix
                             "99999999999999999999 overflow.gpf\n" // beyond 64 bits
                             "1 first patch.gpf  \t\n"             // inner blank kept, tail trimmed
                             "2   data/second.gpf\r\n"             // leading blanks of the name
                             "3 third.gpf\r"                       // CR alone ends a line
                             "99999999999 clamp.gpf";              // clamped, no final break
    TPatchList l;
    ASSERT_TRUE(l.LoadFromText(text));
    EXPECT_EQ(Entries(l), (Pairs{{1, "first patch.gpf"},
                                 {2, "data/second.gpf"},
                                 {3, "third.gpf"},
                                 {4294967295u, "clamp.gpf"}}));
}

TEST(PatchListTest, ParseIDTable) {
    struct {
        const char* in;
        uint32_t out;
    } cases[] = {{"1", 1},
                 {"007", 7},
                 {"4294967295", 4294967295u},
                 {"4294967296", 4294967295u},
                 {"9223372036854775807", 4294967295u},
                 {"9223372036854775808", 0},
                 {"-1", 0},
                 {"-9223372036854775808", 0},
                 {"-", 0},
                 {"", 0},
                 {"1a", 0},
                 {"+1", 0},
                 {"$10", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(TPatchList::ParseID(c.in), c.out) << c.in;
}

TEST(PatchListTest, ByteOrderMarksSelectTheEncoding) {
    // "1 é.gpf" in four encodings; each must give the same UTF-8 name.
    const std::string utf8Name = "\xC3\xA9.gpf";
    const std::string cases[] = {
        std::string("1 \xE9.gpf\n"),                      // code page, no mark
        std::string("\xEF\xBB\xBF") + "1 \xC3\xA9.gpf\n", // UTF-8 with mark
        std::string("\xFF\xFE"
                    "1\0 \0\xE9\0.\0g\0p\0f\0\n\0",
                    18), // UTF-16 LE
        std::string("\xFE\xFF"
                    "\0"
                    "1\0 \0\xE9\0.\0g\0p\0f\0\n",
                    18), // UTF-16 BE
    };
    for (const auto& c : cases) {
        TPatchList l;
        ASSERT_TRUE(l.LoadFromText(c));
        EXPECT_EQ(Entries(l), (Pairs{{1, utf8Name}}));
    }
}

TEST(PatchListTest, PageOrBinaryWithoutEntriesIsAParseError) {
    struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"", true}, // empty list: nothing to do
        {"// only comments\n\n", true},
        {"no entries here\n", true},
        {"<!DOCTYPE html><html><body>Not Found</body></html>", false},
        {"\r\n  <html>\n<h1>503</h1>\n</html>", false},
        {std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8), false}, // NUL bytes
        {"\x01\x02\x03\x04\x05 abc", false},                         // mostly control bytes
        // A page that still holds a line shaped like an entry is a list.
        {"<p>\n1 a.gpf\n</p>", true},
    };
    for (const auto& c : cases) {
        TPatchList l;
        EXPECT_EQ(l.LoadFromText(c.text), c.ok) << c.text;
    }
}

TEST(PatchListTest, LoadReadsFromTheStreamPositionAndAppends) {
    vesktest::TempDir dir;
    vesktest::WriteFile(dir / "list.txt", "HEAD1 skipped\n10 a.gpf\n11 b.gpf\n");
    TFileStream f(dir / "list.txt", fmOpenRead);
    f.SetPosition(5); // skip "HEAD1"
    TPatchList l;
    ASSERT_TRUE(l.Load(f));
    TMemoryStream more("12 c.gpf");
    ASSERT_TRUE(l.Load(more));
    EXPECT_EQ(Entries(l), (Pairs{{10, "a.gpf"}, {11, "b.gpf"}, {12, "c.gpf"}}));
}

TEST(PatchListTest, ToolPrintsPendingEntries) {
    vesktest::TempDir dir;
    vesktest::WriteFile(dir / "list.txt", "1 a.gpf\n// note\n3 c d.gpf\n2 b.gpf\n");
    auto r = vesktest::RunTool({"patchlist", dir / "list.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "1 a.gpf\n3 c d.gpf\n2 b.gpf\n");
    r = vesktest::RunTool({"patchlist", dir / "list.txt", "--after", "1"});
    EXPECT_EQ(r.out, "3 c d.gpf\n2 b.gpf\n");
    r = vesktest::RunTool({"patchlist", dir / "list.txt", "--after", "3"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");

    vesktest::WriteFile(dir / "page.html", "<html><body>404</body></html>");
    r = vesktest::RunTool({"patchlist", dir / "page.html"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Patch list parsing error."), std::string::npos);
    EXPECT_NE(vesktest::RunTool({"patchlist", dir / "missing"}).exitCode, 0);
    EXPECT_EQ(vesktest::RunTool({"patchlist", dir / "list.txt", "--after", "x"}).exitCode, 2);
    EXPECT_EQ(vesktest::RunTool({"patchlist"}).exitCode, 2);
}

// The reader and "vesk-tool patchlist check" share this rule: every line gets
// one kind, and only plEntry lines make an entry.
TEST(PatchListTest, ReadPatchLineNamesWhyALineIsSkipped) {
    struct {
        const char* in;
        TPatchLineKind kind;
        uint32_t id;
        const char* name;
        bool clamped;
    } cases[] = {
        {"", plComment, 0, "", false},
        {"   ", plComment, 0, "", false},
        {"// 4 old.gpf", plComment, 0, "", false},
        {"# 4 old.gpf", plComment, 0, "", false},
        {"; 4 old.gpf", plComment, 0, "", false},
        {"7", plNoBlank, 0, "", false},
        {"7\tseven.gpf", plTab, 0, "", false},
        {" 9 lead.gpf", plLeadingBlank, 0, "", false},
        {"word x.gpf", plNotNumber, 0, "", false},
        {"0x10 hex.gpf", plNotNumber, 0, "", false},
        {"0 zero.gpf", plNotPositive, 0, "", false},
        {"-3 neg.gpf", plNotPositive, 0, "", false},
        {"8 ", plNoName, 8, "", false},
        {"1 first patch.gpf  \t", plEntry, 1, "first patch.gpf", false},
        {"4294967295 top.gpf", plEntry, 4294967295u, "top.gpf", false},
        {"4294967296 over.gpf", plEntry, 4294967295u, "over.gpf", true},
        // Eleven digits, but leading zeros: the number is 1, nothing is clamped.
        {"00000000001 one.gpf", plEntry, 1, "one.gpf", false},
    };
    for (const auto& c : cases) {
        const TPatchLine l = ReadPatchLine(c.in);
        EXPECT_EQ(l.Kind, c.kind) << c.in;
        if (c.kind != plEntry && c.kind != plNoName) continue;
        EXPECT_EQ(l.ID, c.id) << c.in;
        EXPECT_EQ(l.Name, c.name) << c.in;
        EXPECT_EQ(l.Clamped, c.clamped) << c.in;
    }
}
