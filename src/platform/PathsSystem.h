#pragma once
// What each system's Paths unit gives the shared one (PathsShared.cpp).
#include <string>

namespace vesk {

// The running program's own file, as the system names it ("/"-separated).
std::string SystemExePath();
// Whether Path names a place independently of the current folder.
bool IsAbsolutePath(const std::string& Path);

} // namespace vesk
