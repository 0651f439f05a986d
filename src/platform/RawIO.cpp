/*
 * Maps the RawIO calls straight onto Linux system calls: positioned reads and writes through
 * pread, preadv and pwritev, copies inside the kernel through copy_file_range, and the sync,
 * truncate and duplicate calls. The byte-count calls pass the system's -1 and errno through, while
 * the int calls turn a failure into the error number itself, so callers compare against 0. The
 * file helpers at the end never open through a link, and they leave new files at 0644 or the mode
 * asked for.
 */
#include "platform/RawIO.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

int64_t ReadAtFd(int Fd, void* Buffer, size_t Len, uint64_t Pos) {
    return ::pread(Fd, Buffer, Len, static_cast<off_t>(Pos));
}

int64_t WriteToFd(int Fd, const void* Buffer, size_t Len) {
    return ::write(Fd, Buffer, Len);
}

int64_t ReadAtFdV(int Fd, TIoPart* Parts, int Count, uint64_t Pos) {
    return ::preadv(Fd, Parts, Count, static_cast<off_t>(Pos));
}

int64_t WriteAtFdV(int Fd, const TIoPart* Parts, int Count, uint64_t Pos) {
    return ::pwritev(Fd, Parts, Count, static_cast<off_t>(Pos));
}

// copy_file_range moves only local copies of the offsets; the caller's positions advance just by
// the bytes actually copied, so on -1 or 0 (the end of In) they stay put.
int64_t CopyFdRange(int In, uint64_t& InPos, int Out, uint64_t& OutPos, size_t Len) {
    auto in = static_cast<off_t>(InPos), out = static_cast<off_t>(OutPos);
    const ssize_t n = ::copy_file_range(In, &in, Out, &out, Len, 0);
    if (n > 0) {
        InPos += static_cast<uint64_t>(n);
        OutPos += static_cast<uint64_t>(n);
    }
    return n;
}

void StartWriteback(int Fd, uint64_t From, uint64_t Len) {
    // A zero length is skipped because sync_file_range reads a zero length as reaching to the end
    // of the file.
    if (Len)
        ::sync_file_range(Fd, static_cast<off_t>(From), static_cast<off_t>(Len),
                          SYNC_FILE_RANGE_WRITE);
}

void AdviseSequential(int Fd) {
    ::posix_fadvise(Fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

int SyncFdData(int Fd) {
    return ::fdatasync(Fd) == 0 ? 0 : errno;
}

int TruncateFd(int Fd, uint64_t Size) {
    return ::ftruncate(Fd, static_cast<off_t>(Size)) == 0 ? 0 : errno;
}

int DupFd(int Fd) {
    // Takes the lowest free descriptor from 0 up and marks it close-on-exec in the same step, so a
    // program started meanwhile never inherits it.
    return ::fcntl(Fd, F_DUPFD_CLOEXEC, 0);
}

int CloseFd(int Fd) {
    if (Fd < 0) return 0;
    // Linux frees the descriptor even when close reports EINTR.
    return ::close(Fd) == 0 || errno == EINTR ? 0 : errno;
}

int OpenNoFollow(const std::string& Path, bool Write) {
    return ::open(Path.c_str(),
                  (Write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW, 0644);
}

int CreateNewFile(const std::string& Path, unsigned Mode) {
    const int fd =
        ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(Mode));
    // The mode asked for, whatever the umask let through.
    if (fd >= 0 && Mode != 0644) ::fchmod(fd, static_cast<mode_t>(Mode));
    return fd;
}

int CreateUniqueFile(std::string& Template) {
    // mkostemp rewrites the XXXXXX in place inside Template's buffer and creates the file as 0600,
    // hence the fchmod.
    const int fd = ::mkostemp(Template.data(), O_CLOEXEC);
    if (fd >= 0) ::fchmod(fd, 0644);
    return fd;
}

int64_t ReadFromFd(int Fd, void* Buffer, size_t Len) {
    return ::read(Fd, Buffer, Len);
}

int SyncFd(int Fd) {
    return ::fsync(Fd) == 0 ? 0 : errno;
}

bool SameFile(int Fd, const std::string& Path) {
    struct stat mine {
    }, other{};
    // Device and inode together identify a file; stat follows a link at Path, so a link to Fd's
    // file counts as the same file.
    return ::fstat(Fd, &mine) == 0 && ::stat(Path.c_str(), &other) == 0 &&
           mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

uint64_t OpenFileLimit() {
    rlimit rl{};
    // When the limit cannot be read, 1024, the usual soft limit, is assumed; an unlimited one maps
    // to UINT64_MAX.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(rl.rlim_cur);
}

bool RemoveIfUnlocked(const std::string& Path) {
    const int fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // Both kinds of lock a writer may hold: an open file description lock and
    // a BSD flock lock.
    struct flock fl {};
    // l_start and l_len stay 0, which covers the whole file however far it grows.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    struct stat st {};
    // Each test runs only if the one before it succeeded; F_OFD_SETLK and LOCK_NB fail at once
    // rather than wait while another holder has a lock, and the locks taken here go away with the
    // close.
    const bool removed = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                         ::fcntl(fd, F_OFD_SETLK, &fl) == 0 &&
                         ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(Path.c_str()) == 0;
    ::close(fd);
    return removed;
}

bool FileAge(const std::string& Path, int64_t& Seconds) {
    struct stat st {};
    if (::lstat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Example: a file last written at second 1000 and looked at during second 1060 gives 60.
    Seconds = int64_t(std::time(nullptr)) - int64_t(st.st_mtime);
    return true;
}

} // namespace vesk
