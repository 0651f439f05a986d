#include "platform/FolderLock.h"

#include "platform/Paths.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vesk {

namespace {
bool LockWhole(int Fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(Fd, F_OFD_SETLK, &fl) == 0;
}
} // namespace

TFolderLock::TResult TFolderLock::Acquire(const std::string& Folder) {
    Release();
    const std::string path = JoinPath(Folder, kFolderLockName);
    // The lock file stays: removing it would let a third patcher lock a new
    // file while a second still waits on the old one.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return flUnavailable;
    // A write lock needs a descriptor open for writing; a read-only one can
    // only hold the folder against writers that lock the same way.
    if (!LockWhole(fd)) {
        const int e = errno;
        if (e == EBADF) {
            struct flock fl {};
            fl.l_type = F_RDLCK;
            fl.l_whence = SEEK_SET;
            if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
                fFd = fd;
                return flLocked;
            }
        }
        ::close(fd);
        return e == EAGAIN || e == EACCES || e == EBADF ? flHeld : flUnavailable;
    }
    fFd = fd;
    return flLocked;
}

void TFolderLock::Release() {
    if (fFd >= 0) ::close(fFd); // closing the description drops its lock
    fFd = -1;
}

bool TFolderLock::IsHeld(const std::string& Folder) {
    const int fd = ::open(JoinPath(Folder, kFolderLockName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

} // namespace vesk
