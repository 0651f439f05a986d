#pragma once
// The abstract container of game files: GRF archives, patch archives, RGZ
// archives and the game folder. Operations report success as a bool and the
// reason of a failure in LastError(); stream errors a storage does not catch
// travel to the caller, and so do decompression errors (ExtractToString of a
// damaged GRF entry raises EDecompressionError). An operation a kind of
// storage does not have returns false and leaves LastError as it was.
//
// Names come in three forms: a raw name (const char*, borrowed for the
// call), a name string (std::string) and an entry handle (PLeaf). The base
// class turns name strings into raw names and calls the raw form, so a
// subclass overrides the raw forms and adds `using TStorage::<name>;` to keep
// the other overloads visible.
//
// Construction: derived constructors call their own InitStorage() last and
// derived destructors call DoneStorage() first (C++ does not dispatch virtual
// calls from the base's constructor or destructor).
#include "platform/Streams.h"
#include "storage/HashList.h"
#include "storage/MemoryManager.h"
#include "storage/StorageConst.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

// The archive file of the archive storages: a read-write file stream that
// also writes integers of 1 to 4 bytes.
class TStorageFileStream : public TFileStream {
public:
    using TFileStream::TFileStream;
    // Writes the Count (1..4) low-order bytes of Buffer, least significant
    // first; returns the number of bytes written.
    size_t WriteInt(uint32_t Buffer, int Count);
};

// A file is in use when it cannot be opened for reading and writing (locked
// by another process, read-only, access denied). A file without any write
// permission bit counts as read-only. A missing file is not in use.
bool IsFileInUse(const std::string& Path);

class TStorage {
public:
    // AMemory null: the storage makes a TPoolMemoryManager and frees it
    // on destruction; otherwise it borrows AMemory.
    explicit TStorage(TMemoryManager* AMemory = nullptr);
    virtual ~TStorage();
    TStorage(const TStorage&) = delete;
    TStorage& operator=(const TStorage&) = delete;

    virtual bool Open(const std::string& FileName);
    virtual void Close();
    virtual bool Save();

    virtual bool Add(const char* Name, TStream& Data);
    virtual bool Add(const std::string& Name, TStream& Data);
    // Adds the content of a file on disk.
    virtual bool Add(const std::string& Name, const std::string& Location);
    virtual bool AddRaw(const std::string& Name, TStream& Data, uint32_t Size);
    virtual bool AddRaw(const char* Name, TStream& Data, uint32_t Size);
    virtual bool Rename(const std::string& OldName, const std::string& NewName);
    virtual bool Rename(const char* OldName, const char* NewName);
    virtual bool Delete(PLeaf Leaf);
    virtual bool Delete(const std::string& Name);
    virtual bool Delete(const char* Name);
    virtual bool ExtractToStream(PLeaf Leaf, TStream& Data);
    virtual bool ExtractToStreamRaw(PLeaf Leaf, TStream& Data);
    virtual bool ExtractToStream(const std::string& Name, TStream& Data);
    virtual bool ExtractToStream(const char* Name, TStream& Data);
    virtual bool ExtractToString(PLeaf Leaf, std::string& Output);
    virtual bool ExtractToString(const std::string& Name, std::string& Output);
    virtual bool ExtractToString(const char* Name, std::string& Output);
    virtual bool ExtractToFile(PLeaf Leaf, const std::string& Location);
    virtual bool ExtractToFile(const std::string& Name, const std::string& Location);
    virtual bool ExtractToFile(const char* Name, const std::string& Location);
    virtual void ExtractAll(const TExtractCallBack& CallBack) = 0;
    // Whether Data (Size bytes long) holds this kind of archive, judged from
    // its first bytes; moves only the stream's position.
    virtual bool CheckHeader(TStream& Data, int64_t Size);

    TStorageError LastError() const { return fLastError; }
    const std::string& FileName() const { return fFileName; }
    uint32_t FileCount() const { return fFileCount; }
    const std::string& TargetFile() const { return fTargetFile; }
    TVeskDataType TargetType() const { return fTargetType; }
    TMemoryManager* Memory() const { return fMemory; }

protected:
    virtual void InitStorage() {}
    virtual void DoneStorage() {}

    // The start that every archive kind shares when it opens its file: the
    // file must exist and not be held by another process; it is then opened
    // for reading and writing and locked until File is closed. False with
    // LastError seFileNotFound or seFileInUse (File left empty); a file that
    // cannot be opened raises EFOpenError.
    bool OpenArchiveFile(const std::string& FileName, std::unique_ptr<TStorageFileStream>& File);

    bool fOwnMemManager = false;
    TStorageError fLastError = seSuccess;
    uint32_t fFileCount = 0;
    std::string fTargetFile;
    TVeskDataType fTargetType = dtFile;
    std::string fFileName; // UTF-8 path
    TMemoryManager* fMemory = nullptr;
};

} // namespace vesk
