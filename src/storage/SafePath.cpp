#include "storage/SafePath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

namespace vesk {

namespace {

bool IsSep(char c) {
    return c == '\\' || c == '/';
}

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string RealPath(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return {};
    return buf;
}

bool Within(const std::string& Root, const std::string& Path) {
    if (Path == Root) return true;
    if (Root == "/") return true;
    return Path.size() > Root.size() && Path.compare(0, Root.size(), Root) == 0 &&
           Path[Root.size()] == '/';
}

} // namespace

const char* GamePathRefusalText(TGamePathRefusal Reason) {
    switch (Reason) {
    case gsOk:
        return "safe";
    case gsEmpty:
        return "empty name";
    case gsAbsolute:
        return "absolute name";
    case gsDrive:
        return "drive letter";
    case gsParent:
        return "\"..\" component";
    case gsOutsideLink:
        return "link leading outside the game folder";
    case gsBadCharacter:
        return "control character";
    }
    return "unsafe name";
}

TGamePathRefusal CheckGamePath(const std::string& GameDir, std::string_view Name,
                               std::string& OutPath) {
    OutPath.clear();
    if (!Name.empty() && IsSep(Name[0])) return gsAbsolute;
    if (Name.size() >= 2 && IsAsciiLetter(Name[0]) && Name[1] == ':') return gsDrive;

    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= Name.size()) {
        size_t j = i;
        while (j < Name.size() && !IsSep(Name[j]))
            ++j;
        std::string_view part = Name.substr(i, j - i);
        for (char c : part)
            if (static_cast<unsigned char>(c) < 0x20) return gsBadCharacter;
        if (part == "..") return gsParent;
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    if (parts.empty()) return gsEmpty;

    // Walk the components that exist: each must stay inside the real game
    // folder once links are followed. A dangling link would be followed on
    // creation, so it is refused as well.
    std::string root = RealPath(GameDir.empty() ? "." : GameDir);
    std::string path = GameDir;
    while (!path.empty() && path.size() > 1 && path.back() == '/')
        path.pop_back();
    for (auto part : parts) {
        if (path.empty() || path.back() != '/') path += '/';
        path.append(part);
        if (root.empty()) continue; // no game folder yet: nothing can point anywhere
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            std::string real = RealPath(path);
            if (real.empty() || !Within(root, real)) return gsOutsideLink;
        }
    }
    OutPath = path;
    return gsOk;
}

} // namespace vesk
