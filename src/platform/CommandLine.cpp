/*
 * Converts between a command line and its words in both directions, and gives the program its own
 * arguments. SplitCommandLine parses a string shell-style. QuoteCommandLine builds a Windows
 * command line by passing each argument through AppendQuoted. On Windows, ProgramArguments rereads
 * the wide command line and converts it to UTF-8; elsewhere it copies argv.
 */
#include "platform/CommandLine.h"

#ifdef _WIN32
#include "platform/WinUtil.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#endif

namespace vesk {

// One pass with two states: quote holds the open quote character or 0, and inWord marks a started
// word, so a bare "" still yields an empty word. Example: a "b c" gives ["a", "b c"].
std::vector<std::string> SplitCommandLine(const std::string& CommandLine) {
    std::vector<std::string> words;
    std::string cur;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < CommandLine.size(); ++i) {
        char c = CommandLine[i];
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < CommandLine.size() &&
                       (CommandLine[i + 1] == '"' || CommandLine[i + 1] == '\\')) {
                cur += CommandLine[++i];
            } else {
                cur += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inWord) words.push_back(cur);
            cur.clear();
            inWord = false;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == '\\' && i + 1 < CommandLine.size()) {
            cur += CommandLine[++i];
            inWord = true;
        } else {
            // A backslash as the very last character also lands here and is kept as itself.
            cur += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(cur);
    return words;
}

namespace {
void AppendQuoted(std::string& Out, const std::string& Arg) {
    if (!Arg.empty() && Arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        Out += Arg;
        return;
    }
    Out += '"';
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < Arg.size() && Arg[i] == '\\') {
            ++slashes;
            ++i;
        }
        if (i == Arg.size()) {
            // Before the closing quote every backslash is doubled.
            Out.append(slashes * 2, '\\');
            break;
        }
        if (Arg[i] == '"') {
            // Example: a\"b has one backslash before the quote, so three backslashes and the quote
            // go out: "a\\\"b".
            Out.append(slashes * 2 + 1, '\\');
            Out += '"';
        } else {
            // Backslashes followed by anything but a quote are copied as they stand.
            Out.append(slashes, '\\');
            Out += Arg[i];
        }
    }
    Out += '"';
}
} // namespace

std::string QuoteCommandLine(const std::vector<std::string>& Argv) {
    std::string line;
    for (size_t i = 0; i < Argv.size(); ++i) {
        if (i) line += ' ';
        AppendQuoted(line, Argv[i]);
    }
    return line;
}

#ifdef _WIN32
std::vector<std::string> ProgramArguments(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return out;
    // Index 1 skips the program name, as the other branch does.
    for (int i = 1; i < n; ++i)
        out.push_back(Narrow(wide[i]));
    LocalFree(wide);
    return out;
}

void SetBinaryStandardStreams() {
    // Binary mode stops the C runtime from writing "\r\n" for each "\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}
#else
std::vector<std::string> ProgramArguments(int Argc, char** Argv) {
    return Argc > 1 ? std::vector<std::string>(Argv + 1, Argv + Argc) : std::vector<std::string>();
}

void SetBinaryStandardStreams() {}
#endif

} // namespace vesk
