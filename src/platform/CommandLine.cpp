#include "platform/CommandLine.h"

namespace vesk {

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
            Out.append(slashes * 2 + 1, '\\');
            Out += '"';
        } else {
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

} // namespace vesk
