// The names Windows does not take as the plain file they look like: the
// table every name from a download is held against on Windows.
#include "platform/WindowsNames.h"

#include <gtest/gtest.h>

using namespace vesk;

// A name is a device only when the device word stands alone or before an extension (com10, lpt and
// nul_ stay plain), and a short name needs the ~digit tail on a base of at most eight characters
// with an extension of at most three, as "file~1.text" stays plain.
TEST(WindowsNames, HostileNamesAreToldApartFromPlainOnes) {
    struct Case {
        const char* name;
        TWindowsName kind;
    } cases[] = {
        {"data.grf", wnPlain},
        {"sprite", wnPlain},
        {"console.txt", wnPlain},
        {"com10", wnPlain},
        {"lpt", wnPlain},
        {"nul_", wnPlain},
        {"a~b.txt", wnPlain},
        {"~1", wnPlain},
        {"longname~1.txt", wnPlain},
        {"file~1.text", wnPlain},
        {".hidden", wnPlain},
        {"\xC3\xA9t\xC3\xA9.txt", wnPlain},
        {"CON", wnDevice},
        {"con", wnDevice},
        {"Nul.txt", wnDevice},
        {"aux.tar.gz", wnDevice},
        {"PRN ", wnTrimmed},
        {"CON .log", wnDevice},
        {"COM1", wnDevice},
        {"com9.dat", wnDevice},
        {"LPT0", wnDevice},
        {"COM\xC2\xB9", wnDevice},
        {"lpt\xC2\xB3.txt", wnDevice},
        {"CONIN$", wnDevice},
        {"conout$.x", wnDevice},
        {"name.", wnTrimmed},
        {"name ", wnTrimmed},
        {"...", wnTrimmed},
        {"a. . ", wnTrimmed},
        {"file:stream", wnStream},
        {"file::$DATA", wnStream},
        {"C:", wnStream},
        {"PROGRA~1", wnShortName},
        {"DATA~12.GRF", wnShortName},
        {"abcdef~1.txt", wnShortName},
        {"a<b", wnBadCharacter},
        {"a>b", wnBadCharacter},
        {"a\"b", wnBadCharacter},
        {"a|b", wnBadCharacter},
        {"*.grf", wnBadCharacter},
        {"what?", wnBadCharacter},
        {"tab\tname", wnBadCharacter},
    };
    // The name is printed on failure so the failing row can be found.
    for (const auto& c : cases)
        EXPECT_EQ(ClassifyWindowsName(c.name), c.kind) << c.name;
}
