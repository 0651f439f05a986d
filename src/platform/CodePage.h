#pragma once
// The 8-bit code page of names inside archives and configuration files.
// The default is Windows-1252 with the five unassigned bytes mapped to the
// C1 controls of the same number, so every byte survives a round trip.
// VESK_CODEPAGE may name another code page, converted through iconv.
#include <string>
#include <string_view>

namespace vesk {

// 8-bit text in the code page -> UTF-8.
std::string AnsiToUtf8(std::string_view Ansi);
// UTF-8 -> 8-bit text in the code page; characters the code page lacks
// become '?'. Invalid UTF-8 bytes are taken as Latin-1.
std::string Utf8ToAnsi(std::string_view Utf8);
// The code page in use ("WINDOWS-1252" unless VESK_CODEPAGE says otherwise).
std::string CodePageName();
// Re-reads VESK_CODEPAGE (tests change it).
void ResetCodePage();

// Upper/lower-casing of the letters a to z only; every other byte unchanged.
std::string UpperAZ(std::string_view s);
std::string LowerAZ(std::string_view s);
bool SameTextAZ(std::string_view a, std::string_view b);
// Drops blanks and control characters (codes up to 32) from both ends.
std::string_view TrimControl(std::string_view s);
inline std::string TrimText(std::string_view s) {
    return std::string(TrimControl(s));
}

// Decodes one UTF-8 code point at s[i], advancing i; invalid bytes decode as
// themselves (Latin-1), advancing by one. Appends a code point as UTF-8.
char32_t NextCodePoint(std::string_view s, size_t& i);
void AppendUtf8(std::string& out, char32_t cp);
// Length of the valid UTF-8 sequence of more than one byte at s[i]; 0 for
// an ASCII byte or an invalid sequence.
size_t Utf8SequenceAt(std::string_view s, size_t i = 0);

// UTF-16 code units (little or big endian; an odd last byte is dropped) as
// UTF-8; unpaired surrogate halves become U+FFFD.
std::string Utf16ToUtf8(std::string_view Bytes, bool BigEndian);
// Keeps valid UTF-8 and turns every invalid byte into U+FFFD.
std::string CleanUtf8(std::string_view Bytes);
// The bytes of a text file as UTF-8: a byte-order mark selects UTF-8 or
// UTF-16 (little or big endian); without one the 8-bit code page applies.
std::string DecodeTextBytes(std::string_view Bytes);

} // namespace vesk
