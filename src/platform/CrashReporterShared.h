#pragma once
// What the crash reporters of both systems share (CrashReporterShared.cpp).
#include <string>

namespace vesk {

// Hands the program's message about an error it ends on to the hook set
// with SetCrashMessageHook, if any; the hook's own errors are swallowed.
// LogPath: where the report went, or empty.
void TellCrashMessageHook(const std::string& Program, const std::string& Text,
                          const std::string& LogPath);

} // namespace vesk
