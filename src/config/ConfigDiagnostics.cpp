#include "config/ConfigDiagnostics.h"

#include "config/ModularEngine.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

namespace vesk {

namespace {

// The line of position Pos (1-based) counted as the tokenizer counts: every
// CR LF pair, lone CR and lone LF is one line break.
int LineAt(const std::u32string& T, size_t Pos) {
    int line = 1;
    for (size_t i = 0; i + 1 < Pos && i < T.size(); ++i) {
        if (T[i] == '\r') {
            ++line;
            if (i + 1 < T.size() && T[i + 1] == '\n') ++i;
        } else if (T[i] == '\n') {
            ++line;
        }
    }
    return line;
}

// A "{" comment that never closes swallows the rest of the text. Found by a
// walk that skips strings and "//" comments as the tokenizer does.
size_t OpenBraceComment(const std::u32string& T, size_t Limit) {
    for (size_t i = 0; i < T.size() && i + 1 < Limit; ++i) {
        const char32_t c = T[i];
        if (c == '\'') {
            for (++i; i < T.size() && T[i] != '\'' && T[i] != '\r' && T[i] != '\n'; ++i) {
            }
        } else if (c == '/' && i + 1 < T.size() && T[i + 1] == '/') {
            while (i < T.size() && T[i] != '\r' && T[i] != '\n')
                ++i;
        } else if (c == '{') {
            const size_t close = T.find(U'}', i);
            if (close == std::u32string::npos) return i + 1;
            i = close;
        }
    }
    return 0;
}

// The position (1-based) of "Key =" at the start of a line at or after From,
// letter case aside, or 0. Key is given in upper case.
size_t UnreadAssignment(const std::u32string& T, size_t From, std::u32string_view Key) {
    const auto upper = [](char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    for (size_t i = From == 0 ? 0 : From - 1; i < T.size(); ++i) {
        // Only the first word of a line counts (blanks before it allowed).
        size_t start = i;
        while (start > 0 && (T[start - 1] == ' ' || T[start - 1] == '\t'))
            --start;
        if (start > 0 && T[start - 1] != '\r' && T[start - 1] != '\n') continue;
        if (T.size() - i < Key.size()) return 0;
        bool same = true;
        for (size_t k = 0; k < Key.size() && same; ++k)
            same = upper(T[i + k]) == Key[k];
        if (!same) continue;
        size_t j = i + Key.size();
        while (j < T.size() && (T[j] == ' ' || T[j] == '\t'))
            ++j;
        if (j < T.size() && T[j] == '=') return i + 1;
    }
    return 0;
}

// Whether Bytes hold multi-byte UTF-8 text: valid UTF-8 throughout, with at
// least one sequence above ASCII. Returns the line of the first one, or 0.
int Utf8TextLine(const std::string& Bytes) {
    int line = 1, first = 0;
    for (size_t i = 0; i < Bytes.size();) {
        const auto b = static_cast<unsigned char>(Bytes[i]);
        if (b < 0x80) {
            if (b == '\n') ++line;
            ++i;
            continue;
        }
        const size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
        if (n == 0 || i + n > Bytes.size()) return 0;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(Bytes[i + k]) & 0xC0) != 0x80) return 0;
        if (!first) first = line;
        i += n;
    }
    return first;
}

} // namespace

std::vector<TTextDiagnostic> TextDiagnostics(const TModularEngine& Parsed, const std::string& Bytes,
                                             bool CodePageText) {
    std::vector<TTextDiagnostic> out;
    const auto Add = [&out](int Line, std::string Text) { out.push_back({Line, std::move(Text)}); };

    // Where the text ended: past its last character, or where the tokenizer
    // gave up on a character it does not know.
    const std::u32string& t = Parsed.Text();
    const size_t pos = Parsed.CurrTokenPos();
    const auto u8 = [](const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); };
    const bool bom8 = CodePageText && Bytes.size() >= 3 && u8(Bytes, 0) == 0xEF &&
                      u8(Bytes, 1) == 0xBB && u8(Bytes, 2) == 0xBF;
    const bool bom16 = CodePageText && Bytes.size() >= 2 &&
                       ((u8(Bytes, 0) == 0xFF && u8(Bytes, 1) == 0xFE) ||
                        (u8(Bytes, 0) == 0xFE && u8(Bytes, 1) == 0xFF));
    if (pos <= t.size()) {
        const int line = Parsed.Row() + 1;
        const char32_t c = t[pos - 1];
        const std::string rest = "the patcher ignores everything from here to the end of the file";
        if (pos == 1 && bom8) {
            Add(0, "the file begins with a UTF-8 byte-order mark: the patcher reads no "
                   "section of it; save it without the mark");
        } else if (pos == 1 && bom16) {
            Add(0, "the file is saved as UTF-16: the patcher reads no section of it; save "
                   "it as 8-bit text");
        } else if (c == '\'') {
            Add(line, "a text in quotes is not closed on its line: " + rest);
        } else if (c == '#') {
            Add(line, "\"#\" does not start a comment (use // or { }): " + rest);
        } else if (c == 0) {
            Add(line, "a zero byte ends the text here: " + rest);
        } else if (c == '"') {
            Add(line, "double quotes are not understood (texts go in single "
                      "quotes): " +
                          rest);
        } else {
            std::string ch;
            AppendUtf8(ch, c);
            Add(line, "the character \"" + ch + "\" is not understood: " + rest);
        }
    }
    const size_t brace = OpenBraceComment(t, pos);
    if (brace)
        Add(LineAt(t, brace),
            "a { comment is never closed with }: the rest of the file is a comment");
    // A key the patcher never reaches is a key it does not have: for
    // UpdateKey that turns the checking of signatures off without a word.
    if (CodePageText) {
        std::set<int> read;
        for (int i = 0; i < Parsed.Count(); ++i)
            for (const TKeyPlace& k : Parsed.GetItem(i)->Places)
                if (k.Key == "UPDATEKEY") read.insert(k.Line);
        const size_t end = std::min(pos, brace ? brace : pos);
        for (size_t at = UnreadAssignment(t, 1, U"UPDATEKEY"); at;
             at = UnreadAssignment(t, at + 1, U"UPDATEKEY")) {
            const int line = LineAt(t, at);
            if (read.count(line)) continue;
            Add(line, at >= end ? "UpdateKey is never read: the text the patcher reads ends on "
                                  "line " +
                                      std::to_string(LineAt(t, end)) +
                                      ", above it, so downloads are not checked against their "
                                      "signatures"
                                : std::string("UpdateKey is never read: it lies inside a { } "
                                              "comment, so downloads are not checked against "
                                              "their signatures"));
        }
    }
    if (CodePageText && !bom8)
        if (const int line = Utf8TextLine(Bytes))
            Add(line, "the text is UTF-8, but the patcher reads this file in the 8-bit code page "
                      "(" +
                          CodePageName() + "): letters beyond ASCII show garbled");

    for (int i = 0; i < Parsed.Count(); ++i) {
        const TSection& s = *Parsed.GetItem(i);
        std::map<std::string, int> seen;
        for (const TKeyPlace& k : s.Places) {
            auto [it, fresh] = seen.emplace(k.Key, k.Line);
            if (!fresh)
                Add(k.Line, s.Shown + " " + k.Shown + " is given again (first on line " +
                                std::to_string(it->second) + "): the first value is used");
        }
    }
    return out;
}

} // namespace vesk
