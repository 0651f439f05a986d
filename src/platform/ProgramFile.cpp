#include "platform/ProgramFile.h"

#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

bool PlaceProgram(const std::string& From, const std::string& To) {
    const int fd = ::open(From.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        mode_t mode = st.st_mode | S_IXUSR;
        if (mode & S_IRGRP) mode |= S_IXGRP;
        if (mode & S_IROTH) mode |= S_IXOTH;
        // fsync, not fdatasync: the permissions must reach the disk as well
        // as the data, or a cut could leave the new program unrunnable.
        ok = ::fchmod(fd, mode & 07777) == 0 && ::fsync(fd) == 0;
    }
    ::close(fd);
    if (!ok || !RenameFile(From, To)) return false;
    SyncDirectory(ExtractFileDir(To));
    return true;
}

} // namespace vesk
