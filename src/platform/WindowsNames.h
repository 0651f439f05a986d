#pragma once
// Names that Windows does not take as the plain file they look like: a
// device (CON, NUL, COM1...), a name it trims (trailing dots and blanks), an
// alternate data stream ("name:stream"), an 8.3 short name that may stand
// for another file ("PROGRA~1"), or a character it refuses or expands as a
// wildcard. Judged by the text alone, so the answer is the same on every
// system.
#include <cstdint>
#include <string_view>

namespace vesk {

enum TWindowsName : uint8_t {
    wnPlain,
    wnDevice,      // CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, with any extension
    wnTrimmed,     // ends with a dot or a blank
    wnStream,      // has a colon: an alternate data stream or a drive
    wnShortName,   // the shape of an 8.3 short name with a "~N" tail
    wnBadCharacter // < > " | ? * or a control character
};

// What the one path component Name (no "/" or "\") is to Windows; "." and
// ".." are plain here (the callers judge them).
TWindowsName ClassifyWindowsName(std::string_view Name);

} // namespace vesk
