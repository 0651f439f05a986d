#include "platform/SafeDir.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vesk {

namespace {

std::atomic<bool> gWalkForTests{false};
std::atomic<int> gRenameFallbackForTests{0};

// At most this many folder handles stay open: a game folder has thousands
// of folders, and a process only a thousand descriptors by default.
constexpr size_t kFolderCache = 128;
// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

bool Openat2Works() {
    static const bool works = [] {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        // Missing before Linux 5.6; seccomp filters of some sandboxes refuse
        // it with EPERM.
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
        if (fd < 0) return false;
        ::close(int(fd));
        return true;
    }();
    return works && !gWalkForTests.load();
}

TBeneath FromErrno(int Err) {
    switch (Err) {
    case ENOENT:
        return bnMissing;
    case EXDEV: // RESOLVE_BENEATH: the lookup would have left the folder
    case ELOOP: // a magic link, a link loop, or a link where none may be
        return bnOutside;
    case ENOTDIR:
        return bnNotFolder;
    default:
        return bnFailed;
    }
}

void CloseAll(std::vector<int>& Fds) {
    for (int fd : Fds)
        ::close(fd);
    Fds.clear();
}

// The kernel's lookup done by hand: each component is opened without
// following links; a link is read and its text walked in its place, and
// ".." never climbs above the root. Absolute link texts lead out.
TBeneath WalkBeneath(int Root, const std::string& Rel, int Flags, int& Fd, int& Error) {
    std::deque<std::string> todo;
    auto push = [&](const std::string& Text, bool Front) {
        std::vector<std::string> parts;
        size_t i = 0;
        while (i <= Text.size()) {
            size_t j = Text.find('/', i);
            if (j == std::string::npos) j = Text.size();
            parts.push_back(Text.substr(i, j - i));
            i = j + 1;
        }
        if (Front)
            todo.insert(todo.begin(), parts.begin(), parts.end());
        else
            todo.insert(todo.end(), parts.begin(), parts.end());
    };
    push(Rel, false);
    std::vector<int> stack; // folders opened below the root
    int links = 0;
    auto fail = [&](TBeneath Why, int Err) {
        CloseAll(stack);
        Error = Err;
        return Why;
    };
    while (!todo.empty()) {
        const std::string comp = todo.front();
        todo.pop_front();
        if (comp.empty() || comp == ".") continue;
        const int cur = stack.empty() ? Root : stack.back();
        if (comp == "..") {
            if (stack.empty()) return fail(bnOutside, EXDEV);
            ::close(stack.back());
            stack.pop_back();
            continue;
        }
        struct stat st {};
        if (::fstatat(cur, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            return fail(FromErrno(e), e);
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return fail(bnOutside, ELOOP);
            char buf[PATH_MAX];
            const ssize_t n = ::readlinkat(cur, comp.c_str(), buf, sizeof buf - 1);
            if (n <= 0) return fail(bnFailed, n < 0 ? errno : ENOENT);
            if (buf[0] == '/') return fail(bnOutside, EXDEV);
            push(std::string(buf, size_t(n)), true);
            continue;
        }
        bool last = true;
        for (const auto& rest : todo)
            if (!rest.empty() && rest != ".") last = false;
        if (last) {
            // The final component: opened as asked, never through a link
            // that appeared since it was looked at.
            const int fd = ::openat(cur, comp.c_str(), Flags | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                const int e = errno;
                return fail(FromErrno(e), e);
            }
            CloseAll(stack);
            Fd = fd;
            return bnOk;
        }
        if (!S_ISDIR(st.st_mode)) return fail(bnNotFolder, ENOTDIR);
        const int fd = ::openat(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            return fail(FromErrno(e), e);
        }
        stack.push_back(fd);
    }
    // Nothing left to open by name: the folder reached itself.
    const int fd = ::openat(stack.empty() ? Root : stack.back(), ".", Flags | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        return fail(FromErrno(e), e);
    }
    CloseAll(stack);
    Fd = fd;
    return bnOk;
}

uint64_t Fnv1a(const std::string& S) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : S) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

} // namespace

void SetBeneathWalkForTests(bool Walk) {
    gWalkForTests = Walk;
}

void SetRenameFallbackForTests(int Level) {
    gRenameFallbackForTests = Level;
}

// ---------------------------------------------------------------- folder

TSafeDir::~TSafeDir() {
    Close();
}

bool TSafeDir::Open(const std::string& Path) {
    Close();
    if (Path.empty()) {
        errno = ENOENT;
        return false;
    }
    fRoot = ::open(Path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fRoot < 0) return false;
    fPath = Path;
    return true;
}

void TSafeDir::Close() {
    for (auto& [rel, c] : fFolders)
        ::close(c.Fd);
    fFolders.clear();
    fLastRel.clear();
    fLastFd = -1;
    if (fRoot >= 0) ::close(fRoot);
    fRoot = -1;
    fPath.clear();
}

TBeneath TSafeDir::Resolve(const std::string& Rel, int Flags, int& Fd, int& Error) {
    Fd = -1;
    Error = 0;
    if (fRoot < 0) {
        Error = EBADF;
        return bnFailed;
    }
    if (!Openat2Works()) return WalkBeneath(fRoot, Rel, Flags, Fd, Error);
    open_how how{};
    how.flags = uint64_t(Flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, fRoot, Rel.empty() ? "." : Rel.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd < 0) {
        Error = errno;
        return FromErrno(Error);
    }
    Fd = int(fd);
    return bnOk;
}

void TSafeDir::Remember(const std::string& Rel, int Fd) {
    if (fFolders.size() >= kFolderCache) {
        auto oldest = fFolders.begin();
        for (auto it = fFolders.begin(); it != fFolders.end(); ++it)
            if (it->second.Used < oldest->second.Used) oldest = it;
        ::close(oldest->second.Fd);
        if (oldest->first == fLastRel) fLastFd = -1;
        fFolders.erase(oldest);
    }
    fFolders[Rel] = {Fd, ++fClock};
    fLastRel = Rel;
    fLastFd = Fd;
}

TBeneath TSafeDir::MakeFolder(const std::string& Rel, int& Fd, int& Error) {
    const size_t slash = Rel.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : Rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? Rel : Rel.substr(slash + 1);
    int pfd;
    TBeneath r = Folder(parent, true, pfd, Error);
    if (r != bnOk) return r;
    if (::mkdirat(pfd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        Error = errno;
        return FromErrno(Error);
    }
    r = Resolve(Rel, O_PATH | O_DIRECTORY, Fd, Error);
    // Something already stood there that cannot be reached: a dangling link.
    if (r == bnMissing) return bnOutside;
    return r;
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
        it->second.Used = ++fClock;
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

TBeneath TSafeDir::Inspect(int Dir, const std::string& Rel, const std::string& Leaf,
                           struct stat& St, bool& Exists, int& Error) {
    Exists = false;
    Error = 0;
    if (::fstatat(Dir, Leaf.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) {
        Error = errno;
        if (Error == ENOENT) {
            Error = 0;
            return bnOk;
        }
        return FromErrno(Error);
    }
    Exists = true;
    if (!S_ISLNK(St.st_mode)) return bnOk;
    int fd;
    const TBeneath r = Resolve(Rel.empty() ? Leaf : Rel + "/" + Leaf, O_PATH, fd, Error);
    if (r == bnOk) {
        ::close(fd);
        return bnOk;
    }
    return r == bnMissing ? bnOutside : r;
}

// ---------------------------------------------------------------- replace

std::string TReplaceFile::TempName(const std::string& Leaf) {
    static constexpr std::string_view kSuffix = ".vesk-new";
    if (Leaf.size() + 1 + kSuffix.size() <= NAME_MAX) return "." + Leaf + std::string(kSuffix);
    char hex[24];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a(Leaf)));
    return std::string(kSuffix) + "-" + hex;
}

bool TReplaceFile::Begin(int Dir, const std::string& Leaf, const struct stat* Old, int& Error) {
    Abort();
    fDir = Dir;
    fLeaf = Leaf;
    fTemp = TempName(Leaf);
    fHasOld = Old != nullptr;
    if (Old) fOld = *Old;
    for (int attempt = 0; attempt < 2; ++attempt) {
        fFd = ::openat(Dir, fTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0644);
        if (fFd >= 0) return true;
        Error = errno;
        // What an interrupted run left under the temporary name goes.
        if (Error != EEXIST || ::unlinkat(Dir, fTemp.c_str(), 0) != 0) break;
    }
    fDir = -1;
    return false;
}

bool TReplaceFile::Commit(int& Error) {
    if (fFd < 0) {
        Error = EBADF;
        return false;
    }
    if (fHasOld && S_ISREG(fOld.st_mode)) {
        // Best effort: a file system without modes or owners keeps its own.
        (void)::fchmod(fFd, fOld.st_mode & 07777);
        if (::geteuid() == 0) (void)::fchown(fFd, fOld.st_uid, fOld.st_gid);
    }
    const int fd = fFd;
    fFd = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        Error = errno;
        ::unlinkat(fDir, fTemp.c_str(), 0);
        fDir = -1;
        return false;
    }
    if (::renameat(fDir, fTemp.c_str(), fDir, fLeaf.c_str()) != 0) {
        Error = errno;
        ::unlinkat(fDir, fTemp.c_str(), 0);
        fDir = -1;
        return false;
    }
    fDir = -1;
    return true;
}

void TReplaceFile::Abort() {
    if (fFd >= 0) {
        ::close(fFd);
        fFd = -1;
    }
    if (fDir >= 0 && !fTemp.empty()) ::unlinkat(fDir, fTemp.c_str(), 0);
    fDir = -1;
    fTemp.clear();
}

// ---------------------------------------------------------------- rename

int RenameNoReplace(int FromDir, const std::string& From, int ToDir, const std::string& To) {
    const int start = gRenameFallbackForTests.load();
    if (start <= 0) {
        if (::renameat2(FromDir, From.c_str(), ToDir, To.c_str(), RENAME_NOREPLACE) == 0) return 0;
        const int e = errno;
        if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
    }
    if (start <= 1) {
        // A hard link fails when To exists, which is the test wanted.
        if (::linkat(FromDir, From.c_str(), ToDir, To.c_str(), 0) == 0) {
            ::unlinkat(FromDir, From.c_str(), 0);
            return 0;
        }
        const int e = errno;
        if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS && e != EMLINK) return e;
    }
    // No hard links either (FAT-like file systems): look, then rename. The
    // callers hold the folder or the archive against other patchers.
    struct stat st {};
    if (::fstatat(ToDir, To.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(FromDir, From.c_str(), ToDir, To.c_str()) == 0 ? 0 : errno;
}

} // namespace vesk
