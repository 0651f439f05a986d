#pragma once
// What the configuration reader passes over in silence in a text it parsed:
// where the text it reads ends before the file does (an unclosed quote, a
// character it does not know, a byte-order mark, an open { comment), an
// UpdateKey it never reaches, UTF-8 text read in the code page, and keys
// given twice. "vesk-tool config check" prints these with its own warnings.
#include <string>
#include <vector>

namespace vesk {

class TModularEngine;

struct TTextDiagnostic {
    int Line = 0; // 0: the file as a whole
    std::string Text;
};

// Parsed: an engine whose Compile succeeded on the text of Bytes. CodePageText:
// the bytes are config.ini, read as 8-bit text in the code page (language
// files are UTF-8 first).
std::vector<TTextDiagnostic> TextDiagnostics(const TModularEngine& Parsed, const std::string& Bytes,
                                             bool CodePageText);

} // namespace vesk
