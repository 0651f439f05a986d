// The parts of folder containment that read the same on every system: the
// folder cache's lookups and the names of temporary files. Opening,
// resolving and replacing live in SafeDir.cpp and SafeDir_win.cpp.
#include "platform/SafeDir.h"
#include "platform/SafeDirSystem.h"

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

std::atomic<bool> gNamedForTests{false};
std::atomic<int> gRenameFallbackForTests{0};

void SetNamedTempFilesForTests(bool Named) {
    gNamedForTests = Named;
}

void SetRenameFallbackForTests(int Level) {
    gRenameFallbackForTests = Level;
}

TSafeDir::~TSafeDir() {
    Close();
}

void TSafeDir::Close() {
    for (auto& [rel, c] : fFolders)
        CloseFolderFd(c.Fd);
    fFolders.clear();
    fOrder.clear();
    fLastRel.clear();
    fLastFd = -1;
    if (fRoot >= 0) CloseFolderFd(fRoot);
    fRoot = -1;
    fRootId = {};
    fPath.clear();
}

bool TSafeDir::Identity(const std::string& Rel, int Fd, dev_t& Dev, ino_t& Ino) {
    TIdentity* id = nullptr;
    if (Rel.empty()) {
        if (Fd == fRoot) id = &fRootId;
    } else if (auto it = fFolders.find(Rel); it != fFolders.end() && it->second.Fd == Fd) {
        id = &it->second.Id;
    }
    // A handle the cache does not hold is looked at each time.
    if (!id) return ReadFolderIdentity(Fd, Dev, Ino);
    if (!id->Known) {
        if (!ReadFolderIdentity(Fd, id->Dev, id->Ino)) return false;
        id->Known = true;
    }
    Dev = id->Dev;
    Ino = id->Ino;
    return true;
}

void TSafeDir::Remember(const std::string& Rel, int Fd) {
    if (fFolders.size() >= FolderCacheSize()) {
        const std::string& oldest = fOrder.back();
        auto it = fFolders.find(oldest);
        CloseFolderFd(it->second.Fd);
        if (oldest == fLastRel) fLastFd = -1;
        fFolders.erase(it);
        fOrder.pop_back();
    }
    fOrder.push_front(Rel);
    fFolders[Rel] = {Fd, fOrder.begin(), {}};
    fLastRel = Rel;
    fLastFd = Fd;
}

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
