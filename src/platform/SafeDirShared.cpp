// The parts of folder containment that read the same on every system: the
// folder cache's lookups and the names of temporary files. Opening,
// resolving and replacing live in SafeDir.cpp and SafeDir_win.cpp.
#include "platform/SafeDir.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string_view>

namespace vesk {

namespace {
uint64_t Fnv1a(const std::string& S) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : S) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}
// The longest name of a folder entry, on Linux's file systems and NTFS alike.
constexpr size_t kNameMax = 255;
} // namespace

TBeneath TSafeDir::Folder(const std::string& Rel, bool Create, int& Fd, int& Error) {
    Error = 0;
    if (Rel.empty()) {
        Fd = fRoot;
        if (fRoot >= 0) return bnOk;
        Error = EBADF;
        return bnFailed;
    }
    if (fLastFd >= 0 && Rel == fLastRel) {
        Fd = fLastFd;
        return bnOk;
    }
    if (auto it = fFolders.find(Rel); it != fFolders.end()) {
        fOrder.splice(fOrder.begin(), fOrder, it->second.Place);
        fLastRel = Rel;
        fLastFd = it->second.Fd;
        Fd = fLastFd;
        return bnOk;
    }
    int fd;
    TBeneath r = Resolve(Rel, O_PATH | O_DIRECTORY, fd, Error);
    if (r == bnMissing && Create) r = MakeFolder(Rel, fd, Error);
    if (r != bnOk) return r;
    Remember(Rel, fd);
    Fd = fd;
    return bnOk;
}

TBeneath TSafeDir::OpenBeneath(const std::string& Rel, int Flags, int& Fd, int& Error) {
    return Resolve(Rel, Flags, Fd, Error);
}

std::string TReplaceFile::TempName(const std::string& Leaf) {
    static constexpr std::string_view kSuffix = ".vesk-new";
    if (Leaf.size() + 1 + kSuffix.size() <= kNameMax) return "." + Leaf + std::string(kSuffix);
    char hex[24];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a(Leaf)));
    return std::string(kSuffix) + "-" + hex;
}

void TReplaceFile::Target(int Dir, const std::string& Leaf) {
    fDir = Dir;
    fLeaf = Leaf;
    fTemp = TempName(Leaf);
}

} // namespace vesk
