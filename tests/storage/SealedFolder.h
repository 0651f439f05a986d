#pragma once
// A folder in which no file can be made, renamed or removed, for tests of a
// replacement that truly fails: without write permission for a player, made
// immutable for root (who ignores permissions). Undone with the object.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesktest {

class SealedFolder {
public:
    explicit SealedFolder(const std::string& Path) : fPath(Path) {
        if (::geteuid() != 0) {
            if (::chmod(Path.c_str(), 0555) == 0) {
                fSealed = true;
                fError = EACCES;
            } else {
                fWhy = std::string("cannot take the write permission: ") + std::strerror(errno);
            }
            return;
        }
        const int fd = ::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) {
                fSealed = true;
                fError = EPERM;
            }
        }
        if (!fSealed)
            fWhy = std::string("running as root, and this file system cannot make a folder "
                               "immutable (") +
                   std::strerror(errno) + "): no folder here refuses a rename";
        if (fd >= 0) ::close(fd);
    }
    ~SealedFolder() { Unseal(); }
    SealedFolder(const SealedFolder&) = delete;
    SealedFolder& operator=(const SealedFolder&) = delete;

    bool Sealed() const { return fSealed; }
    const std::string& Why() const { return fWhy; }
    // The error number a write into the folder fails with.
    int Error() const { return fError; }

    void Unseal() {
        if (!fSealed) return;
        fSealed = false;
        if (fError == EACCES) {
            ::chmod(fPath.c_str(), 0755);
            return;
        }
        const int fd = ::open(fPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }

private:
    std::string fPath;
    bool fSealed = false;
    int fError = 0;
    std::string fWhy;
};

} // namespace vesktest
