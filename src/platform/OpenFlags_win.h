#pragma once
// Windows only: the open flags of TSafeDir's calls that steer a lookup
// rather than the file, which the C runtime lacks, get bits of their own
// (above the runtime's) so that callers pass the same flag words as on
// Linux. SafeDir_win.cpp reads them.
#include <fcntl.h>

#define O_DIRECTORY 0x100000 // the name must be a folder
#define O_PATH 0x200000      // a handle only to find things beneath
#define O_NOFOLLOW 0x400000  // never through a link (always so on Windows)
#define O_CLOEXEC _O_NOINHERIT
