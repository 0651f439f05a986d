/*
 * Holds the base storage's shared helpers and its defaults. The helpers are an integer writer for
 * archive files, an in-use test and the common opening of an archive file. The constructor and
 * destructor manage the memory manager's ownership. Every name-string overload turns its name into
 * a raw name and calls the raw form. The raw and handle forms a subclass does not override fail
 * with false and leave LastError as it was.
 */
#include "storage/Storage.h"

#include "platform/Paths.h"

#include <sys/stat.h>

namespace vesk {

// Count is clamped to 1..4 and bytes go low first: Buffer 0x11223344 with Count 2 writes 0x44 then
// 0x33.
size_t TStorageFileStream::WriteInt(uint32_t Buffer, int Count) {
    if (Count < 1) return 0;
    if (Count > 4) Count = 4;
    unsigned char b[4] = {
        static_cast<unsigned char>(Buffer), static_cast<unsigned char>(Buffer >> 8),
        static_cast<unsigned char>(Buffer >> 16), static_cast<unsigned char>(Buffer >> 24)};
    return Write(b, static_cast<size_t>(Count));
}

bool IsFileInUse(const std::string& Path) {
    if (FileInUse(Path)) return true;
    // A file nobody may write is read-only even for root, who could open it
    // for writing anyway.
    struct stat st {};
    // A file stat cannot find gives false here, so a missing file is not in use.
    return ::stat(Path.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// fOwnMemManager records whether this storage made the manager, so the destructor deletes only its
// own and never a borrowed one.
TStorage::TStorage(TMemoryManager* AMemory) : fMemory(AMemory) {
    if (!fMemory) {
        fMemory = new TPoolMemoryManager;
        fOwnMemManager = true;
    }
}

TStorage::~TStorage() {
    if (fOwnMemManager) delete fMemory;
}

// The checks run in order: existence, then use by others, then open and lock. A failed lock resets
// File, so the caller never holds an unlocked stream.
bool TStorage::OpenArchiveFile(const std::string& FileName,
                               std::unique_ptr<TStorageFileStream>& File) {
    File.reset();
    if (!FileExists(FileName)) {
        fLastError = seFileNotFound;
        return false;
    }
    if (IsFileInUse(FileName)) {
        fLastError = seFileInUse;
        return false;
    }
    File = std::make_unique<TStorageFileStream>(FileName, fmOpenReadWrite);
    // Others may still read the archive, but no other patcher may write it.
    if (!File->TryLock(true)) {
        File.reset();
        fLastError = seFileInUse;
        return false;
    }
    return true;
}

// Open, Close and Save succeed without doing anything for a storage that has no file.
bool TStorage::Open(const std::string&) {
    return true;
}
void TStorage::Close() {}
bool TStorage::Save() {
    return true;
}

bool TStorage::Add(const char*, TStream&) {
    return false;
}
bool TStorage::Add(const std::string& Name, TStream& Data) {
    return Add(Name.c_str(), Data);
}

// Existence and use are checked before opening. The local stream is closed when this call returns.
bool TStorage::Add(const std::string& Name, const std::string& Location) {
    if (!FileExists(Location)) {
        fLastError = seFileNotFound;
        return false;
    }
    if (IsFileInUse(Location)) {
        fLastError = seFileInUse;
        return false;
    }
    TFileStream f(Location, fmOpenRead);
    return Add(Name, static_cast<TStream&>(f));
}

bool TStorage::AddRaw(const std::string& Name, TStream& Data, uint32_t Size) {
    return AddRaw(Name.c_str(), Data, Size);
}
bool TStorage::AddRaw(const char*, TStream&, uint32_t) {
    return false;
}

bool TStorage::Rename(const std::string& OldName, const std::string& NewName) {
    return Rename(OldName.c_str(), NewName.c_str());
}
bool TStorage::Rename(const char*, const char*) {
    return false;
}

bool TStorage::Delete(PLeaf) {
    return false;
}
bool TStorage::Delete(const std::string& Name) {
    return Delete(Name.c_str());
}
bool TStorage::Delete(const char*) {
    return false;
}

bool TStorage::ExtractToStream(PLeaf, TStream&) {
    return false;
}
bool TStorage::ExtractToStreamRaw(PLeaf, TStream&) {
    return false;
}
bool TStorage::ExtractToStream(const std::string& Name, TStream& Data) {
    return ExtractToStream(Name.c_str(), Data);
}
bool TStorage::ExtractToStream(const char*, TStream&) {
    return false;
}

bool TStorage::ExtractToString(PLeaf, std::string&) {
    return false;
}
bool TStorage::ExtractToString(const std::string& Name, std::string& Output) {
    return ExtractToString(Name.c_str(), Output);
}
bool TStorage::ExtractToString(const char*, std::string&) {
    return false;
}

bool TStorage::ExtractToFile(PLeaf, const std::string&) {
    return false;
}
bool TStorage::ExtractToFile(const std::string& Name, const std::string& Location) {
    return ExtractToFile(Name.c_str(), Location);
}
bool TStorage::ExtractToFile(const char*, const std::string&) {
    return false;
}

// The base class recognizes no archive kind.
bool TStorage::CheckHeader(TStream&, int64_t) {
    return false;
}

} // namespace vesk
