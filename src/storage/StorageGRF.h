#pragma once
// GRF archives: a 46-byte header, the entries' zlib streams and a file table
// (the old uncompressed layout of versions 0x100-0x103 or the compressed
// layout of 0x200). Updated in place: new data goes into an entry's own
// space when it fits, otherwise after everything else, and Save writes the
// table anew.
//
// Save never writes over the table the header points at, and switches the
// header only once the new table is on the disk, so an interrupted save
// leaves an archive that opens with either the old or the new table.
#include "storage/Storage.h"

#include <memory>

namespace vesk {

struct TGRFEntry {
    uint32_t CompressedSize; // length of the stored zlib stream
    uint32_t AlignedSize;    // space reserved at Offset
    uint32_t RealSize;       // inflated length
    uint8_t Flags;           // 0x01 file, 0x02 mixed cipher, 0x04 header cipher
    uint64_t Offset;         // absolute file position (stored value + 46)
    bool Deleted;            // marked deleted since the archive was opened
};

constexpr uint32_t kGRFHeaderSize = 46;
constexpr uint16_t kGRFBuckets = 54251;
constexpr char kGRFMagic[] = "Master of Magic"; // 15 bytes, stored without the NUL

class TStorageGRF : public TStorage {
public:
    explicit TStorageGRF(TMemoryManager* AMemory = nullptr);
    ~TStorageGRF() override;

    using TStorage::Add;
    using TStorage::AddRaw;
    using TStorage::Delete;
    using TStorage::ExtractToFile;
    using TStorage::ExtractToStream;
    using TStorage::ExtractToString;
    using TStorage::Rename;

    // Opens (or creates, when missing) the archive and loads its table. The
    // file is locked for this process until Close.
    bool Open(const std::string& FileName) override;
    void Close() override;
    bool Save() override;

    bool Add(const char* Name, TStream& Data) override;
    bool AddRaw(const char* Name, TStream& Data, uint32_t Size) override;
    bool Rename(const char* OldName, const char* NewName) override;
    bool Delete(PLeaf Leaf) override;
    bool Delete(const char* Name) override;
    bool ExtractToStream(PLeaf Leaf, TStream& Data) override;
    bool ExtractToStreamRaw(PLeaf Leaf, TStream& Data) override;
    bool ExtractToStream(const char* Name, TStream& Data) override;
    bool ExtractToString(PLeaf Leaf, std::string& Output) override;
    bool ExtractToString(const char* Name, std::string& Output) override;
    bool ExtractToFile(PLeaf Leaf, const std::string& Location) override;
    bool ExtractToFile(const char* Name, const std::string& Location) override;
    void ExtractAll(const TExtractCallBack& CallBack) override;
    bool CheckHeader(TStream& Data, int64_t Size) override;

    // Header values as last read or written.
    uint32_t Version() const { return fVersion; }
    uint32_t Seeds() const { return fSeeds; }
    // Where the table the header points at lies, relative to the header's end.
    uint32_t TableOffset() const { return fTableOffset; }
    // True when the key area holds 0x00..0x0E, false when it is all zero.
    bool KeyAreaAscending() const { return fKeyAscending; }
    bool Modified() const { return fModified; }
    bool IsOpen() const { return FileData != nullptr; }
    int64_t ArchiveSize() const;
    const THashList& Files() const { return *fFiles; }
    // The live (not deleted) entry of that name, or null.
    PLeaf Find(const char* Name) const;
    static TGRFEntry* Entry(PLeaf Leaf) { return static_cast<TGRFEntry*>(Leaf->Data); }

    // Whether the extension of Name is one whose entries carry only the
    // header cipher in old-layout archives.
    static bool IsHeaderCryptExt(const char* Name);

protected:
    void InitStorage() override;
    void DoneStorage() override;

private:
    bool CreateNew(const std::string& FileName);
    bool LoadTable();
    bool LoadOldTable();
    bool LoadNewTable();
    void BuildNewTable(std::string& Table);
    void BuildOldTable(std::string& Table);
    void WriteTable(const std::string& Table);
    TGRFEntry* NewEntry();
    void NoteEntryEnd(const TGRFEntry& E);
    bool CheckExtract(PLeaf Leaf);
    bool ReadStored(const TGRFEntry& E, std::string& Out);
    void NoteWritten(uint64_t At, uint64_t Count);

    std::unique_ptr<TStorageFileStream> FileData;
    bool fTableLoaded = false;
    bool fModified = false;
    uint8_t fAlignPadding[8] = {};
    bool fTableAtEnd = false;
    uint32_t CompressedTableSize = 0, RealTableSize = 0;
    std::unique_ptr<THashList> fFiles;
    uint32_t fTableOffset = 0;
    uint64_t RealTableOffset = 0; // where the next table goes; = fTableOffset + 46 after a load
    uint32_t fSeeds = 0;
    uint32_t fVersion = 0;
    bool fKeyAscending = false;

    // The byte range of the table that the header on disk points at (empty
    // when the header records no entries): nothing may be written there.
    uint64_t fLiveStart = 0, fLiveEnd = 0;
    // End of the furthest entry known, bounded by the file size: tables go
    // here when they fit before the live table.
    uint64_t fDataEnd = kGRFHeaderSize;
    // New entry data written since it was last sent on to the disk.
    uint64_t fKickStart = 0, fKickEnd = 0;
};

} // namespace vesk
