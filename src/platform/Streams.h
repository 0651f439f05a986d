#pragma once
// Byte streams: an abstract TStream with 64-bit positions, a file stream over
// a POSIX descriptor and a growable memory stream.
#include "platform/Errors.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vesk {

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Reads up to Count bytes; returns how many were read (0 at the end).
    virtual size_t Read(void* Buffer, size_t Count) = 0;
    // Writes up to Count bytes; returns how many were written.
    virtual size_t Write(const void* Buffer, size_t Count) = 0;
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
    virtual int64_t Size();
    // Changes the length; the position is kept unless it lies past the new end.
    virtual void SetSize(int64_t NewSize) = 0;

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }

    // Read or write exactly Count bytes, raising EReadError / EWriteError.
    void ReadBuffer(void* Buffer, size_t Count);
    void WriteBuffer(const void* Buffer, size_t Count);

    // Copies Count bytes from Source's position; Count 0 copies the whole of
    // Source from its beginning. Returns the bytes copied.
    int64_t CopyFrom(TStream& Source, int64_t Count);

    template <class T> T ReadLE() {
        T v{};
        ReadBuffer(&v, sizeof v); // x86-64 and every target here are little-endian
        return v;
    }
    template <class T> void WriteLE(T v) { WriteBuffer(&v, sizeof v); }

    std::string ReadString(size_t Count);
    void WriteString(const std::string& s) { WriteBuffer(s.data(), s.size()); }
};

enum TFileMode : uint8_t {
    fmOpenRead,      // existing file, read only
    fmOpenWrite,     // existing file, write only
    fmOpenReadWrite, // existing file, read and write
    fmCreate,        // create or truncate, read and write
    fmOpenOrCreate,  // read and write, created when missing, not truncated
};

// Whether flock locks on the file of Fd are kept apart from fcntl locks (false
// on NFS, whose flock is an fcntl lock in disguise).
bool FlockIsSeparate(int Fd);

class TFileStream : public TStream {
public:
    // Raises EFOpenError when the file cannot be opened.
    TFileStream(const std::string& FileName, TFileMode Mode);
    // A stream over a descriptor that someone else owns and closes; Name is
    // what error messages call it.
    TFileStream(int Fd, std::string Name);
    ~TFileStream() override;

    size_t Read(void* Buffer, size_t Count) override;
    size_t Write(const void* Buffer, size_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override;
    void SetSize(int64_t NewSize) override;

    // Advisory lock on the open file description (fcntl OFD lock) and a BSD
    // flock lock, so two processes never write one file, whichever of the
    // two locks the other takes. Returns false when another holds either.
    bool TryLock(bool Exclusive);
    void Unlock();
    // Forces the written data to the disk (fdatasync); raises EWriteError.
    void Flush();
    // Reads up to Count bytes at Pos without moving the position; returns
    // how many were read (0 at the end). Raises EReadError.
    size_t ReadAt(int64_t Pos, void* Buffer, size_t Count);

    int Handle() const { return fFd; }
    const std::string& FileName() const { return fFileName; }
    // A number no other stream of this process has had, unlike the address
    // or the descriptor, which a later stream may be given again.
    uint64_t Serial() const { return fSerial; }

private:
    int fFd = -1;
    std::string fFileName;
    bool fOwn = true;
    uint64_t fSerial;
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string_view Data);

    size_t Read(void* Buffer, size_t Count) override;
    size_t Write(const void* Buffer, size_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return static_cast<int64_t>(fData.size()); }
    void SetSize(int64_t NewSize) override;

    void Clear();
    uint8_t* Memory() { return fData.data(); }
    const uint8_t* Memory() const { return fData.data(); }
    std::string_view View() const {
        return {reinterpret_cast<const char*>(fData.data()), fData.size()};
    }
    std::string ToString() const { return std::string(View()); }
    void LoadFromFile(const std::string& FileName);
    void SaveToFile(const std::string& FileName);
    void Reserve(size_t n) { fData.reserve(n); }

private:
    std::vector<uint8_t> fData;
    size_t fPos = 0;
};

// A read-only stream over memory that someone else owns.
class TReadOnlyMemStream : public TStream {
public:
    TReadOnlyMemStream(const void* Data, size_t Size)
        : fData(static_cast<const uint8_t*>(Data)), fSize(Size) {}
    size_t Read(void* Buffer, size_t Count) override;
    size_t Write(const void*, size_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return static_cast<int64_t>(fSize); }
    void SetSize(int64_t) override { throw EWriteError("Stream is read-only"); }
    const uint8_t* Memory() const { return fData; }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fPos = 0;
};

// A window [Offset, Offset+Length) of another stream, read only. Used for
// the container appended to an executable.
class TSubStream : public TStream {
public:
    TSubStream(TStream& Base, int64_t Offset, int64_t Length)
        : fBase(Base), fOffset(Offset), fLength(Length) {}
    size_t Read(void* Buffer, size_t Count) override;
    size_t Write(const void*, size_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return fLength; }
    void SetSize(int64_t) override { throw EWriteError("Stream is read-only"); }
    TStream& Base() const { return fBase; }
    int64_t Offset() const { return fOffset; }

private:
    TStream& fBase;
    int64_t fOffset, fLength, fPos = 0;
};

} // namespace vesk
