// The guard of names from downloads, on Windows: besides "..", absolute
// names and drives, every name Windows reads as a device, a stream or
// another file is refused before anything is opened.
#include "WinTestSupport.h"
#include "storage/SafePath.h"

#include <gtest/gtest.h>

using namespace vesk;
using vesktest::TWinTempDir;
using vesktest::WriteFileText;

TEST(SafeGamePathWindows, HostileNamesAreRefusedBeforeAnythingIsOpened) {
    TWinTempDir dir;
    const std::string g = dir.path();
    // The real file gives the stream names and its short name something to point at.
    WriteFileText(dir / "longfilename.grf", "grf");
    // Unlike the POSIX cases, "..." and "dir:name" are refused here. So are trailing dots or
    // spaces, colons, short "~1" names, wildcards and device names, even inside a folder part.
    struct Case {
        std::string name;
        TGamePathRefusal reason;
    } cases[] = {
        {"data\\sprite\\a.spr", gsOk},
        {"data/x.txt", gsOk},
        {"longfilename.grf", gsOk},
        {"..a\\b..c", gsOk},
        {"..\\..\\x", gsParent},
        {"C:\\Windows\\x", gsDrive},
        {"\\\\server\\share\\x", gsAbsolute},
        {"CON", gsWindowsName},
        {"data\\nul.txt", gsWindowsName},
        {"data\\COM1\\x", gsWindowsName},
        {"LPT1.grf", gsWindowsName},
        {"data\\x.txt.", gsWindowsName},
        {"data \\x.txt", gsWindowsName},
        {"...", gsWindowsName},
        {"longfilename.grf:payload", gsWindowsName},
        {"longfilename.grf::$DATA", gsWindowsName},
        {"dir:name", gsWindowsName},
        {"LONGFI~1.GRF", gsWindowsName},
        {"data\\PROGRA~1\\x", gsWindowsName},
        {"a*.grf", gsWindowsName},
        {"a?b", gsWindowsName},
        {"a\nb", gsBadCharacter},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(CheckGamePath(g, c.name, out), c.reason) << c.name;
        EXPECT_EQ(out.empty(), c.reason != gsOk) << c.name;
    }
    // The file still reads "grf", so no refused name wrote into it.
    EXPECT_EQ(vesktest::ReadFileText(dir / "longfilename.grf"), "grf");
}
