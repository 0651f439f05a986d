#pragma once
// GRF archives: a 46-byte header, the entries' zlib streams and a file table
// (the old uncompressed layout of versions 0x100-0x103, the compressed layout
// of 0x200, or that of 0x300, which has 64-bit offsets).
//
// Changes are copy on write: until Save has made the new table durable and
// switched the header over to it, no byte that the table on the disk
// references is written, so an archive interrupted at any moment opens with
// every entry as it was before or as it is after. New data goes into the
// space that the table on the disk leaves unused (best fit among the gaps
// left by earlier saves, else the end of the file); what the new table no
// longer references is free again after the save.
#include "platform/LargeBlock.h"
#include "storage/FreeSpace.h"
#include "storage/Storage.h"

#include "platform/RawIO.h"
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {

struct TGRFEntry {
    uint32_t CompressedSize; // length of the stored zlib stream
    uint32_t AlignedSize;    // space reserved at Offset
    uint32_t RealSize;       // inflated length
    uint8_t Flags;           // 0x01 file, 0x02 mixed cipher, 0x04 header cipher
    uint64_t Offset;         // absolute file position (stored value + 46)
    bool Deleted;            // marked deleted since the archive was opened
    bool Written;            // written since the last save: no table on the disk has it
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

    // Why the last Open failed, in words, where LastError alone says too
    // little (a table claiming more than its file can hold); else empty.
    const std::string& ErrorDetail() const { return fErrorDetail; }

    // Header values as last read or written (version 0x300 has no seeds).
    uint32_t Version() const { return fVersion; }
    uint32_t Seeds() const { return fSeeds; }
    // Where the table the header points at lies, relative to the header's end.
    uint64_t TableOffset() const { return fTableOffset; }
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

    // Bytes of the file that the saved table references: the header, the
    // table and the space of its entries. The rest of ArchiveSize is dead
    // space that later writes reuse and that Repack removes.
    uint64_t LiveBytes() const;
    // Writes a copy of the archive without dead space to OutFile, atomically
    // (a new file beside it, made durable, then renamed over it), keeping the
    // table's order, names, flags and stored bytes. Version 0 keeps the
    // version; 0x200 or 0x300 converts to that layout. When OutFile is this
    // archive, the storage goes on with the new file, still locked. False
    // with seFileChanged (unsaved changes), seInvalidVersion, seDataCorrupt
    // (an entry lies outside the file) or seInternalError (not open); write
    // errors are raised, and then nothing is replaced.
    bool Repack(const std::string& OutFile, uint32_t Version = 0);

protected:
    void InitStorage() override;
    void DoneStorage() override;

private:
    bool CreateNew(const std::string& FileName);
    bool ReadArchive();
    bool LoadTable();
    bool LoadOldTable();
    bool LoadNewTable();
    void ForgetTable();
    std::vector<PLeaf> LiveLeaves() const;
    void BuildNewTable(std::string& Table, const std::vector<PLeaf>& Leaves, uint32_t AVersion);
    void BuildOldTable(std::string& Table, const std::vector<PLeaf>& Leaves, uint32_t AVersion);
    void WriteTable(const std::string& Table);
    TGRFEntry* NewEntry();
    bool CheckExtract(PLeaf Leaf);
    bool ReadStored(const TGRFEntry& E, std::string& Out);
    void NoteWritten(uint64_t At, uint64_t Count);
    // Writes the stage now, or with Background hands it to the writer
    // thread and goes on with an empty one.
    void FlushStage(bool Background = false);
    std::vector<TFreeSpace::TExtent> UsedExtents(bool Deleted) const;
    // The free space of the file, built on the first write since the open.
    TFreeSpace& Space();
    void RebuildSpace();
    // Raises when the bytes [At, At + Len) cannot be addressed by the
    // archive's version.
    void CheckReach(uint64_t At, uint64_t Len) const;

    std::unique_ptr<TStorageFileStream> FileData;
    bool fTableLoaded = false;
    bool fModified = false;
    uint8_t fAlignPadding[8] = {};
    uint32_t CompressedTableSize = 0, RealTableSize = 0;
    std::unique_ptr<THashList> fFiles;
    uint64_t fTableOffset = 0;
    uint64_t RealTableOffset = 0; // = fTableOffset + 46
    uint32_t fSeeds = 0;
    uint32_t fVersion = 0;
    bool fKeyAscending = false;
    std::string fErrorDetail;

    // The byte range of the table that the header on disk points at (empty
    // when the header records no entries).
    uint64_t fLiveStart = 0, fLiveEnd = 0;
    // The table as read, inflated: the names of the entries loaded from it
    // stay there, and their nodes and records lie in one array, so that an
    // open touches little fresh memory and makes no allocation per entry.
    TLargeBlock fTableData;
    TLargeBlock fNodeData;
    // Unused space; null until the archive is first written to, so that an
    // archive opened for reading never pays for it.
    std::unique_ptr<TFreeSpace> fSpace;
    // Small entries waiting to be written together, for the file from
    // fStageAt on.
    static constexpr size_t kStageSize = 1u << 20, kStageEntry = 256u << 10;
    TLargeBlock fStage;
    uint64_t fStageAt = 0;
    size_t fStageLen = 0;
    // Reads of patch entries into the stage wait while the source is read
    // straight on (entry after entry of one file) and are done in one call
    // before the stage is written: a patch of many small entries costs a
    // few reads, not one per entry. The source is read through a descriptor
    // of its own, so it may be closed before the reads are done.
    void QueueRead(const TFileStream& Source, uint64_t From, uint8_t* To, size_t Len);
    void ReadQueued();
    void DropQueuedReads();
    int fReadFd = -1;
    uint64_t fReadSource = 0; // the serial of the stream fReadFd reads
    uint64_t fReadFrom = 0, fReadEnd = 0;
    std::vector<TIoPart> fReadParts;
    std::unique_ptr<uint8_t[]> fReadGap; // takes the bytes between entries read together
    // A full stage is written by a thread of its own while the next one
    // fills, so reading a patch's entries and writing the archive overlap.
    // One write is in flight at most; the next flush, direct write or save
    // waits for it and raises its failure.
    void WriterLoop();
    void WaitStage();
    void StopStageWriter() noexcept;
    TLargeBlock fStageOut; // the stage being written
    uint64_t fOutAt = 0;
    size_t fOutLen = 0;      // a write handed over and not yet waited for
    int64_t fOutBefore = 0;  // the file's size before it
    bool fOutQueued = false; // handed over, not yet taken by the thread
    bool fOutBusy = false;   // handed over, not yet written
    bool fOutFailed = false; // its write failed: the next wait writes it
    bool fWriterStop = false;
    std::exception_ptr fOutError;
    std::mutex fWriterLock;
    std::condition_variable fWriterWake;
    std::thread fWriter;
    // New entry data written since it was last sent on to the disk.
    uint64_t fKickStart = 0, fKickEnd = 0;
};

} // namespace vesk
