// Words to a Windows command line: the rules of the C runtime's splitting,
// which the self-update hand-off and the game client's start rely on.
#include "platform/CommandLine.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/WinUtil.h"

#include <shellapi.h>
#endif

using namespace vesk;

namespace {
#ifdef _WIN32
// How Windows itself splits the line back.
std::vector<std::string> SystemSplit(const std::string& Line) {
    int n = 0;
    // The program name is parsed by other rules: a first word of our own
    // keeps the words under test in the argument position.
    wchar_t** w = CommandLineToArgvW(Widen("prog.exe " + Line).c_str(), &n);
    std::vector<std::string> out;
    for (int i = 1; i < n; ++i)
        out.push_back(Narrow(w[i]));
    LocalFree(w);
    return out;
}
#endif
} // namespace

TEST(CommandLine, QuotesWhatTheRuntimeWouldSplitOrEat) {
    struct Case {
        std::vector<std::string> words;
        const char* line;
    } cases[] = {
        {{"plain"}, "plain"},
        {{"two words"}, "\"two words\""},
        {{""}, "\"\""},
        {{"a", "", "b"}, "a \"\" b"},
        {{"tab\there"}, "\"tab\there\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"\""}, "\"\\\"\""},
        // Backslashes are literal unless a quote follows them.
        {{"C:\\Games\\ro.exe"}, "C:\\Games\\ro.exe"},
        {{"C:\\Program Files\\"}, "\"C:\\Program Files\\\\\""},
        {{"a\\\\b c"}, "\"a\\\\b c\""},
        {{"x\\\"y"}, "\"x\\\\\\\"y\""},
        {{"-server=1", "/user:\xC3\xA9t\xC3\xA9"}, "-server=1 /user:\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuoteCommandLine(c.words), c.line);
#ifdef _WIN32
        EXPECT_EQ(SystemSplit(c.line), c.words) << c.line;
#endif
    }
}

TEST(CommandLine, SplitsParametersAsAShellWould) {
    EXPECT_EQ(SplitCommandLine("  -a 'b c'  \"d \\\" e\" f\\ g "),
              (std::vector<std::string>{"-a", "b c", "d \" e", "f g"}));
    EXPECT_EQ(SplitCommandLine("''"), (std::vector<std::string>{""}));
    EXPECT_TRUE(SplitCommandLine(" \t ").empty());
}
