#include "platform/WindowsNames.h"

#include "platform/CodePage.h"

namespace vesk {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Windows reads "COM" and "LPT" followed by a superscript one, two or three
// (UTF-8 C2 B9, C2 B2, C2 B3) as devices too.
bool IsDeviceNumber(std::string_view Tail) {
    if (Tail.size() == 1) return IsDigit(Tail[0]);
    return Tail.size() == 2 && Tail[0] == '\xC2' &&
           (Tail[1] == '\xB9' || Tail[1] == '\xB2' || Tail[1] == '\xB3');
}

bool IsDevice(std::string_view Name) {
    // The device is named by what comes before the first dot, blanks at its
    // end ignored: "nul.txt" and "CON .log" are devices.
    std::string_view base = Name.substr(0, Name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    const std::string upper = UpperAZ(base);
    for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (upper == d) return true;
    if (upper.size() >= 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0))
        return IsDeviceNumber(std::string_view(upper).substr(3));
    return false;
}

// BASE~N or BASE~N.EXT with at most eight characters before the dot and
// three after it: the form Windows gives a long name's short alias.
bool IsShortNameShape(std::string_view Name) {
    const size_t dot = Name.rfind('.');
    const std::string_view base = Name.substr(0, dot);
    if (dot != std::string_view::npos && Name.size() - dot - 1 > 3) return false;
    const size_t tilde = base.rfind('~');
    if (base.size() > 8 || tilde == std::string_view::npos || tilde == 0 ||
        tilde + 1 == base.size())
        return false;
    for (char c : base.substr(tilde + 1))
        if (!IsDigit(c)) return false;
    return true;
}

} // namespace

TWindowsName ClassifyWindowsName(std::string_view Name) {
    if (Name.empty() || Name == "." || Name == "..") return wnPlain;
    for (char c : Name) {
        if (static_cast<unsigned char>(c) < 0x20) return wnBadCharacter;
        if (c == ':') return wnStream;
    }
    for (char c : Name)
        if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
            return wnBadCharacter;
    if (Name.back() == '.' || Name.back() == ' ') return wnTrimmed;
    if (IsDevice(Name)) return wnDevice;
    if (IsShortNameShape(Name)) return wnShortName;
    return wnPlain;
}

} // namespace vesk
