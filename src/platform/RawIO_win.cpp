// Windows: descriptors are the C runtime's over handles (see Streams.cpp);
// every call goes to the handle. A read or write at an offset moves a
// synchronous handle's position, so the position is put back as the POSIX
// calls would never have moved it.
#include "platform/RawIO.h"
#include "platform/WinUtil.h"

#include <io.h>

namespace vesk {

namespace {

// _get_osfhandle gives INVALID_HANDLE_VALUE for a descriptor the runtime does not know, which the
// callers check before using the handle.
HANDLE HandleOf(int Fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(Fd));
}

// Keeps the handle's position across positioned calls.
class TKeepPosition {
public:
    explicit TKeepPosition(HANDLE H) : fHandle(H) {
        LARGE_INTEGER zero{};
        // Moving by zero from FILE_CURRENT only reads the position into fHere; fKnown records
        // whether that worked.
        fKnown = SetFilePointerEx(H, zero, &fHere, FILE_CURRENT);
    }
    ~TKeepPosition() {
        // The position is put back only when it was read, so a failed query never moves the
        // handle.
        if (fKnown) SetFilePointerEx(fHandle, fHere, nullptr, FILE_BEGIN);
    }
    TKeepPosition(const TKeepPosition&) = delete;
    TKeepPosition& operator=(const TKeepPosition&) = delete;

private:
    HANDLE fHandle;
    LARGE_INTEGER fHere{};
    bool fKnown;
};

// The 64-bit offset is split into the low and high 32-bit halves that OVERLAPPED takes; e.g.
// 0x100000010 gives Offset 0x10 and OffsetHigh 1.
OVERLAPPED At(uint64_t Pos) {
    OVERLAPPED at{};
    at.Offset = DWORD(Pos);
    at.OffsetHigh = DWORD(Pos >> 32);
    return at;
}

// Sets errno from the Windows code and returns -1, the way the POSIX calls report failure.
int64_t Fail(DWORD Code) {
    errno = ErrnoFromWin(Code);
    return -1;
}

// One positioned transfer of at most 1 GiB.
int64_t Transfer(HANDLE H, bool Write, void* Buffer, size_t Len, uint64_t Pos) {
    OVERLAPPED at = At(Pos);
    DWORD done = 0;
    // The count is a DWORD, so a larger request is cut to 1 GiB and the caller loops for the rest.
    const DWORD want = DWORD(Len < (1u << 30) ? Len : (1u << 30));
    const BOOL ok =
        Write ? WriteFile(H, Buffer, want, &done, &at) : ReadFile(H, Buffer, want, &done, &at);
    if (!ok) {
        const DWORD code = GetLastError();
        // A read at or past the end fails with ERROR_HANDLE_EOF; it becomes 0, as pread returns at
        // the end of a file.
        if (!Write && code == ERROR_HANDLE_EOF) return 0;
        return Fail(code);
    }
    return done;
}

int64_t TransferParts(int Fd, bool Write, const TIoPart* Parts, int Count, uint64_t Pos) {
    const HANDLE h = HandleOf(Fd);
    if (h == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    // Lives until the function returns, on every path, so the position that the OVERLAPPED
    // transfers move is restored.
    TKeepPosition keep(h);
    int64_t total = 0;
    // Parts are filled in order at consecutive file offsets, Pos plus what was transferred so far:
    // parts of 4 and 8 bytes at Pos 100 use 100..103, then 104..111.
    for (int i = 0; i < Count; ++i) {
        size_t off = 0;
        // A short transfer loops on the same part; a 3 GiB part takes three calls of 1 GiB.
        while (off < Parts[i].iov_len) {
            const int64_t n = Transfer(h, Write, static_cast<uint8_t*>(Parts[i].iov_base) + off,
                                       Parts[i].iov_len - off, Pos + uint64_t(total));
            // What was done counts, as with the POSIX calls; an error or the
            // end only when nothing was.
            if (n <= 0) return total > 0 ? total : n;
            off += size_t(n);
            total += n;
        }
    }
    return total;
}

} // namespace

int64_t ReadAtFd(int Fd, void* Buffer, size_t Len, uint64_t Pos) {
    const TIoPart part{Buffer, Len};
    return TransferParts(Fd, false, &part, 1, Pos);
}

int64_t WriteToFd(int Fd, const void* Buffer, size_t Len) {
    const HANDLE h = HandleOf(Fd);
    if (h == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    DWORD done = 0;
    const DWORD want = DWORD(Len < (1u << 30) ? Len : (1u << 30));
    // No OVERLAPPED, so the write goes at the handle's own position and moves it, as write does;
    // anything past 1 GiB is left to the caller, as after a short write.
    if (!WriteFile(h, Buffer, want, &done, nullptr)) return Fail(GetLastError());
    return done;
}

int64_t ReadAtFdV(int Fd, TIoPart* Parts, int Count, uint64_t Pos) {
    return TransferParts(Fd, false, Parts, Count, Pos);
}

int64_t WriteAtFdV(int Fd, const TIoPart* Parts, int Count, uint64_t Pos) {
    return TransferParts(Fd, true, Parts, Count, Pos);
}

int64_t CopyFdRange(int, uint64_t&, int, uint64_t&, size_t) {
    // Always ENOSYS, the value that sends callers to reading and writing instead.
    errno = ENOSYS;
    return -1;
}

// Both are hints on Linux; here there is nothing to do.
void StartWriteback(int, uint64_t, uint64_t) {}

void AdviseSequential(int) {}

int SyncFdData(int Fd) {
    const HANDLE h = HandleOf(Fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    // FlushFileBuffers writes data and metadata alike, which is why SyncFd simply calls this.
    return FlushFileBuffers(h) ? 0 : ErrnoFromWin(GetLastError());
}

int TruncateFd(int Fd, uint64_t Size) {
    const HANDLE h = HandleOf(Fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = LONGLONG(Size);
    // Setting the end of file both cuts and extends the file, as ftruncate does.
    return SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)
               ? 0
               : ErrnoFromWin(GetLastError());
}

int DupFd(int Fd) {
    const HANDLE h = HandleOf(Fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // A handle of its own (ReOpenFile) has a position of its own, as a
    // second POSIX descriptor's reads at an offset leave the first alone;
    // a duplicated handle would share the position.
    HANDLE copy =
        ReOpenFile(h, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (copy == INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        errno = ErrnoFromWin(GetLastError());
        return -1;
    }
    // The runtime takes the handle over; when it has no free descriptor, the handle is closed here
    // and EMFILE is reported.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), 0);
    if (fd < 0) {
        CloseHandle(copy);
        errno = EMFILE;
    }
    return fd;
}

int CloseFd(int Fd) {
    if (Fd < 0) return 0;
    // _close closes the handle as well; any failure is reported as EIO.
    return _close(Fd) == 0 ? 0 : EIO;
}

namespace {
int OpenHandle(const std::string& Path, DWORD Access, DWORD Disposition, DWORD Flags) {
    // All share modes are granted, so other openers, renames and deletes of the file are not
    // blocked while this descriptor stays open.
    HANDLE h = CreateFileW(Widen(Path).c_str(), Access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           Disposition, FILE_ATTRIBUTE_NORMAL | Flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ErrnoFromWin(GetLastError());
        return -1;
    }
    // The attributes are read from the opened object itself, so what is checked is the thing at
    // Path and not a link's target.
    if (Flags & FILE_FLAG_OPEN_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
            (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            CloseHandle(h);
            errno = ELOOP; // a link is never followed
            return -1;
        }
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}
} // namespace

int OpenNoFollow(const std::string& Path, bool Write) {
    // Opened as the reparse point it may be, and refused if it is one.
    if (!Write) return OpenHandle(Path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    // OPEN_ALWAYS makes the file when it is missing, and the truncate below empties an existing
    // one: together the O_CREAT | O_TRUNC of the POSIX side.
    const int fd = OpenHandle(Path, GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT);
    if (fd < 0) return -1;
    if (const int err = TruncateFd(fd, 0); err != 0) {
        _close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int CreateNewFile(const std::string& Path, unsigned) {
    // CREATE_NEW fails when Path already exists; Mode is not used.
    return OpenHandle(Path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, 0);
}

int CreateUniqueFile(std::string& Template) {
    // Only the trailing six characters are replaced; a template without them fails with EINVAL.
    if (Template.size() < 6 || Template.compare(Template.size() - 6, 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    LARGE_INTEGER seed{};
    QueryPerformanceCounter(&seed);
    // The seed mixes the performance counter with the process id in the upper half, so two
    // processes starting at the same moment still draw different names.
    uint64_t state = uint64_t(seed.QuadPart) ^ (uint64_t(GetCurrentProcessId()) << 32);
    for (int tries = 0; tries < 1000; ++tries) {
        for (size_t i = Template.size() - 6; i < Template.size(); ++i) {
            // One linear congruential step per character; bits from 33 up pick among the 62
            // letters and digits, since the low bits of such a generator repeat in short cycles.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            Template[i] = kChars[(state >> 33) % (sizeof kChars - 1)];
        }
        const int fd = OpenHandle(Template, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, 0);
        // A new file or any error other than a name clash ends the search; only EEXIST draws
        // another name, up to 1000 times.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

int64_t ReadFromFd(int Fd, void* Buffer, size_t Len) {
    const HANDLE h = HandleOf(Fd);
    if (h == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    DWORD done = 0;
    const DWORD want = DWORD(Len < (1u << 30) ? Len : (1u << 30));
    if (!ReadFile(h, Buffer, want, &done, nullptr)) {
        const DWORD code = GetLastError();
        // The end of the file reads as 0, as read returns.
        return code == ERROR_HANDLE_EOF ? 0 : Fail(code);
    }
    return done;
}

int SyncFd(int Fd) {
    // FlushFileBuffers already covers metadata, so both sync calls are the same.
    return SyncFdData(Fd);
}

namespace {
bool IdentityOf(HANDLE H, BY_HANDLE_FILE_INFORMATION& Info) {
    // Fails for an invalid handle without asking the system.
    return H != INVALID_HANDLE_VALUE && GetFileInformationByHandle(H, &Info);
}
} // namespace

bool SameFile(int Fd, const std::string& Path) {
    BY_HANDLE_FILE_INFORMATION mine{}, other{};
    if (!IdentityOf(HandleOf(Fd), mine)) return false;
    HANDLE h =
        CreateFileW(Widen(Path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool known = IdentityOf(h, other);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // The volume serial number and the 64-bit file index identify a file, as st_dev and st_ino do.
    return known && mine.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           mine.nFileIndexHigh == other.nFileIndexHigh && mine.nFileIndexLow == other.nFileIndexLow;
}

uint64_t OpenFileLimit() {
    // The C runtime's table of descriptors over handles.
    return 2048;
}

bool RemoveIfUnlocked(const std::string& Path) {
    // DELETE access lets the file be marked for deletion through this handle;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target.
    HANDLE h = CreateFileW(Widen(Path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    OVERLAPPED at{};
    bool removed = false;
    if (IdentityOf(h, info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
        LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &at)) {
        FILE_DISPOSITION_INFO gone{TRUE};
        // Marked for deletion before the unlock; the file goes once the last handle to it closes.
        removed = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
    }
    CloseHandle(h);
    return removed;
}

bool FileAge(const std::string& Path, int64_t& Seconds) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Widen(Path).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    auto ticks = [](const FILETIME& t) {
        return int64_t(uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime);
    };
    // FILETIME counts ticks of 100 ns, so dividing by 10,000,000 gives seconds: 600,000,000 ticks
    // apart is 60 seconds.
    Seconds = (ticks(now) - ticks(data.ftLastWriteTime)) / 10000000;
    return true;
}

} // namespace vesk
