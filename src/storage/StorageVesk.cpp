/*
 * Reads the update archives of this format and hands their entries on as stored, still compressed
 * bytes. Open checks the fixed header, reads the target name that version 2.0 and later carry, and
 * for version 3.0 loads a compressed table of entries into FileList. ExtractAll then walks either
 * that table or, for older versions, the records one after another, and gives each entry to the
 * callback as a window onto the archive file. A rejected archive is closed and reports its count
 * as zero, so a later ExtractAll does nothing.
 */
#include "storage/StorageVesk.h"

#include "platform/Paths.h"
#include "platform/RawIO.h"
#include "platform/ZlibUtil.h"

#include <cerrno>
#include <cstring>

namespace vesk {

namespace {
// Bucket count of the hash list that holds the version 3.0 table, one leaf per entry name.
constexpr uint16_t kVeskBuckets = 521;
// 24 magic bytes, 1 target type byte, 4 count bytes and 2 version bytes make 31, the offsets Open
// reads at 24, 25 and 29.
constexpr int64_t kHeaderFixed = 31; // magic, target type, file count, version
// The longest table entry: name length, 255 name bytes, flags, three sizes.
constexpr int64_t kMaxTableEntry = 1 + 255 + 1 + 12;

// Any other version stops Open with seInvalidVersion before the target type is checked.
bool KnownVersion(uint16_t v) {
    return v == kVeskVersion10 || v == kVeskVersion20 || v == kVeskVersion21 || v == kVeskVersion30;
}
} // namespace

TStorageVesk::TStorageVesk(TMemoryManager* AMemory) : TStorage(AMemory) {
    InitStorage();
}

TStorageVesk::~TStorageVesk() {
    DoneStorage();
}

void TStorageVesk::InitStorage() {
    FileList = std::make_unique<THashList>(kVeskBuckets, fMemory);
    TMemoryManager* mem = fMemory;
    // Each leaf's Data is a TVeskEntry taken from fMemory in LoadTable; this hook gives it back to
    // the same manager and clears the pointer so it is not freed twice.
    FileList->OnDelete = [mem](PLeaf Leaf) {
        if (Leaf->Data) mem->Deallocate(Leaf->Data, 0);
        Leaf->Data = nullptr;
    };
}

void TStorageVesk::DoneStorage() {
    Close();
    FileList.reset();
}

void TStorageVesk::Close() {
    FileData.reset();
    if (FileList) FileList->Clear();
}

bool TStorageVesk::Open(const std::string& FileName) {
    Close();
    // The header fields are reset before anything is read, so a failed open never leaves the
    // previous archive's count, version or target name behind.
    fFileCount = 0;
    fVersion = 0;
    fTargetFile.clear();
    if (!OpenArchiveFile(FileName, FileData)) return false;
    fFileName = FileName;

    const int64_t fileSize = FileData->Size();
    fArchiveSize = fileSize;
    uint8_t head[kHeaderFixed];
    if (FileData->Read(head, sizeof head) != sizeof head ||
        std::memcmp(head, kVeskMagic.data(), kVeskMagic.size()) != 0) {
        return Fail(seInvalidFile);
    }
    // The target type byte follows the magic; only a folder target or a GRF target is accepted.
    const uint8_t targetType = head[24];
    uint32_t count;
    uint16_t version;
    std::memcpy(&count, head + 25, 4);
    std::memcpy(&version, head + 29, 2);
    if (!KnownVersion(version)) {
        return Fail(seInvalidVersion);
    }
    if (targetType != dtFile && targetType != dtGRF) {
        return Fail(seInvalidFile);
    }
    fTargetType = static_cast<TVeskDataType>(targetType);
    fFileCount = count;
    fVersion = version;
    fTargetFile.clear();
    fTargetGRFLen = 0;
    fTableOffset = fTableSize = 0;

    int64_t pos = kHeaderFixed;
    if (fVersion >= kVeskVersion20) {
        // The length is a single byte, so a target name is at most 255 bytes; a name running past
        // the end of the file rejects the archive.
        if (FileData->Read(&fTargetGRFLen, 1) != 1 || pos + 1 + fTargetGRFLen > fileSize) {
            return Fail(seInvalidFile);
        }
        fTargetFile = FileData->ReadString(fTargetGRFLen);
        pos += 1 + fTargetGRFLen;
    }
    // Older versions keep their records right after this point; ExtractAll seeks back here.
    fFirstRecord = pos;

    if (fVersion == kVeskVersion30) {
        uint8_t t[8];
        if (FileData->Read(t, 8) != 8) {
            return Fail(seInvalidFile);
        }
        std::memcpy(&fTableSize, t, 4);
        std::memcpy(&fTableOffset, t + 4, 4);
        // A table reaching past the end of the file is reported as corrupt data rather than as an
        // invalid file.
        if (int64_t(fTableOffset) + fTableSize > fileSize) {
            return Fail(seDataCorrupt);
        }
        bool loaded;
        // An exception from inflating the table still closes the archive and records seDataCorrupt
        // before it is passed on to the caller.
        try {
            loaded = LoadTable();
        } catch (...) {
            Fail(seDataCorrupt);
            throw;
        }
        if (!loaded) return Fail(seDataCorrupt);
    }
    return true;
}

bool TStorageVesk::Fail(TStorageError Error) {
    // Nothing of a rejected archive stays open or listed.
    Close();
    fFileCount = 0;
    fLastError = Error;
    return false;
}

bool TStorageVesk::LoadTable() {
    FileList->Clear();
    if (fTableSize == 0) return true;
    FileData->SetPosition(fTableOffset);
    TMemoryStream table;
    // Each entry takes at most kMaxTableEntry bytes, so a table that inflates
    // to more than that per entry is not a table of this archive.
    InflateStream(*FileData, fTableSize, table, int64_t(fFileCount) * kMaxTableEntry);
    const uint8_t* p = table.Memory();
    const uint8_t* end = p + table.Size();
    for (uint32_t i = 0; i < fFileCount; ++i) {
        // Each entry needs its length byte, the name and a flags byte: a name of 5 bytes needs at
        // least 7 bytes left.
        if (p >= end || end - p < 2 + *p) return false;
        const uint8_t len = *p++;
        const char* name = reinterpret_cast<const char*>(p);
        p += len;
        const uint8_t flags = *p++;
        auto* e = static_cast<PVeskEntry>(fMemory->Allocate(sizeof(TVeskEntry)));
        e->Flags = flags;
        // Only added entries carry offset, stored size and real size; other flags leave these
        // fields unset in the allocated record.
        if (flags == ftAdd) {
            if (end - p < 12) {
                fMemory->Deallocate(e, 0);
                return false;
            }
            std::memcpy(&e->Offset, p, 4);
            std::memcpy(&e->StoredSize, p + 4, 4);
            std::memcpy(&e->RealSize, p + 8, 4);
            p += 12;
        }
        // Names end at their first NUL, as every consumer reads them.
        PLeaf leaf = FileList->Add(name, strnlen(name, len));
        leaf->Data = e;
    }
    return true;
}

void TStorageVesk::ReadStored(int64_t Pos, uint32_t Count, TMemoryStream& Out) {
    // A window outside the archive raises the same read error as a short read.
    if (Pos < 0 || Pos + int64_t(Count) > fArchiveSize) throw EReadError("Stream read error");
    // Resizing without emptying first: the buffer of the previous entry is
    // reused and only a larger entry costs new memory.
    Out.SetSize(Count);
    size_t done = 0;
    while (done < Count) {
        // One positioned read per entry: no seek, no size query.
        const int64_t n =
            ReadAtFd(FileData->Handle(), Out.Memory() + done, Count - done, uint64_t(Pos) + done);
        // A read interrupted by a signal is retried; a zero or failed read means the file ended
        // early.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw EReadError("Stream read error");
        done += size_t(n);
    }
    Out.SetPosition(0);
}

bool TStorageVesk::ExtractToStreamRaw(PLeaf Leaf, std::string& Filename, TVeskFileFlag& Mode,
                                      uint32_t& RealSize, TMemoryStream& OutStream) {
    if (!Leaf || !Leaf->Data || !FileData) {
        fLastError = seInternalError;
        return false;
    }
    const auto* e = static_cast<const TVeskEntry*>(Leaf->Data);
    Filename = Leaf->Name;
    Mode = static_cast<TVeskFileFlag>(e->Flags);
    // Entries that are not added give an empty stream, and RealSize is left as the caller passed
    // it.
    if (e->Flags != ftAdd) {
        OutStream.SetSize(0);
        return true;
    }
    RealSize = e->RealSize;
    ReadStored(e->Offset, e->StoredSize, OutStream);
    return true;
}

void TStorageVesk::ReadOldRecord(std::string& Filename, uint32_t& RealSize, TVeskFileFlag& Mode,
                                 int64_t& DataPos, uint32_t& Stored) {
    Mode = ftAdd;
    // Only version 2.1 stores a flag byte per record; the others are always additions.
    if (fVersion == kVeskVersion21) Mode = static_cast<TVeskFileFlag>(FileData->ReadLE<uint8_t>());
    Stored = 0;
    RealSize = 0;
    if (Mode != ftDelete) {
        Stored = FileData->ReadLE<uint32_t>();
        RealSize = FileData->ReadLE<uint32_t>();
    }
    const uint8_t len = FileData->ReadLE<uint8_t>();
    Filename = FileData->ReadString(len);
    Filename.resize(strnlen(Filename.c_str(), Filename.size()));
    // Whatever carries sizes carries its stored bytes after the name.
    DataPos = FileData->Position();
    if (Mode == ftDelete) return;
    // Skipping the stored bytes leaves the stream at the next record, which is what the following
    // ReadOldRecord call expects.
    if (DataPos + int64_t(Stored) > fArchiveSize) throw EReadError("Stream read error");
    FileData->SetPosition(DataPos + Stored);
}

bool TStorageVesk::ExtractToStreamRawOld(std::string& Filename, TMemoryStream& OutStream,
                                         uint32_t& RealSize, TVeskFileFlag& Mode) {
    if (!FileData) {
        fLastError = seInternalError;
        return false;
    }
    int64_t pos = 0;
    uint32_t stored = 0;
    ReadOldRecord(Filename, RealSize, Mode, pos, stored);
    if (Mode != ftDelete) {
        // The position after the record is restored, so a later call reads the next record.
        const int64_t next = FileData->Position();
        ReadStored(pos, stored, OutStream);
        FileData->SetPosition(next);
    } else {
        OutStream.SetSize(0);
    }
    return true;
}

void TStorageVesk::ExtractAll(const TExtractCallBack& CallBack) {
    if (!FileData) return;
    // Added entries are handed over as windows onto the archive file rather
    // than copies in memory: a GRF target copies them file to file inside the
    // system, a folder target inflates them straight from the file, and a
    // large entry never sits in memory.
    TMemoryStream nothing;
    auto hand = [&](const std::string& Name, uint32_t RealSize, TVeskFileFlag Mode, int64_t Pos,
                    uint32_t Stored) {
        // Entries that carry no data are handed on with an empty stream.
        if (Mode != ftAdd) {
            nothing.SetSize(0);
            return CallBack(Name.c_str(), RealSize, Mode, true, nothing);
        }
        if (Pos < 0 || Pos + int64_t(Stored) > fArchiveSize) throw EReadError("Stream read error");
        TSubStream window(*FileData, Pos, Stored);
        return CallBack(Name.c_str(), RealSize, Mode, true, window);
    };
    std::string name;
    if (fVersion == kVeskVersion30) {
        // Entries are handed on in the hash list's enumeration order; a false from the callback
        // ends the walk.
        for (auto en = FileList->GetEnumerator(); en.MoveNext();) {
            const PLeaf leaf = en.Current();
            if (!leaf->Data) continue;
            const auto* e = static_cast<const TVeskEntry*>(leaf->Data);
            name = leaf->Name;
            const auto mode = static_cast<TVeskFileFlag>(e->Flags);
            // Non-added entries report a size of zero, since their table records hold no sizes.
            if (!hand(name, mode == ftAdd ? e->RealSize : 0, mode, e->Offset, e->StoredSize))
                return;
        }
        return;
    }
    FileData->SetPosition(fFirstRecord);
    for (uint32_t i = 0; i < fFileCount; ++i) {
        TVeskFileFlag mode = ftAdd;
        uint32_t realSize = 0, stored = 0;
        int64_t pos = 0;
        ReadOldRecord(name, realSize, mode, pos, stored);
        // The next record's position is taken before the callback, which may move the stream while
        // reading the window.
        const int64_t next = FileData->Position();
        if (!hand(name, realSize, mode, pos, stored)) return;
        FileData->SetPosition(next); // the target may have read through the window
    }
}

bool TStorageVesk::CheckHeader(TStream& Data, int64_t Size) {
    // At least the 24 magic bytes and the target type byte must be present, though only the magic
    // is compared.
    if (Size < 25) return false;
    Data.SetPosition(0);
    char magic[24];
    if (Data.Read(magic, sizeof magic) != sizeof magic) return false;
    return std::memcmp(magic, kVeskMagic.data(), sizeof magic) == 0;
}

} // namespace vesk
