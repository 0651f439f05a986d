/*
 * Shared helpers for the download clients: URL naming and percent-encoding, scheme detection,
 * password masking for display, the size-refusal message, parsing of the Retry-After and
 * Content-Range header values, and the factory that builds a client. The static members of
 * TNetworkComponent forward to the free functions of the same name, so both spellings give the
 * same result. A mode that NetworkModeOf gives for an address can be passed to NewNetworkComponent
 * to get the client of that scheme.
 */
#include "patch/NetworkComponent.h"

#include "patch/FTPClientComponent.h"
#include "patch/FileClientComponent.h"
#include "patch/HTTPClientComponent.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

namespace vesk {

// Only the last '/' counts: "a/b/c.zip" gives "c.zip", and a name ending in '/' gives an empty
// string.
std::string URLFileName(const std::string& FileName) {
    const size_t slash = FileName.rfind('/');
    return slash == std::string::npos ? FileName : FileName.substr(slash + 1);
}

namespace {

// Compared as a decoded code point, so a multi-byte character never matches and is always escaped;
// space and ':' are escaped too.
bool IsPlain(uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '_';
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when malformed.
size_t DecodeUtf8(const std::string& s, size_t i, uint32_t& cp) {
    // Bytes are read as unsigned so the lead-byte masks below work on values of 0x80 and up.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t len;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        // The lead byte's payload bits start cp; min is the smallest code point that needs this
        // many bytes.
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF and
    // surrogate halves, so such bytes fall back to one escape per byte.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void AppendEscape(std::string& out, unsigned char byte) {
    static const char* kHex = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

} // namespace

std::string URLEncode(const std::string& Input) {
    std::string out;
    // Worst case every byte becomes a three-character escape.
    out.reserve(Input.size() * 3);
    size_t i = 0;
    while (i < Input.size()) {
        uint32_t cp = 0;
        const size_t len = DecodeUtf8(Input, i, cp);
        if (len == 0) {
            // A byte that is not UTF-8 stands for itself.
            AppendEscape(out, static_cast<unsigned char>(Input[i]));
            ++i;
            continue;
        }
        // Example: "é" (C3 A9) decodes to 0xE9 and becomes "%E9"; "€" (E2 82 AC) is above 255 and
        // becomes "%E2%82%AC".
        if (IsPlain(cp)) {
            out += static_cast<char>(cp);
        } else if (cp <= 0xFF) {
            // Codes up to 255 are one byte, as servers of ANSI-named files expect.
            AppendEscape(out, static_cast<unsigned char>(cp));
        } else {
            // Above 255 no single byte exists: escape the UTF-8 bytes, which is
            // what a server decodes back into the character.
            for (size_t k = 0; k < len; ++k)
                AppendEscape(out, static_cast<unsigned char>(Input[i + k]));
        }
        i += len;
    }
    return out;
}

std::string TNetworkComponent::URLFileName(const std::string& FileName) {
    return vesk::URLFileName(FileName);
}

std::string TNetworkComponent::URLEncode(const std::string& Input) {
    return vesk::URLEncode(Input);
}

std::optional<TNetworkMode> NetworkModeOf(const std::string& URL) {
    // compare on a URL shorter than the prefix just reports unequal, so short input falls through
    // to nullopt.
    if (URL.compare(0, 7, "http://") == 0 || URL.compare(0, 8, "https://") == 0) return nmHTTP;
    if (URL.compare(0, 6, "ftp://") == 0) return nmFTP;
    if (URL.compare(0, 7, "file://") == 0) return nmFile;
    return std::nullopt;
}

std::string URLForDisplay(const std::string& URL) {
    const size_t scheme = URL.find("://");
    if (scheme == std::string::npos) return URL;
    const size_t hostStart = scheme + 3;
    const size_t hostEnd = URL.find('/', hostStart);
    // Without a '/' after the host, hostEnd is npos and the authority runs to the end of the URL.
    const std::string authority = URL.substr(hostStart, hostEnd - hostStart);
    // The last '@' ends the user part; the first ':' before it starts the password, so a colon
    // after '@' (a port) leaves the URL unchanged.
    const size_t at = authority.rfind('@');
    if (at == std::string::npos) return URL;
    const size_t colon = authority.find(':');
    if (colon == std::string::npos || colon > at) return URL;
    return URL.substr(0, hostStart + colon + 1) + "***" + URL.substr(hostStart + at);
}

std::string TooLargeText(const std::string& Name, int64_t Limit) {
    // Whole units where the bound is one, bytes otherwise.
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB"};
    int64_t v = Limit;
    int u = 0;
    // Example: 4194304 gives "4 MiB"; 1536 is not a whole KiB and stays "1536 bytes"; 0 gives "0
    // bytes"; GiB is the largest unit.
    while (u < 3 && v >= 1024 && v % 1024 == 0) {
        v /= 1024;
        ++u;
    }
    return Name + " is larger than " + std::to_string(v) + " " + units[u];
}

namespace {
std::string_view Trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return v;
}
bool WholeNumber(std::string_view v, int64_t& Out) {
    // from_chars would take a '-', so signs are refused here; the whole view must be consumed, so
    // "12s" fails, as does a value past the 64-bit range.
    if (v.empty() || v.front() == '-' || v.front() == '+') return false;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), Out);
    return ec == std::errc() && end == v.data() + v.size();
}
} // namespace

int64_t ParseRetryAfter(const std::string& Value, int64_t Now) {
    const std::string_view v = Trimmed(Value);
    int64_t seconds = 0;
    // Both forms are bounded by a day before they are turned into
    // milliseconds: a date in the year 2100000555 would overflow otherwise.
    constexpr int64_t day = 86400;
    // Example: "120" gives 120000; "999999" is held to a day, 86400000.
    if (WholeNumber(v, seconds)) return std::min(seconds, day) * 1000;
    const std::string text(v);
    // curl_getdate gives -1 for text it cannot read as a date, and this returns -1 then.
    const time_t when = curl_getdate(text.c_str(), nullptr);
    if (when < 0) return -1;
    // A date at or before Now gives 0, a retry at once; a date 90 seconds ahead gives 90000.
    return when > Now ? std::min<int64_t>(int64_t(when) - Now, day) * 1000 : 0;
}

bool ParseContentRange(const std::string& Value, int64_t& First, int64_t& Last, int64_t& Total) {
    std::string_view v = Trimmed(Value);
    // The unit and its single blank must match exactly.
    if (v.substr(0, 6) != "bytes ") return false;
    v.remove_prefix(6);
    const size_t dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return false;
    if (!WholeNumber(v.substr(0, dash), First) ||
        !WholeNumber(v.substr(dash + 1, slash - dash - 1), Last) || Last < First)
        return false;
    const std::string_view total = v.substr(slash + 1);
    if (total == "*") {
        Total = -1;
        return true;
    }
    // Example: "bytes 0-99/200" sets 0, 99 and 200 and succeeds; "bytes 0-99/99" fails because
    // Total must exceed Last.
    return WholeNumber(total, Total) && Total > Last;
}

std::unique_ptr<TNetworkComponent> NewNetworkComponent(TNetworkMode Mode) {
    switch (Mode) {
    case nmHTTP:
        return std::make_unique<THTTPClientComponent>();
    case nmFTP:
        return std::make_unique<TFTPClientComponent>();
    case nmFile:
        return std::make_unique<TFileClientComponent>();
    }
    // Reached only for a value outside the three enumerators.
    return nullptr;
}

} // namespace vesk
