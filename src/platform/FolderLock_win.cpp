#include "platform/FolderLock.h"

#include "platform/Paths.h"
#include "platform/WinUtil.h"

#include <io.h>

namespace vesk {

namespace {
// The whole file, as far as a lock can reach.
constexpr DWORD kAll = MAXDWORD;

bool LockWhole(HANDLE File, DWORD Flags) {
    OVERLAPPED at{};
    return LockFileEx(File, Flags | LOCKFILE_FAIL_IMMEDIATELY, 0, kAll, kAll, &at) != 0;
}
} // namespace

TFolderLock::TResult TFolderLock::Acquire(const std::string& Folder) {
    Release();
    const std::wstring path = Widen(JoinPath(Folder, kFolderLockName));
    // The lock file stays: removing it would let a third patcher lock a new
    // file while a second still waits on the old one. A link or junction in
    // its place is opened as itself, never followed.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool readOnly = false;
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        h = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        readOnly = true;
    }
    if (h == INVALID_HANDLE_VALUE) return flUnavailable;
    // Without write access only a shared lock can be had: it holds the
    // folder against writers, which lock exclusively.
    if (!LockWhole(h, readOnly ? 0 : LOCKFILE_EXCLUSIVE_LOCK)) {
        const DWORD e = GetLastError();
        CloseHandle(h);
        return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? flHeld : flUnavailable;
    }
    fFd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fFd < 0) {
        CloseHandle(h);
        return flUnavailable;
    }
    return flLocked;
}

void TFolderLock::Release() {
    if (fFd >= 0) _close(fFd); // closing the handle drops its lock
    fFd = -1;
}

bool TFolderLock::IsHeld(const std::string& Folder) {
    HANDLE h = CreateFileW(Widen(JoinPath(Folder, kFolderLockName)).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // An exclusive lock is refused while anyone holds any lock.
    const bool held = !LockWhole(h, LOCKFILE_EXCLUSIVE_LOCK);
    if (!held) {
        OVERLAPPED at{};
        UnlockFileEx(h, 0, kAll, kAll, &at);
    }
    CloseHandle(h);
    return held;
}

} // namespace vesk
