// Folder containment on Windows: every name beneath the root is opened one
// component at a time relative to its parent's handle (NtCreateFile with a
// root directory), so no path is ever parsed again from the top and a
// folder renamed or replaced meanwhile cannot redirect a later open. Links
// of any kind (symbolic links, junctions, mount points: all reparse points)
// are opened as themselves and refused, never followed; names that Windows
// would read as a device, a stream or another file (WindowsNames.h) and
// components that the file system reached under another name (an 8.3 short
// name) are refused too.
#include "platform/SafeDir.h"
#include "platform/SafeDirSystem.h"

#include "platform/WinUtil.h"
#include "platform/WindowsNames.h"

#include <atomic>
#include <cstdio>
#include <io.h>
#include <vector>
#include <winternl.h>

namespace vesk {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE HandleOf(int Fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(Fd));
}

// A descriptor over the handle, which it then owns; -1 (handle closed)
// when the runtime has no room.
int Adopt(HANDLE H) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(H), 0);
    if (fd < 0) CloseHandle(H);
    return fd;
}

TBeneath FromErrno(int Err) {
    switch (Err) {
    case ENOENT:
        return bnMissing;
    case EXDEV:
    case ELOOP:
        return bnOutside;
    case ENOTDIR:
        return bnNotFolder;
    default:
        return bnFailed;
    }
}

int ErrnoFromStatus(NTSTATUS Status) {
    return ErrnoFromWin(RtlNtStatusToDosError(Status));
}

// NtCreateFile of the name Wide relative to the folder Parent, reparse
// points opened as themselves.
NTSTATUS OpenRelative(HANDLE Parent, std::wstring& Wide, ACCESS_MASK Access, ULONG Attributes,
                      ULONG Disposition, ULONG Options, HANDLE& Out) {
    UNICODE_STRING us;
    us.Buffer = Wide.data();
    us.Length = USHORT(Wide.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, Parent, nullptr);
    IO_STATUS_BLOCK io{};
    return NtCreateFile(
        &Out, Access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &oa, &io, nullptr, Attributes, kShareAll,
        Disposition, Options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// Opens Name (one component) in the folder Parent. Directory: 1 must be a
// folder, 0 must not, -1 either. The result is refused as a link when it
// is a reparse point, and as another name when the file system found it
// under a name other than the one asked for (a short name).
TBeneath OpenChild(HANDLE Parent, const std::string& Name, ACCESS_MASK Access, ULONG Disposition,
                   int Directory, HANDLE& Out, int& Error) {
    Out = INVALID_HANDLE_VALUE;
    if (ClassifyWindowsName(Name) != wnPlain || Name == "." || Name == ".." ||
        Name.find_first_of("/\\") != std::string::npos) {
        Error = EXDEV;
        return bnOutside;
    }
    std::wstring wide = Widen(Name);
    ULONG options = 0;
    if (Directory == 1) options |= FILE_DIRECTORY_FILE;
    if (Directory == 0) options |= FILE_NON_DIRECTORY_FILE;
    HANDLE h = nullptr;
    const NTSTATUS st =
        OpenRelative(Parent, wide, Access, FILE_ATTRIBUTE_NORMAL, Disposition, options, h);
    if (st < 0) {
        Error = ErrnoFromStatus(st);
        return FromErrno(Error);
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
        Error = ErrnoFromWin(GetLastError());
        CloseHandle(h);
        return bnFailed;
    }
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        CloseHandle(h);
        Error = ELOOP;
        return bnOutside;
    }
    // The name the file system keeps for what it opened: a short alias
    // ("DATA~1") opens the long-named file, which is not the one asked for.
    std::wstring full(1024, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h, full.data(), DWORD(full.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    if (n > 0 && n < full.size()) {
        full.resize(n);
        const size_t slash = full.find_last_of(L"\\/");
        const std::wstring_view last = slash == std::wstring::npos
                                           ? std::wstring_view(full)
                                           : std::wstring_view(full).substr(slash + 1);
        if (!last.empty() && CompareStringOrdinal(last.data(), int(last.size()), wide.data(),
                                                  int(wide.size()), TRUE) != CSTR_EQUAL) {
            CloseHandle(h);
            Error = EXDEV;
            return bnOutside;
        }
    }
    Out = h;
    return bnOk;
}

// What the final component of a lookup is opened for, from open flags.
void FinalAccess(int Flags, ACCESS_MASK& Access, ULONG& Disposition, int& Directory) {
    Access = 0;
    if (!(Flags & O_PATH)) {
        switch (Flags & (O_WRONLY | O_RDWR)) {
        case O_WRONLY:
            Access = GENERIC_WRITE;
            break;
        case O_RDWR:
            Access = GENERIC_READ | GENERIC_WRITE;
            break;
        default:
            Access = GENERIC_READ;
        }
    }
    if (Flags & O_DIRECTORY) Access |= FILE_LIST_DIRECTORY | FILE_TRAVERSE;
    if ((Flags & O_CREAT) && (Flags & O_EXCL))
        Disposition = FILE_CREATE;
    else if ((Flags & O_CREAT) && (Flags & O_TRUNC))
        Disposition = FILE_OVERWRITE_IF;
    else if (Flags & O_CREAT)
        Disposition = FILE_OPEN_IF;
    else if (Flags & O_TRUNC)
        Disposition = FILE_OVERWRITE;
    else
        Disposition = FILE_OPEN;
    Directory = (Flags & O_DIRECTORY) ? 1 : (Flags & O_PATH) ? -1 : 0;
}

constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE;

// Renames the open file H to Name in the folder Dir, by handle.
int RenameByHandle(HANDLE H, HANDLE Dir, const std::string& Name, bool Replace) {
    const std::wstring wide = Widen(Name);
    std::vector<char> buf(sizeof(FILE_RENAME_INFORMATION) + wide.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
    info->ReplaceIfExists = Replace;
    info->RootDirectory = Dir;
    info->FileNameLength = ULONG(wide.size() * sizeof(wchar_t));
    wide.copy(info->FileName, wide.size());
    IO_STATUS_BLOCK io{};
    const NTSTATUS st =
        NtSetInformationFile(H, &io, info, ULONG(buf.size()), FileRenameInformation);
    return st >= 0 ? 0 : ErrnoFromStatus(st);
}

bool SetDeletePending(HANDLE H, bool Pending) {
    FILE_DISPOSITION_INFO d{Pending};
    return SetFileInformationByHandle(H, FileDispositionInfo, &d, sizeof d) != 0;
}

} // namespace

void SetBeneathWalkForTests(bool) {
    // Windows has only the walk.
}

// ---------------------------------------------------------------- folder

bool TSafeDir::Open(const std::string& Path) {
    Close();
    if (Path.empty()) {
        errno = ENOENT;
        return false;
    }
    // The folder itself may be reached through links, as on Linux.
    HANDLE h = CreateFileW(Widen(Path).c_str(), kFolderAccess | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ErrnoFromWin(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        errno = ENOTDIR;
        return false;
    }
    fRoot = Adopt(h);
    if (fRoot < 0) return false;
    fPath = Path;
    return true;
}

// Folder handles kept open; Windows has no small descriptor limit.
size_t FolderCacheSize() {
    return 4096;
}

void CloseFolderFd(int Fd) {
    _close(Fd);
}

bool ReadFolderIdentity(int Fd, dev_t& Dev, ino_t& Ino) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(HandleOf(Fd), &info)) return false;
    // The runtime's ino_t is 16 bits wide: fold the 64-bit file index.
    const uint64_t index = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    Dev = dev_t(info.dwVolumeSerialNumber);
    Ino = ino_t(index ^ index >> 16 ^ index >> 32 ^ index >> 48);
    return true;
}

int ReopenFolder(int Dir) {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), HandleOf(Dir), GetCurrentProcess(), &h, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        errno = ErrnoFromWin(GetLastError());
        return -1;
    }
    const int fd = Adopt(h);
    if (fd < 0) errno = EMFILE;
    return fd;
}

int SyncFileSystemOf(int) {
    return 0;
}

int DeleteBeneath(int Dir, const std::string& Leaf) {
    HANDLE h;
    int err = 0;
    const TBeneath r = OpenChild(HandleOf(Dir), Leaf, DELETE, FILE_OPEN, -1, h, err);
    // A link is opened as itself and refused by the lookup; deleting it
    // removes the link only, as unlink would.
    if (r == bnOutside && err == ELOOP) {
        std::wstring wide = Widen(Leaf);
        const NTSTATUS st = OpenRelative(HandleOf(Dir), wide, DELETE, 0, FILE_OPEN, 0, h);
        if (st < 0) return ErrnoFromStatus(st);
    } else if (r != bnOk) {
        return err ? err : EIO;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    int result = 0;
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        result = EISDIR;
    else if (!SetDeletePending(h, true))
        result = ErrnoFromWin(GetLastError());
    CloseHandle(h);
    return result;
}

TBeneath TSafeDir::Resolve(const std::string& Rel, int Flags, int& Fd, int& Error) {
    Fd = -1;
    Error = 0;
    if (fRoot < 0) {
        Error = EBADF;
        return bnFailed;
    }
    std::vector<std::string> parts;
    for (size_t i = 0; i <= Rel.size();) {
        size_t j = Rel.find('/', i);
        if (j == std::string::npos) j = Rel.size();
        std::string part = Rel.substr(i, j - i);
        if (part == "..") {
            // Never above the root; within it, ".." undoes the last step.
            if (parts.empty()) {
                Error = EXDEV;
                return bnOutside;
            }
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    ACCESS_MASK access;
    ULONG disposition;
    int directory;
    FinalAccess(Flags, access, disposition, directory);
    std::vector<HANDLE> opened;
    auto closeAll = [&] {
        for (HANDLE h : opened)
            CloseHandle(h);
    };
    HANDLE cur = HandleOf(fRoot);
    if (parts.empty()) {
        // The root itself, opened anew as asked.
        HANDLE h = ReOpenFile(cur, access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                              FILE_FLAG_BACKUP_SEMANTICS);
        if (h == INVALID_HANDLE_VALUE) {
            Error = ErrnoFromWin(GetLastError());
            return bnFailed;
        }
        Fd = Adopt(h);
        return Fd >= 0 ? bnOk : bnFailed;
    }
    for (size_t k = 0; k < parts.size(); ++k) {
        const bool last = k + 1 == parts.size();
        HANDLE h;
        const TBeneath r = last ? OpenChild(cur, parts[k], access, disposition, directory, h, Error)
                                : OpenChild(cur, parts[k], kFolderAccess, FILE_OPEN, 1, h, Error);
        if (r != bnOk) {
            closeAll();
            return r;
        }
        if (last) {
            closeAll();
            Fd = Adopt(h);
            if (Fd < 0) {
                Error = EMFILE;
                return bnFailed;
            }
            return bnOk;
        }
        opened.push_back(h);
        cur = h;
    }
    return bnFailed; // not reached: the loop returns at the last part
}

TBeneath TSafeDir::MakeFolder(const std::string& Rel, int& Fd, int& Error) {
    const size_t slash = Rel.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : Rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? Rel : Rel.substr(slash + 1);
    int pfd;
    TBeneath r = Folder(parent, true, pfd, Error);
    if (r != bnOk) return r;
    // Made, or opened when it appeared meanwhile; either way never a link.
    HANDLE h;
    r = OpenChild(HandleOf(pfd), name, kFolderAccess, FILE_OPEN_IF, 1, h, Error);
    if (r != bnOk) return r;
    Fd = Adopt(h);
    if (Fd < 0) {
        Error = EMFILE;
        return bnFailed;
    }
    return bnOk;
}

TBeneath TSafeDir::Inspect(int Dir, const std::string&, const std::string& Leaf, struct stat& St,
                           bool& Exists, int& Error) {
    Exists = false;
    Error = 0;
    St = {};
    HANDLE h;
    const TBeneath r = OpenChild(HandleOf(Dir), Leaf, 0, FILE_OPEN, -1, h, Error);
    if (r == bnMissing) {
        Error = 0;
        return bnOk;
    }
    // A link (or a name that opens something else) is there: it exists, and
    // whatever it leads to is outside what may be followed.
    if (r == bnOutside) Exists = true;
    if (r != bnOk) return r;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) {
        Error = ErrnoFromWin(GetLastError());
        return bnFailed;
    }
    Exists = true;
    const bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    const bool readOnly = info.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    St.st_mode = (folder ? S_IFDIR | 0755 : S_IFREG | 0644) & ~(readOnly ? 0222 : 0);
    St.st_size = int64_t(uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
    St.st_nlink = short(info.nNumberOfLinks);
    St.st_dev = dev_t(info.dwVolumeSerialNumber);
    const uint64_t t =
        uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime;
    St.st_mtime = time_t(t / 10000000 - 11644473600ull);
    return bnOk;
}

// ---------------------------------------------------------------- replace

// The new content is a named file beside Leaf, marked for deletion while it
// is written: a killed or crashed process leaves nothing behind, as an
// unnamed file would. Commit clears the mark, flushes it and renames it by
// its handle over Leaf.
bool TReplaceFile::Begin(int Dir, const std::string& Leaf, bool& Unnamed, int& Error) {
    Abort();
    Unnamed = false;
    fDir = Dir;
    fLeaf = Leaf;
    fTemp = TempName(Leaf);
    fClosed = false;
    fUnnamed = false;
    HANDLE h;
    TBeneath r = OpenChild(HandleOf(Dir), fTemp, GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_OVERWRITE_IF, 0, h, Error);
    if (r != bnOk) {
        if (Error == 0) Error = EIO;
        fDir = -1;
        return false;
    }
    if (!gNamedForTests.load()) SetDeletePending(h, true);
    fFd = Adopt(h);
    if (fFd < 0) {
        Error = EMFILE;
        fDir = -1;
        return false;
    }
    return true;
}

int TReplaceFile::LinkAs(const std::string&) {
    return EOPNOTSUPP; // no unnamed files on Windows
}

// No unnamed files to write ahead of knowing their folder: the writes make
// every file themselves.
bool TReplaceFile::BeginUnnamed(int) {
    return false;
}

bool MountOf(int, uint64_t&) {
    return false;
}

int TReplaceFile::Commit(const struct stat*, bool MustBeNew) {
    if (fFd < 0) return EBADF;
    const HANDLE h = HandleOf(fFd);
    auto fail = [&](int e) {
        Abort();
        return e;
    };
    if (!SetDeletePending(h, false) && !gNamedForTests.load())
        return fail(ErrnoFromWin(GetLastError()));
    if (!FlushFileBuffers(h)) return fail(ErrnoFromWin(GetLastError()));
    const int e = RenameByHandle(h, HandleOf(fDir), fLeaf, !MustBeNew);
    if (e == 0) {
        _close(fFd);
        fFd = -1;
        fDir = -1;
        fTemp.clear();
        return 0;
    }
    if (MustBeNew && e == EEXIST) {
        // Waits for a second Commit; gone if the process ends first.
        if (!gNamedForTests.load()) SetDeletePending(h, true);
        return e;
    }
    return fail(e);
}

void TReplaceFile::Abort() {
    if (fFd >= 0) {
        SetDeletePending(HandleOf(fFd), true);
        _close(fFd);
        fFd = -1;
    }
    fDir = -1;
    fTemp.clear();
    fUnnamed = false;
}

// ---------------------------------------------------------------- rename

int RenameNoReplace(int FromDir, const std::string& From, int ToDir, const std::string& To) {
    HANDLE h;
    int e = 0;
    const TBeneath r = OpenChild(HandleOf(FromDir), From, DELETE, FILE_OPEN, -1, h, e);
    if (r != bnOk) return e ? e : EIO;
    // The target's name is judged before the rename, as every name is.
    if (ClassifyWindowsName(To) != wnPlain || To.find_first_of("/\\") != std::string::npos) {
        CloseHandle(h);
        return EXDEV;
    }
    e = RenameByHandle(h, HandleOf(ToDir), To, false);
    CloseHandle(h);
    return e;
}

} // namespace vesk
