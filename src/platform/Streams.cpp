/*
 * Implements byte streams on a common TStream base, which builds exact-count reads and writes,
 * sizing and copying from each subclass's own Read, Write and Seek. A file stream serves these
 * from an OS descriptor; on Windows that is the handle behind a C runtime descriptor. A memory
 * stream uses a growable vector, and two read-only views use borrowed memory or a window of
 * another stream. Each stream keeps its own 64-bit position, and the memory and view streams let
 * Seek go past the end, where Read returns 0. CopyFrom and TSubStream::Read test the other
 * stream's concrete type to write straight from memory or to read a file at an offset.
 */
#include "platform/Streams.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#ifdef _WIN32
#include "platform/Paths.h"
#include "platform/WinUtil.h"

#include <io.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

namespace vesk {

#ifndef _WIN32
// Returns true unless fstatfs succeeds and reports the type kNfsMagic, so a failing fstatfs counts
// as separate and TryLock then takes both locks.
bool FlockIsSeparate(int Fd) {
    constexpr long kNfsMagic = 0x6969;
    struct statfs fs {};
    return ::fstatfs(Fd, &fs) != 0 || fs.f_type != kNfsMagic;
}
#endif

// Finds the length by seeking to the end and back to the saved position, so the stream must be
// seekable; subclasses with a direct way override this.
int64_t TStream::Size() {
    int64_t pos = Seek(0, soCurrent);
    int64_t end = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return end;
}

// Loops because Read may return fewer bytes than asked; a 0 before Count is reached throws, with
// the bytes already read left in Buffer and the position past them.
void TStream::ReadBuffer(void* Buffer, size_t Count) {
    auto* p = static_cast<uint8_t*>(Buffer);
    while (Count > 0) {
        size_t n = Read(p, Count);
        if (n == 0) throw EReadError("Stream read error");
        p += n;
        Count -= n;
    }
}

// The same loop for writes; a stream whose Write returns 0, such as the read-only views, throws at
// once unless Count is 0.
void TStream::WriteBuffer(const void* Buffer, size_t Count) {
    auto* p = static_cast<const uint8_t*>(Buffer);
    while (Count > 0) {
        size_t n = Write(p, Count);
        if (n == 0) throw EWriteError("Stream write error");
        p += n;
        Count -= n;
    }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
    if (Count == 0) {
        Source.SetPosition(0);
        Count = Source.Size();
    }
    // A negative Count is rejected before anything is allocated or written.
    if (Count < 0) throw EReadError("Stream read error");
    // Memory is written from where it lies, without a copy in between.
    const uint8_t* mem = nullptr;
    // Only the two memory-backed types expose Memory(); any other stream, a TSubStream over memory
    // included, takes the buffered loop below.
    if (auto* m = dynamic_cast<TMemoryStream*>(&Source))
        mem = m->Memory();
    else if (auto* r = dynamic_cast<TReadOnlyMemStream*>(&Source))
        mem = r->Memory();
    if (mem) {
        const int64_t pos = Source.Position();
        // The bound uses Source's current position, so copying 10 bytes from position 95 of a
        // 100-byte memory stream throws before writing anything.
        if (pos + Count > Source.Size()) throw EReadError("Stream read error");
        WriteBuffer(mem + pos, static_cast<size_t>(Count));
        // Moves Source on as a read would have, leaving its position just past the copied bytes.
        Source.Seek(Count, soCurrent);
        return Count;
    }
    constexpr size_t kBuf = 1 << 16;
    // Not value-initialised: many small copies would spend their time
    // clearing a buffer they then overwrite.
    std::unique_ptr<uint8_t[]> buf(
        new uint8_t[static_cast<size_t>(std::min<int64_t>(Count, kBuf))]);
    // With Count 200000 the buffer holds 65536 bytes and the loop runs four times, the last moving
    // 3392; a source that runs short makes ReadBuffer throw after earlier chunks were already
    // written.
    int64_t left = Count;
    while (left > 0) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, kBuf));
        Source.ReadBuffer(buf.get(), n);
        WriteBuffer(buf.get(), n);
        left -= static_cast<int64_t>(n);
    }
    return Count;
}

// Count 0 returns an empty string without touching the stream.
std::string TStream::ReadString(size_t Count) {
    std::string s(Count, '\0');
    if (Count) ReadBuffer(s.data(), Count);
    return s;
}

// ---------------------------------------------------------------- file

namespace {
// Atomic pre-increment from 0: the first serial is 1, and constructors on different threads never
// get the same value.
uint64_t NextStreamSerial() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}
} // namespace

#ifdef _WIN32
// Windows: the descriptor is the C runtime's over a handle from CreateFileW,
// so that code which keeps descriptors works unchanged, while every call
// below goes to the handle (binary, 64-bit, shared for reading, writing and
// deleting as a POSIX file is).
namespace {
// Recovers the OS handle that _open_osfhandle tied to the descriptor; the Windows methods work on
// this handle, not through the runtime's read and write.
HANDLE HandleOf(int Fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(Fd));
}

std::string WinErrorText(int Err) {
    return std::strerror(Err);
}
} // namespace

// The Windows TryLock takes only LockFileEx and does not call this.
bool FlockIsSeparate(int) {
    return true;
}

// Access defaults to read and write with OPEN_EXISTING; fmCreate uses CREATE_ALWAYS, which
// truncates, and fmOpenOrCreate uses OPEN_ALWAYS, which does not.
TFileStream::TFileStream(const std::string& FileName, TFileMode Mode)
    : fFileName(FileName), fSerial(NextStreamSerial()) {
    DWORD access = GENERIC_READ | GENERIC_WRITE, disposition = OPEN_EXISTING;
    switch (Mode) {
    case fmOpenRead:
        access = GENERIC_READ;
        break;
    case fmOpenWrite:
        access = GENERIC_WRITE;
        break;
    case fmOpenReadWrite:
        break;
    case fmCreate:
        disposition = CREATE_ALWAYS;
        break;
    case fmOpenOrCreate:
        disposition = OPEN_ALWAYS;
        break;
    }
    HANDLE h = CreateFileW(Widen(FileName).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A folder cannot be opened as a file: say so rather than "denied".
        const DWORD code = GetLastError();
        const int err = DirectoryExists(FileName) ? EISDIR : ErrnoFromWin(code);
        throw EFOpenError("Cannot open file \"" + FileName + "\": " +
                              (err == EISDIR ? std::string("is a folder") : WinErrorText(err)),
                          err);
    }
    fFd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    // With no free runtime descriptor, the handle still belongs to nobody, so it is closed here
    // and EMFILE is reported.
    if (fFd < 0) {
        CloseHandle(h);
        throw EFOpenError("Cannot open file \"" + FileName + "\": " + WinErrorText(EMFILE), EMFILE);
    }
}

// fOwn is false, so the destructor leaves Fd open for its owner.
TFileStream::TFileStream(int Fd, std::string Name)
    : fFd(Fd), fFileName(std::move(Name)), fOwn(false), fSerial(NextStreamSerial()) {}

// _close also closes the handle, since _open_osfhandle gave ownership of it to the descriptor.
TFileStream::~TFileStream() {
    if (fFd >= 0 && fOwn) _close(fFd);
}

size_t TFileStream::Read(void* Buffer, size_t Count) {
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB; a larger request returns
    // short, and ReadBuffer loops for the rest.
    const DWORD want = DWORD(std::min<size_t>(Count, 1u << 30));
    if (!ReadFile(HandleOf(fFd), Buffer, want, &got, nullptr) &&
        GetLastError() != ERROR_HANDLE_EOF) {
        const int err = ErrnoFromWin(GetLastError());
        throw EReadError("Cannot read \"" + fFileName + "\": " + WinErrorText(err), err);
    }
    return got;
}

size_t TFileStream::Write(const void* Buffer, size_t Count) {
    DWORD put = 0;
    // The same 1 GiB cap per call as Read.
    const DWORD want = DWORD(std::min<size_t>(Count, 1u << 30));
    if (!WriteFile(HandleOf(fFd), Buffer, want, &put, nullptr)) {
        const int err = ErrnoFromWin(GetLastError());
        throw EWriteError("Cannot write \"" + fFileName + "\": " + WinErrorText(err), err);
    }
    return put;
}

size_t TFileStream::ReadAt(int64_t Pos, void* Buffer, size_t Count) {
    // A read at an offset moves a synchronous handle's position: put it back,
    // as pread would never have moved it.
    const HANDLE h = HandleOf(fFd);
    LARGE_INTEGER zero{}, here{};
    SetFilePointerEx(h, zero, &here, FILE_CURRENT);
    OVERLAPPED at{};
    // Splits the 64-bit offset into the two DWORDs OVERLAPPED takes; Pos 0x100000010 gives Offset
    // 0x10 and OffsetHigh 1.
    at.Offset = DWORD(uint64_t(Pos));
    at.OffsetHigh = DWORD(uint64_t(Pos) >> 32);
    DWORD got = 0;
    const DWORD want = DWORD(std::min<size_t>(Count, 1u << 30));
    const bool ok = ReadFile(h, Buffer, want, &got, &at) || GetLastError() == ERROR_HANDLE_EOF;
    // The error code is saved before the restoring SetFilePointerEx can overwrite it.
    const DWORD code = GetLastError();
    // Runs on failure too, so a read error never leaves the position moved.
    SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
    if (!ok) {
        const int err = ErrnoFromWin(code);
        throw EReadError("Cannot read \"" + fFileName + "\": " + WinErrorText(err), err);
    }
    return got;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    const DWORD how = Origin == soBeginning ? FILE_BEGIN
                      : Origin == soCurrent ? FILE_CURRENT
                                            : FILE_END;
    LARGE_INTEGER to{}, now{};
    to.QuadPart = Offset;
    // Returns the new absolute position; a result before the start makes SetFilePointerEx fail,
    // and this throws.
    if (!SetFilePointerEx(HandleOf(fFd), to, &now, how))
        throw EStreamError("Cannot seek in \"" + fFileName + "\"");
    return now.QuadPart;
}

// Asks the file system for the length instead of seeking, so the position is untouched.
int64_t TFileStream::Size() {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(HandleOf(fFd), &size))
        throw EStreamError("Cannot stat \"" + fFileName + "\"");
    return size.QuadPart;
}

void TFileStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) throw EWriteError("Cannot resize \"" + fFileName + "\"", EINVAL);
    // The end of a file is set at its position: go there and come back.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = NewSize;
    if (!SetFileInformationByHandle(HandleOf(fFd), FileEndOfFileInfo, &end, sizeof end)) {
        const int err = ErrnoFromWin(GetLastError());
        throw EWriteError("Cannot resize \"" + fFileName + "\": " + WinErrorText(err), err);
    }
    if (Position() > NewSize) Seek(NewSize, soBeginning);
}

bool TFileStream::TryLock(bool Exclusive) {
    OVERLAPPED at{};
    // Locks MAXDWORD low and high bytes from offset 0, which covers the whole file;
    // LOCKFILE_FAIL_IMMEDIATELY returns false on a held lock instead of waiting.
    return LockFileEx(HandleOf(fFd),
                      (Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY, 0,
                      MAXDWORD, MAXDWORD, &at) != 0;
}

void TFileStream::Unlock() {
    OVERLAPPED at{};
    // The unlock names the same range as the lock, as UnlockFileEx needs.
    UnlockFileEx(HandleOf(fFd), 0, MAXDWORD, MAXDWORD, &at);
}

void TFileStream::Flush() {
    if (!FlushFileBuffers(HandleOf(fFd))) {
        const int err = ErrnoFromWin(GetLastError());
        throw EWriteError("Cannot flush \"" + fFileName + "\": " + WinErrorText(err), err);
    }
}
#else
TFileStream::TFileStream(const std::string& FileName, TFileMode Mode)
    : fFileName(FileName), fSerial(NextStreamSerial()) {
    // O_CLOEXEC keeps the descriptor out of programs started later with exec.
    int flags = O_CLOEXEC;
    switch (Mode) {
    case fmOpenRead:
        flags |= O_RDONLY;
        break;
    case fmOpenWrite:
        flags |= O_WRONLY;
        break;
    case fmOpenReadWrite:
        flags |= O_RDWR;
        break;
    case fmCreate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    case fmOpenOrCreate:
        flags |= O_RDWR | O_CREAT;
        break;
    }
    do {
        // Retried while a signal interrupts open; a new file gets mode 0644 before the umask.
        fFd = ::open(FileName.c_str(), flags, 0644);
    } while (fFd < 0 && errno == EINTR);
    if (fFd < 0) {
        const int err = errno;
        throw EFOpenError("Cannot open file \"" + FileName + "\": " + std::strerror(err), err);
    }
    struct stat st {};
    // A read-only open can succeed on a directory, so fstat checks for one; the descriptor is
    // closed here because a throwing constructor never runs the destructor.
    if (::fstat(fFd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fFd);
        fFd = -1;
        throw EFOpenError("Cannot open file \"" + FileName + "\": is a folder", EISDIR);
    }
}

TFileStream::TFileStream(int Fd, std::string Name)
    : fFd(Fd), fFileName(std::move(Name)), fOwn(false), fSerial(NextStreamSerial()) {}

TFileStream::~TFileStream() {
    if (fFd >= 0 && fOwn) ::close(fFd);
}

size_t TFileStream::Read(void* Buffer, size_t Count) {
    for (;;) {
        // Short counts are returned as the kernel gives them; only EINTR is retried, and any other
        // error throws with its errno.
        ssize_t n = ::read(fFd, Buffer, Count);
        if (n >= 0) return static_cast<size_t>(n);
        const int err = errno;
        if (err != EINTR)
            throw EReadError("Cannot read \"" + fFileName + "\": " + std::strerror(err), err);
    }
}

size_t TFileStream::Write(const void* Buffer, size_t Count) {
    for (;;) {
        ssize_t n = ::write(fFd, Buffer, Count);
        if (n >= 0) return static_cast<size_t>(n);
        const int err = errno;
        if (err != EINTR)
            throw EWriteError("Cannot write \"" + fFileName + "\": " + std::strerror(err), err);
    }
}

size_t TFileStream::ReadAt(int64_t Pos, void* Buffer, size_t Count) {
    for (;;) {
        // pread takes the offset itself and leaves the descriptor's position alone, which
        // TSubStream::Read relies on for files.
        const ssize_t n = ::pread(fFd, Buffer, Count, static_cast<off_t>(Pos));
        if (n >= 0) return static_cast<size_t>(n);
        const int err = errno;
        if (err != EINTR)
            throw EReadError("Cannot read \"" + fFileName + "\": " + std::strerror(err), err);
    }
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    // lseek may move past the end; a negative result means failure and throws.
    off_t r = ::lseek(fFd, static_cast<off_t>(Offset), whence);
    if (r < 0) throw EStreamError("Cannot seek in \"" + fFileName + "\"");
    return r;
}

int64_t TFileStream::Size() {
    struct stat st {};
    if (::fstat(fFd, &st) != 0) throw EStreamError("Cannot stat \"" + fFileName + "\"");
    return st.st_size;
}

void TFileStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) throw EWriteError("Cannot resize \"" + fFileName + "\"", EINVAL);
    // ftruncate either cuts the file or extends it with zero bytes.
    if (::ftruncate(fFd, static_cast<off_t>(NewSize)) != 0) {
        const int err = errno;
        throw EWriteError("Cannot resize \"" + fFileName + "\": " + std::strerror(err), err);
    }
    if (Position() > NewSize) Seek(NewSize, soBeginning);
}

bool TFileStream::TryLock(bool Exclusive) {
    struct flock fl {};
    fl.l_type = static_cast<short>(Exclusive ? F_WRLCK : F_RDLCK);
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // l_start 0 with l_len 0 covers the whole file, including bytes appended later.
    fl.l_len = 0;
    // F_OFD_SETLK never waits, so a conflict returns false; the lock belongs to this open
    // description, so another TFileStream on the file in this process conflicts too.
    if (::fcntl(fFd, F_OFD_SETLK, &fl) != 0) return false;
    // The BSD lock as well, so that tools locking with flock see the file as
    // held, and this process sees theirs. Where the system has no flock of
    // its own (NFS emulates it with the lock above) the first lock is all.
    if (FlockIsSeparate(fFd) && ::flock(fFd, (Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 &&
        errno == EWOULDBLOCK) {
        // Releases the fcntl lock just taken, so a refused attempt leaves nothing held.
        fl.l_type = F_UNLCK;
        ::fcntl(fFd, F_OFD_SETLK, &fl);
        return false;
    }
    return true;
}

void TFileStream::Unlock() {
    // The zeroed struct leaves l_start and l_len at 0, so the unlock covers the whole file, as the
    // lock did.
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fFd, F_OFD_SETLK, &fl);
    ::flock(fFd, LOCK_UN);
}

void TFileStream::Flush() {
    // fdatasync skips metadata not needed to read the data back; EINVAL, returned for descriptors
    // that cannot be synced, is not treated as an error.
    if (::fdatasync(fFd) != 0 && errno != EINVAL) {
        const int err = errno;
        throw EWriteError("Cannot flush \"" + fFileName + "\": " + std::strerror(err), err);
    }
}

#endif

// ---------------------------------------------------------------- memory

TMemoryStream::TMemoryStream(std::string_view Data) : fData(Data.begin(), Data.end()) {}

size_t TMemoryStream::Read(void* Buffer, size_t Count) {
    // A position past the end, which Seek allows, reads as end of stream.
    if (fPos >= fData.size()) return 0;
    size_t n = std::min(Count, fData.size() - fPos);
    std::memcpy(Buffer, fData.data() + fPos, n);
    fPos += n;
    return n;
}

size_t TMemoryStream::Write(const void* Buffer, size_t Count) {
    if (Count == 0) return 0;
    // A write past the end grows the vector to fPos+Count, and resize zero-fills any gap between
    // the old end and fPos.
    if (fPos + Count > fData.size()) {
        if (fPos + Count > fData.capacity())
            fData.reserve(std::max(fPos + Count, fData.capacity() * 2));
        fData.resize(fPos + Count);
    }
    std::memcpy(fData.data() + fPos, Buffer, Count);
    fPos += Count;
    return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t base = Origin == soBeginning ? 0
                   : Origin == soCurrent ? static_cast<int64_t>(fPos)
                                         : static_cast<int64_t>(fData.size());
    int64_t p = base + Offset;
    // Only negative targets are rejected; a target past the end is kept and filled on the next
    // write.
    if (p < 0) throw EStreamError("Invalid stream position");
    fPos = static_cast<size_t>(p);
    return p;
}

void TMemoryStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) throw EWriteError("Invalid stream size");
    fData.resize(static_cast<size_t>(NewSize));
    // Pulls a position beyond the new end back to it.
    if (fPos > fData.size()) fPos = fData.size();
}

void TMemoryStream::Clear() {
    fData.clear();
    // Also asks the vector to give back its storage, unlike SetSize(0).
    fData.shrink_to_fit();
    fPos = 0;
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
    TFileStream f(FileName, fmOpenRead);
    int64_t size = f.Size();
    // The size is read once and that many bytes are read; a file that shrinks meanwhile makes
    // ReadBuffer throw.
    fData.resize(static_cast<size_t>(size));
    if (size) f.ReadBuffer(fData.data(), fData.size());
    fPos = 0;
}

void TMemoryStream::SaveToFile(const std::string& FileName) {
    TFileStream f(FileName, fmCreate);
    // Writes the whole content whatever fPos is; fmCreate truncates any existing file first.
    if (!fData.empty()) f.WriteBuffer(fData.data(), fData.size());
}

// ---------------------------------------------------------------- views

size_t TReadOnlyMemStream::Read(void* Buffer, size_t Count) {
    // As in TMemoryStream, a position past fSize reads as end of stream.
    if (fPos >= fSize) return 0;
    size_t n = std::min(Count, fSize - fPos);
    std::memcpy(Buffer, fData + fPos, n);
    fPos += n;
    return n;
}

int64_t TReadOnlyMemStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t base = Origin == soBeginning ? 0
                   : Origin == soCurrent ? static_cast<int64_t>(fPos)
                                         : static_cast<int64_t>(fSize);
    int64_t p = base + Offset;
    if (p < 0) throw EStreamError("Invalid stream position");
    fPos = static_cast<size_t>(p);
    return p;
}

size_t TSubStream::Read(void* Buffer, size_t Count) {
    if (fPos >= fLength) return 0;
    // Clamps the request to what is left of the window, so Base is never read past Offset+Length;
    // with Length 100, fPos 90 and Count 50, at most 10 bytes are read.
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(Count), fLength - fPos));
    size_t got;
    // A file is read where the window lies in one call, without a seek.
    if (auto* file = dynamic_cast<TFileStream*>(&fBase)) {
        got = file->ReadAt(fOffset + fPos, Buffer, n);
    } else {
        // Other bases are repositioned on every read, so their own position ends just past the
        // bytes returned.
        fBase.SetPosition(fOffset + fPos);
        got = fBase.Read(Buffer, n);
    }
    // Advances by got, which may be less than n when Base returns short.
    fPos += static_cast<int64_t>(got);
    return got;
}

int64_t TSubStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    // Like the memory streams, this allows positions past fLength, where Read returns 0.
    int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? fPos : fLength;
    int64_t p = base + Offset;
    if (p < 0) throw EStreamError("Invalid stream position");
    fPos = p;
    return p;
}

} // namespace vesk
