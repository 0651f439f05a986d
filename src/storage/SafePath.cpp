#include "storage/SafePath.h"

#include "platform/SafeDir.h"
#include "platform/WindowsNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

namespace {

bool IsSep(char c) {
    return c == '\\' || c == '/';
}

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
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
    case gsNoFolder:
        return "no game folder";
    case gsWindowsName:
        return "name Windows reserves or rewrites";
    }
    return "unsafe name";
}

TGamePathRefusal SplitGameName(std::string_view Name, std::vector<std::string_view>& Parts) {
    Parts.clear();
    if (!Name.empty() && IsSep(Name[0])) return gsAbsolute;
    if (Name.size() >= 2 && IsAsciiLetter(Name[0]) && Name[1] == ':') return gsDrive;
    size_t i = 0;
    while (i <= Name.size()) {
        size_t j = i;
        while (j < Name.size() && !IsSep(Name[j]))
            ++j;
        std::string_view part = Name.substr(i, j - i);
        for (char c : part)
            if (static_cast<unsigned char>(c) < 0x20) return gsBadCharacter;
        if (part == "..") return gsParent;
#ifdef _WIN32
        // Windows would open a device, a stream or another file by it.
        if (ClassifyWindowsName(part) != wnPlain) return gsWindowsName;
#endif
        if (!part.empty() && part != ".") Parts.push_back(part);
        i = j + 1;
    }
    return Parts.empty() ? gsEmpty : gsOk;
}

TGamePathRefusal CheckGamePath(const std::string& GameDir, std::string_view Name,
                               std::string& OutPath) {
    OutPath.clear();
    std::vector<std::string_view> parts;
    const TGamePathRefusal why = SplitGameName(Name, parts);
    if (why != gsOk) return why;
    if (GameDir.empty()) return gsNoFolder;

    std::string path = GameDir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::string rel;
    for (auto part : parts) {
        if (path.back() != '/') path += '/';
        path.append(part);
    }

    // Walk the components that exist: each must resolve beneath the game
    // folder. A missing game folder has nothing that could point anywhere.
    TSafeDir dir;
    if (dir.Open(GameDir)) {
        for (size_t k = 0; k < parts.size(); ++k) {
            [[maybe_unused]] const std::string parent = rel; // for the link check below
            if (!rel.empty()) rel += '/';
            rel.append(parts[k]);
            int fd = -1, err = 0;
            const bool last = k + 1 == parts.size();
            TBeneath r = dir.OpenBeneath(rel, last ? O_PATH : O_PATH | O_DIRECTORY, fd, err);
            if (r == bnOk) {
                ::close(fd);
                continue;
            }
            if (r == bnOutside) return gsOutsideLink;
            if (r != bnMissing) break; // not a folder, or unreadable: writing will tell
                // Missing: a dangling link in its place would be followed when the
                // name is created. (On Windows a link, dangling or not, is a
                // reparse point, which OpenBeneath refused above.)
#ifndef _WIN32
            int pfd = -1;
            if (dir.OpenBeneath(parent, O_PATH | O_DIRECTORY, pfd, err) == bnOk) {
                struct stat st {};
                const bool link =
                    ::fstatat(pfd, std::string(parts[k]).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode);
                ::close(pfd);
                if (link) return gsOutsideLink;
            }
#endif
            break;
        }
    }
    OutPath = path;
    return gsOk;
}

} // namespace vesk
