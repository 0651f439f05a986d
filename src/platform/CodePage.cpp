/*
 * Converts text between the 8-bit code page and UTF-8, and supplies UTF-8 and UTF-16 helpers plus
 * ASCII-only casing and trimming. The code-page name is read from VESK_CODEPAGE once, under a
 * mutex, and cached. An empty name selects the built-in Windows-1252 table; any other name goes to
 * IconvConvert, which uses iconv, or on Windows the system's conversion through UTF-16.
 * NextCodePoint is the shared UTF-8 decoder: a byte that starts no valid sequence is taken alone
 * as Latin-1. ResetCodePage only clears the cached flag, so the next conversion reads the
 * environment again.
 */
#include "platform/CodePage.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace vesk {

namespace {

// Windows-1252 0x80..0x9F; the unassigned bytes map to their own C1 code.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Guards gCpRead and gCpName: CurrentCp fills them on first use, and ResetCodePage clears the
// flag.
std::mutex gCpMutex;
bool gCpRead = false;
std::string gCpName; // empty: built-in Windows-1252

// The name is upper-cased with UpperAZ, so VESK_CODEPAGE=cp1252 becomes "CP1252", is cleared, and
// selects the built-in table.
const std::string& CurrentCp() {
    std::lock_guard lk(gCpMutex);
    if (!gCpRead) {
        const char* e = std::getenv("VESK_CODEPAGE");
        gCpName = e ? UpperAZ(e) : std::string();
        // Every spelling of Windows-1252 collapses to empty, so the built-in table is used instead
        // of the system's converter.
        if (gCpName == "WINDOWS-1252" || gCpName == "CP1252" || gCpName == "1252") gCpName.clear();
        gCpRead = true;
    }
    return gCpName;
}

#ifdef _WIN32
// The number of a code page named "1251", "CP1251" or "WINDOWS-1251"
// ("UTF-8" is 65001); 0 when the name is none of these.
unsigned CodePageNumber(const std::string& Name) {
    if (Name == "UTF-8" || Name == "UTF8") return CP_UTF8;
    std::string_view n = Name;
    // Strips "WINDOWS-" and then "CP", so "WINDOWS-1251", "CP1251" and "WINDOWS-CP1251" all reduce
    // to "1251".
    for (std::string_view prefix : {"WINDOWS-", "CP"})
        if (n.substr(0, prefix.size()) == prefix) n.remove_prefix(prefix.size());
    // Five digits at most keeps v within unsigned range; IsValidCodePage then refuses numbers the
    // system cannot convert.
    if (n.empty() || n.size() > 5) return 0;
    unsigned v = 0;
    for (char c : n) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + unsigned(c - '0');
    }
    return IsValidCodePage(v) ? v : 0;
}

// The system's conversion through UTF-16, as iconv's on Linux: characters
// the code page lacks become '?', invalid UTF-8 bytes count as Latin-1 and
// an unknown code page leaves the text as it is.
std::string IconvConvert(const std::string& to, const std::string& from, std::string_view in,
                         bool toAnsi) {
    // The side that is not UTF-8 names the code page: the target when encoding, the source when
    // decoding.
    const unsigned cp = CodePageNumber(toAnsi ? to : from);
    if (cp == 0 || in.empty()) return std::string(in);
    std::wstring wide;
    if (toAnsi) {
        for (size_t i = 0; i < in.size();) {
            const char32_t c = NextCodePoint(in, i);
            if (c < 0x10000) {
                wide += wchar_t(c);
            } else {
                // Code points past the BMP become a surrogate pair, e.g. U+1F600 gives 0xF600,
                // then D83D and DE00.
                wide += wchar_t(0xD800 + ((c - 0x10000) >> 10));
                wide += wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF));
            }
        }
        // The first call with no buffer returns the needed size and the second call fills the
        // buffer. The "?" default is passed only for non-UTF-8 targets, since CP_UTF8 requires a
        // null default character.
        const int n =
            WideCharToMultiByte(cp, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
        std::string out(size_t(n > 0 ? n : 0), '\0');
        if (n > 0)
            WideCharToMultiByte(cp, 0, wide.data(), int(wide.size()), out.data(), n,
                                cp == CP_UTF8 ? nullptr : "?", nullptr);
        return out;
    }
    const int n = MultiByteToWideChar(cp, 0, in.data(), int(in.size()), nullptr, 0);
    // Bytes the code page cannot decode leave the input unchanged.
    if (n <= 0) return std::string(in);
    wide.resize(size_t(n));
    MultiByteToWideChar(cp, 0, in.data(), int(in.size()), wide.data(), n);
    return Utf16ToUtf8(
        std::string_view(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t)),
        false);
}
#else
std::string IconvConvert(const std::string& to, const std::string& from, std::string_view in,
                         bool toAnsi) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    // A code-page name iconv does not know returns the input unchanged.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
    std::string out;
    // Four output bytes per input byte plus slack; E2BIG doubles the buffer when this is not
    // enough.
    out.resize(in.size() * 4 + 16);
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    while (il > 0) {
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        if (r != static_cast<size_t>(-1)) break;
        // Output full: op is rebuilt from the used count because resize may move the buffer.
        if (errno == E2BIG) {
            size_t used = static_cast<size_t>(op - out.data());
            out.resize(out.size() * 2);
            op = out.data() + used;
            ol = out.size() - used;
            continue;
        }
        // Unconvertible or invalid input: replace one byte and go on.
        if (ol < 4) {
            size_t used = static_cast<size_t>(op - out.data());
            out.resize(out.size() * 2);
            op = out.data() + used;
            ol = out.size() - used;
        }
        // The whole invalid UTF-8 sequence is skipped, so one bad character yields one '?';
        // NextCodePoint advances k by at least one, so the loop ends.
        if (toAnsi) {
            *op++ = '?';
            --ol;
            // skip the whole UTF-8 sequence
            size_t k = 0;
            NextCodePoint(std::string_view(ip, il), k);
            ip += k;
            il -= k;
        } else {
            // A byte the code page rejects is kept as its Latin-1 code point, e.g. 0xE9 becomes C3
            // A9.
            std::string rep;
            AppendUtf8(rep, static_cast<unsigned char>(*ip));
            for (char c : rep) {
                *op++ = c;
                --ol;
            }
            ++ip;
            --il;
        }
    }
    iconv_close(cd);
    out.resize(static_cast<size_t>(op - out.data()));
    return out;
}

#endif

} // namespace

std::string CodePageName() {
    const std::string& cp = CurrentCp();
    return cp.empty() ? "WINDOWS-1252" : cp;
}

void ResetCodePage() {
    std::lock_guard lk(gCpMutex);
    gCpRead = false;
}

// The caller must keep i below s.size(), because s[i] is read unchecked.
char32_t NextCodePoint(std::string_view s, size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // Lead patterns 110, 1110 and 11110 give lengths 2, 3 and 4; continuation bytes and F8..FF
    // give 0 and decode as themselves.
    int len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
        ++i;
        return b0;
    }
    // 0x7F >> len keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07. For C3 A9: 0xC3 &
    // 0x1F = 3, and (3 << 6) | 0x29 = 0xE9.
    char32_t cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Reject overlong forms and surrogates: take the lead byte as Latin-1.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below kMin[2], so it is overlong; ED A0 80 decodes to
    // surrogate D800; F4 90 80 80 decodes to 0x110000. Each is refused.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return b0;
    }
    i += static_cast<size_t>(len);
    return cp;
}

// Example: U+20AC encodes as E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

size_t Utf8SequenceAt(std::string_view s, size_t i) {
    if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x80) return 0;
    size_t next = i;
    NextCodePoint(s, next);
    // A step of one means the lead byte was taken alone as Latin-1, so it is reported as no
    // sequence.
    return next - i > 1 ? next - i : 0;
}

std::string Utf16ToUtf8(std::string_view Bytes, bool BigEndian) {
    std::string out;
    out.reserve(Bytes.size());
    auto unit = [&](size_t i) -> char32_t {
        const auto hi = static_cast<unsigned char>(Bytes[BigEndian ? i : i + 1]);
        const auto lo = static_cast<unsigned char>(Bytes[BigEndian ? i + 1 : i]);
        return char32_t(hi) << 8 | lo;
    };
    // An odd last byte is dropped. A pair needs four bytes left (i + 3 < n): D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    const size_t n = Bytes.size() & ~size_t(1);
    for (size_t i = 0; i < n; i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n) {
            const char32_t u2 = unit(i + 2);
            if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A high half with no low half after it, or a lone low half, becomes U+FFFD.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        AppendUtf8(out, u);
    }
    return out;
}

std::string CleanUtf8(std::string_view Bytes) {
    std::string out;
    out.reserve(Bytes.size());
    size_t i = 0;
    while (i < Bytes.size()) {
        const size_t start = i;
        char32_t cp = NextCodePoint(Bytes, i);
        // A one-byte step over a byte at or above 0x80 means NextCodePoint rejected it, so lone
        // 0xE9 becomes EF BF BD instead of é.
        if (i == start + 1 && static_cast<unsigned char>(Bytes[start]) >= 0x80) cp = 0xFFFD;
        AppendUtf8(out, cp);
    }
    return out;
}

std::string DecodeTextBytes(std::string_view Bytes) {
    auto starts = [&](std::string_view Mark) { return Bytes.substr(0, Mark.size()) == Mark; };
    // The byte-order mark is removed before decoding; without one the code page applies.
    if (starts("\xEF\xBB\xBF")) return CleanUtf8(Bytes.substr(3));
    if (starts("\xFF\xFE")) return Utf16ToUtf8(Bytes.substr(2), false);
    if (starts("\xFE\xFF")) return Utf16ToUtf8(Bytes.substr(2), true);
    return AnsiToUtf8(Bytes);
}

std::string AnsiToUtf8(std::string_view Ansi) {
    const std::string& cp = CurrentCp();
    if (!cp.empty()) return IconvConvert("UTF-8", cp, Ansi, false);
    std::string out;
    out.reserve(Ansi.size() + Ansi.size() / 4);
    for (char ch : Ansi) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80)
            out += ch;
        else if (b < 0xA0)
            AppendUtf8(out, kCp1252High[b - 0x80]);
        else
            AppendUtf8(out, b);
    }
    return out;
}

std::string Utf8ToAnsi(std::string_view Utf8) {
    const std::string& cp = CurrentCp();
    if (!cp.empty()) return IconvConvert(cp, "UTF-8", Utf8, true);
    // Built once as the inverse of kCp1252High; U+0081 maps back to 0x81, so unassigned bytes
    // survive a round trip.
    static const std::unordered_map<char32_t, unsigned char> kBack = [] {
        std::unordered_map<char32_t, unsigned char> m;
        for (int i = 0; i < 32; ++i)
            m[kCp1252High[i]] = static_cast<unsigned char>(0x80 + i);
        return m;
    }();
    std::string out;
    out.reserve(Utf8.size());
    size_t i = 0;
    while (i < Utf8.size()) {
        char32_t c = NextCodePoint(Utf8, i);
        // U+0080..U+009F not in the table (U+0080 itself, for example) becomes '?'.
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out += static_cast<char>(c);
        } else {
            auto it = kBack.find(c);
            out += it != kBack.end() ? static_cast<char>(it->second) : '?';
        }
    }
    return out;
}

std::string UpperAZ(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
}

std::string LowerAZ(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

std::string_view TrimControl(std::string_view s) {
    size_t b = 0, e = s.size();
    // Bytes at or above 0x80 count as text and are kept.
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

bool SameTextAZ(std::string_view a, std::string_view b) {
    // Only a to z are folded, so bytes of non-ASCII letters must match exactly.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

} // namespace vesk
