#include "platform/SafeDir.h"
#include "platform/SafeDirSystem.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vesk {

namespace {

std::atomic<bool> gWalkForTests{false};
// Whether linkat takes AT_EMPTY_PATH from us (kernels since 6.10, or root).
std::atomic<bool> gLinkEmptyPath{true};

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

} // namespace

void SetBeneathWalkForTests(bool Walk) {
    gWalkForTests = Walk;
}

// ---------------------------------------------------------------- folder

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

// How many folder handles stay open: a quarter of the descriptors a process
// may hold. The usual soft limit of 1024 is raised toward the hard one first
// (a game folder has thousands of folders, and a patch archive names its
// files in no particular order), which only select() users mind; nothing
// here uses it.
size_t FolderCacheSize() {
    static const size_t size = [] {
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return size_t(64);
        constexpr rlim_t kWanted = 16384;
        if (rl.rlim_cur < kWanted && rl.rlim_max > rl.rlim_cur) {
            struct rlimit more = rl;
            more.rlim_cur = std::min<rlim_t>(rl.rlim_max, kWanted);
            if (::setrlimit(RLIMIT_NOFILE, &more) == 0) rl = more;
        }
        return std::clamp<size_t>(size_t(rl.rlim_cur / 4), 64, 4096);
    }();
    return size;
}

void CloseFolderFd(int Fd) {
    ::close(Fd);
}

bool ReadFolderIdentity(int Fd, dev_t& Dev, ino_t& Ino) {
    struct stat st {};
    if (::fstat(Fd, &st) != 0) return false;
    Dev = st.st_dev;
    Ino = st.st_ino;
    return true;
}

int ReopenFolder(int Dir) {
    return ::openat(Dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int SyncFileSystemOf(int Dir) {
    // A path handle (O_PATH) is not taken by syncfs.
    const int fd = ReopenFolder(Dir);
    if (fd < 0) return errno;
    const int rc = ::syncfs(fd);
    const int err = errno;
    ::close(fd);
    return rc == 0 ? 0 : err;
}

int DeleteBeneath(int Dir, const std::string& Leaf) {
    return ::unlinkat(Dir, Leaf.c_str(), 0) == 0 ? 0 : errno;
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

bool TReplaceFile::Begin(int Dir, const std::string& Leaf, bool& Unnamed, int& Error) {
    Abort();
    fDir = Dir;
    fLeaf = Leaf;
    fTemp = TempName(Leaf);
    fClosed = false;
    fUnnamed = false;
    if (Unnamed && !gNamedForTests.load() && gLinkEmptyPath.load()) {
        fFd = ::openat(Dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fFd >= 0) {
            fUnnamed = true;
            return true;
        }
        // File systems without unnamed files (FUSE, NFS, vfat) say so in
        // various ways; a real error shows again below.
        Unnamed = false;
    }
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

bool TReplaceFile::BeginUnnamed(int Root) {
    Abort();
    if (gNamedForTests.load() || !gLinkEmptyPath.load()) return false;
    fClosed = false;
    fFd = ::openat(Root, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    fUnnamed = fFd >= 0;
    return fUnnamed;
}

bool MountOf(int Fd, uint64_t& Mount) {
    struct statx stx {};
    if (::statx(Fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) != 0) return false;
    if (!(stx.stx_mask & STATX_MNT_ID)) return false;
    Mount = stx.stx_mnt_id;
    return true;
}

int TReplaceFile::LinkAs(const std::string& Name) {
    if (::linkat(fFd, "", fDir, Name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    const int e = errno;
    if (e != ENOENT && e != EPERM) return e;
    // Kernels before 6.10 keep AT_EMPTY_PATH for CAP_DAC_READ_SEARCH: this
    // file goes in through its /proc name, later ones are made named.
    gLinkEmptyPath = false;
    const std::string proc = "/proc/self/fd/" + std::to_string(fFd);
    return ::linkat(AT_FDCWD, proc.c_str(), fDir, Name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int TReplaceFile::Commit(const struct stat* Old, bool MustBeNew) {
    if (fDir < 0) return EBADF;
    auto fail = [&](int Err) {
        Abort();
        return Err;
    };
    auto done = [&] {
        if (!fClosed && fFd >= 0) ::close(fFd);
        fFd = -1;
        fDir = -1;
        fTemp.clear();
        return 0;
    };
    if (Old && S_ISREG(Old->st_mode)) {
        // Best effort: a file system without modes or owners keeps its own.
        if (fUnnamed || !fClosed) {
            (void)::fchmod(fFd, Old->st_mode & 07777);
            if (::geteuid() == 0) (void)::fchown(fFd, Old->st_uid, Old->st_gid);
        } else {
            (void)::fchmodat(fDir, fTemp.c_str(), Old->st_mode & 07777, 0);
            if (::geteuid() == 0)
                (void)::fchownat(fDir, fTemp.c_str(), Old->st_uid, Old->st_gid,
                                 AT_SYMLINK_NOFOLLOW);
        }
    }
    if (fUnnamed) {
        if (MustBeNew) {
            const int e = LinkAs(fLeaf);
            if (e == 0) return done();
            if (e == EEXIST) return e;
            return fail(e);
        }
        // Replacing: linked in under the temporary name first, then renamed.
        int e = LinkAs(fTemp);
        if (e == EEXIST && ::unlinkat(fDir, fTemp.c_str(), 0) == 0) e = LinkAs(fTemp);
        if (e != 0) return fail(e);
        fUnnamed = false; // named now: a failure from here removes the name
        ::close(fFd);
        fFd = -1;
        fClosed = true;
    }
    if (!fClosed) {
        fClosed = true;
        const int fd = fFd;
        fFd = -1;
        // Network file systems report some write errors only here.
        if (::close(fd) != 0 && errno != EINTR) return fail(errno);
    }
    if (MustBeNew) {
        if (::renameat2(fDir, fTemp.c_str(), fDir, fLeaf.c_str(), RENAME_NOREPLACE) == 0)
            return done();
        const int e = errno;
        if (e == EEXIST || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) return e;
        return fail(e);
    }
    if (::renameat(fDir, fTemp.c_str(), fDir, fLeaf.c_str()) != 0) return fail(errno);
    return done();
}

void TReplaceFile::Abort() {
    if (fFd >= 0) {
        ::close(fFd);
        fFd = -1;
    }
    // An unnamed file simply goes with its descriptor.
    if (fDir >= 0 && !fTemp.empty() && !fUnnamed) ::unlinkat(fDir, fTemp.c_str(), 0);
    fDir = -1;
    fTemp.clear();
    fUnnamed = false;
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
