// The program's paths and file helpers through the system's wide calls; the
// rest of the program keeps UTF-8 and "/".
#include "platform/Paths.h"
#include "platform/PathsSystem.h"

#include "platform/WinUtil.h"

#include <io.h>
#include <mutex>

namespace vesk {

std::string SystemExePath() {
    // The module's name can be longer than MAX_PATH: grow until it fits.
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) {
            buf.clear();
            break;
        }
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    return NarrowPath(buf);
}

bool IsAbsolutePath(const std::string& p) {
    return (p.size() >= 3 && p[1] == ':' && (p[2] == '/' || p[2] == '\\')) ||
           (p.size() >= 2 && (p[0] == '/' || p[0] == '\\') && (p[1] == '/' || p[1] == '\\'));
}

namespace {
DWORD Attributes(const std::string& Path) {
    return GetFileAttributesW(Widen(Path).c_str());
}
} // namespace

bool FileExists(const std::string& Path) {
    const DWORD a = Attributes(Path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& Path) {
    const DWORD a = Attributes(Path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(const std::string& Path) {
    return Attributes(Path) != INVALID_FILE_ATTRIBUTES;
}

int64_t FileSizeOf(const std::string& Path) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExW(Widen(Path).c_str(), GetFileExInfoStandard, &d) ||
        (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    return int64_t(uint64_t(d.nFileSizeHigh) << 32 | d.nFileSizeLow);
}

bool DeleteFile(const std::string& Path) {
    return DeleteFileW(Widen(Path).c_str()) != 0;
}

bool RenameFile(const std::string& From, const std::string& To) {
    if (MoveFileExW(Widen(From).c_str(), Widen(To).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    // The reason, as rename gives it: a folder in the way is no lack of rights.
    const DWORD code = GetLastError();
    errno = code == ERROR_ACCESS_DENIED && DirectoryExists(To) ? EISDIR : ErrnoFromWin(code);
    return false;
}

int RenameFileNoReplace(const std::string& From, const std::string& To) {
    if (MoveFileExW(Widen(From).c_str(), Widen(To).c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
    return ErrnoFromWin(GetLastError());
}

int MakeFolder(const std::string& Dir) {
    return CreateDirectoryW(Widen(Dir).c_str(), nullptr) ? 0 : ErrnoFromWin(GetLastError());
}

bool RemoveEmptyFolder(const std::string& Dir) {
    return RemoveDirectoryW(Widen(Dir).c_str()) != 0;
}

bool ForceDirectories(const std::string& Dir) {
    if (Dir.empty()) return false;
    if (DirectoryExists(Dir)) return true;
    std::string parent = ExtractFileDir(Dir);
    if (!parent.empty() && parent != Dir && !DirectoryExists(parent) && !ForceDirectories(parent))
        return false;
    return CreateDirectoryW(Widen(Dir).c_str(), nullptr) != 0 ||
           GetLastError() == ERROR_ALREADY_EXISTS;
}

bool CopyFileReplace(const std::string& From, const std::string& To) {
    return CopyFileW(Widen(From).c_str(), Widen(To).c_str(), FALSE) != 0;
}

void SyncDirectory(const std::string&) {
    // NTFS makes a rename durable with the file's own metadata (and
    // MOVEFILE_WRITE_THROUGH waits for it); a folder cannot be flushed.
}

std::string GetCurrentDir() {
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(n, L'\0');
    const DWORD got = GetCurrentDirectoryW(n, buf.data());
    buf.resize(got < n ? got : 0);
    return NarrowPath(buf);
}

bool SetCurrentDir(const std::string& Dir) {
    return SetCurrentDirectoryW(Widen(Dir).c_str()) != 0;
}

std::vector<std::string> ListDirectory(const std::string& Dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW d{};
    HANDLE h = FindFirstFileW(Widen(JoinPath(Dir.empty() ? "." : Dir, "*")).c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring_view n = d.cFileName;
        if (n != L"." && n != L"..") names.push_back(Narrow(n));
    } while (FindNextFileW(h, &d));
    FindClose(h);
    return names;
}

bool HeldByLock(int Fd) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(Fd));
    if (h == INVALID_HANDLE_VALUE) return false;
    // There is no query: an exclusive lock taken and dropped at once tells.
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &at))
        return true;
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
    return false;
}

bool FileInUse(const std::string& Path) {
    if (!FileExists(Path)) return false;
    // Another program that opened the file without sharing it (the running
    // game client) makes this open fail.
    HANDLE h = CreateFileW(Widen(Path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return true;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) {
        CloseHandle(h);
        return true;
    }
    const bool locked = HeldByLock(fd);
    _close(fd);
    return locked;
}

} // namespace vesk
