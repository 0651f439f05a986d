// The program's paths and the path text helpers, the same on every system;
// where the program lies comes from PathsSystem.h.
#include "platform/Paths.h"
#include "platform/PathsSystem.h"

#include <mutex>

namespace vesk {

namespace {
// The mutex guards the three strings and gPathsSet; the accessors return references to the strings
// that callers read after the lock is released.
std::mutex gPathMutex;
std::string gExePath, gAppDir, gExeName;
bool gPathsSet = false;

// Under gPathMutex.
void SplitExePath(const std::string& Path) {
    gExePath = Path;
    const auto slash = Path.rfind('/');
    // "/opt/app/patcher" gives AppDir "/opt/app/" and ExeName "patcher"; a path without "/" gives
    // "./" and the whole path.
    gAppDir = slash == std::string::npos ? std::string("./") : Path.substr(0, slash + 1);
    gExeName = slash == std::string::npos ? Path : Path.substr(slash + 1);
    gPathsSet = true;
}

void EnsurePaths() {
    std::lock_guard lk(gPathMutex);
    // The paths are filled lazily on first use, from the system, unless SetAppPaths came first.
    if (!gPathsSet) SplitExePath(SystemExePath());
}
} // namespace

const std::string& ExePath() {
    EnsurePaths();
    return gExePath;
}
const std::string& AppDir() {
    EnsurePaths();
    return gAppDir;
}
const std::string& ExeName() {
    EnsurePaths();
    return gExeName;
}

void SetAppPaths(const std::string& ExecutablePath) {
    {
        std::lock_guard lk(gPathMutex);
        // The flag is cleared first so that an empty path makes EnsurePaths read the system's path
        // again.
        gPathsSet = false;
    }
    if (ExecutablePath.empty()) {
        EnsurePaths();
        return;
    }
#ifdef _WIN32
    std::string p = ToDiskPath(ExecutablePath);
#else
    std::string p = ExecutablePath; // a "\" is part of a name here
#endif
    // A relative path is anchored to the current folder at this moment: "bin/p" in "/home/u"
    // becomes "/home/u/bin/p".
    if (!IsAbsolutePath(p)) p = JoinPath(GetCurrentDir(), p);
    std::lock_guard lk(gPathMutex);
    SplitExePath(p);
}

std::string ToDiskPath(std::string_view Name) {
    std::string r(Name);
    for (char& c : r)
        if (c == '\\') c = '/';
    return r;
}

std::string JoinPath(const std::string& Dir, const std::string& Name) {
    if (Dir.empty()) return Name;
    if (Name.empty()) return Dir;
    bool a = Dir.back() == '/', b = Name.front() == '/';
    // Only one slash is dropped: "a/" and "/b" give "a/b", and "a" and "b" give "a/b".
    if (a && b) return Dir + Name.substr(1);
    if (a || b) return Dir + Name;
    return Dir + "/" + Name;
}

std::string ExtractFileDir(const std::string& Path) {
    auto slash = Path.rfind('/');
    if (slash == std::string::npos) return "";
    // A file directly under the root keeps "/" as its folder, since an empty folder would mean the
    // current one.
    if (slash == 0) return "/";
#ifdef _WIN32
    // "C:/" keeps its slash: "C:" alone is the drive's current folder.
    if (slash == 2 && Path[1] == ':') return Path.substr(0, 3);
#endif
    return Path.substr(0, slash);
}

std::string ExtractFileName(const std::string& Path) {
    auto slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string ChangeFileExt(const std::string& Path, const std::string& Ext) {
    auto slash = Path.rfind('/');
    auto dot = Path.rfind('.');
    // A dot before the last slash belongs to a folder, so "d.x/f" with ".txt" gives "d.x/f.txt";
    // otherwise only the last extension is replaced, so "b.tar.gz" becomes "b.tar.txt".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Path + Ext;
    return Path.substr(0, dot) + Ext;
}

} // namespace vesk
