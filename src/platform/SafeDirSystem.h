#pragma once
// What each system's folder containment unit gives the shared one
// (SafeDirShared.cpp), and the test switches both read.
#include <atomic>
#include <cstddef>
#include <sys/stat.h>

namespace vesk {

// How many folder handles the cache keeps open.
size_t FolderCacheSize();
// Closes a folder handle of the cache or the root.
void CloseFolderFd(int Fd);

extern std::atomic<bool> gNamedForTests;
extern std::atomic<int> gRenameFallbackForTests;

} // namespace vesk
