#pragma once
// Windows only: the UTF-8 of the program's strings as the UTF-16 of the
// system's wide calls, and back (paths also get the "/" the rest of the
// program splits on); the system's error codes as the error numbers the
// program's errors carry.
#include <cerrno>
#include <string>
#include <string_view>
#include <windows.h>
// Our own helper of this name (Paths.h) is not the system's ANSI/wide macro.
#undef DeleteFile

namespace vesk {

inline std::wstring Widen(std::string_view Utf8) {
    if (Utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), int(Utf8.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), int(Utf8.size()), w.data(), n);
    return w;
}

inline std::string Narrow(std::wstring_view Wide) {
    if (Wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, Wide.data(), int(Wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, Wide.data(), int(Wide.size()), s.data(), n, nullptr,
                            nullptr);
    return s;
}

// A path from the system with "/" between its parts.
inline std::string NarrowPath(std::wstring_view Wide) {
    std::string s = Narrow(Wide);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// The errno value closest to a Windows error code.
inline int ErrnoFromWin(DWORD Code) {
    switch (Code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

} // namespace vesk
