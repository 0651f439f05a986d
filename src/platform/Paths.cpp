/*
 * Linux side of the path and file helpers, mostly thin wrappers over POSIX calls that report
 * failure as false, -1, an empty result or an error number rather than by raising. SystemExePath
 * and IsAbsolutePath are what PathsShared.cpp needs from this system to fill the program's paths.
 * FileInUse combines an open for reading and writing with HeldByLock, which first asks for open
 * file description locks and then probes flock locks by taking one and dropping it.
 */
#include "platform/Paths.h"
#include "platform/PathsSystem.h"
#include "platform/SafeDir.h"

#include "platform/Streams.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

std::string SystemExePath() {
    char buf[PATH_MAX + 1];
    // readlink writes no terminating NUL, so the string is built from the count n; a failure (-1)
    // or zero bytes gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool IsAbsolutePath(const std::string& Path) {
    return !Path.empty() && Path[0] == '/';
}

bool FileExists(const std::string& Path) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts here, while PathExists uses lstat and
    // so also counts a dangling link.
    return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& Path) {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& Path) {
    struct stat st {};
    return ::lstat(Path.c_str(), &st) == 0;
}

int64_t FileSizeOf(const std::string& Path) {
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0) return -1;
    return st.st_size;
}

bool DeleteFile(const std::string& Path) {
    return ::unlink(Path.c_str()) == 0;
}

bool RenameFile(const std::string& From, const std::string& To) {
    return ::rename(From.c_str(), To.c_str()) == 0;
}

int RenameFileNoReplace(const std::string& From, const std::string& To) {
    return RenameNoReplace(AT_FDCWD, From, AT_FDCWD, To);
}

int MakeFolder(const std::string& Dir) {
    // errno is read straight after the failing mkdir, before any other call can change it.
    return ::mkdir(Dir.c_str(), 0755) == 0 ? 0 : errno;
}

bool RemoveEmptyFolder(const std::string& Dir) {
    return ::rmdir(Dir.c_str()) == 0;
}

bool ForceDirectories(const std::string& Dir) {
    if (Dir.empty()) return false;
    if (DirectoryExists(Dir)) return true;
    std::string parent = ExtractFileDir(Dir);
    // Parents are made first by recursion: for "/a/b/c" with only "/a" present, "/a/b" is made,
    // then "/a/b/c"; parent != Dir stops at "/", whose folder is itself.
    if (!parent.empty() && parent != Dir && !DirectoryExists(parent) && !ForceDirectories(parent))
        return false;
    // EEXIST also counts as success when another process made the folder between the check above
    // and this mkdir.
    return ::mkdir(Dir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool CopyFileReplace(const std::string& From, const std::string& To) {
    try {
        TFileStream in(From, fmOpenRead);
        TFileStream out(To, fmCreate);
        int64_t size = in.Size();
        // An empty source skips the copy, leaving To as fmCreate opened it.
        if (size > 0) out.CopyFrom(in, size);
        return true;
    } catch (const EVeskError&) {
        return false;
    }
}

void SyncDirectory(const std::string& Dir) {
    // An empty Dir stands for the current folder, as a bare file name's folder is "".
    int fd = ::open(Dir.empty() ? "." : Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string GetCurrentDir() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool SetCurrentDir(const std::string& Dir) {
    return ::chdir(Dir.c_str()) == 0;
}

std::vector<std::string> ListDirectory(const std::string& Dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(Dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
}

bool HeldByLock(int Fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // With F_WRLCK, F_OFD_GETLK reports any lock held by another description that would conflict;
    // l_type stays F_UNLCK when there is none.
    if (::fcntl(Fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) return true;
    // flock has no query: an exclusive lock taken and dropped at once tells
    // whether anyone holds one.
    if (!FlockIsSeparate(Fd)) return false;
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK; any other failure counts as not
    // held.
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(Fd, LOCK_UN);
    return false;
}

bool FileInUse(const std::string& Path) {
    if (!FileExists(Path)) return false;
    int fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC);
    // A file that cannot be opened for reading and writing, for lack of rights too, is reported as
    // in use.
    if (fd < 0) return true;
    const bool locked = HeldByLock(fd);
    ::close(fd);
    return locked;
}

} // namespace vesk
