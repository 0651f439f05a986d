#pragma once
// Patch archives: a header naming the target (a GRF archive or the game
// folder) and a list of entries, each a zlib-stored file to add or a name to
// delete. Versions 0x10, 0x20 and 0x21 store the entries one after the
// other; version 0x30 keeps them in a compressed table.
#include "storage/Storage.h"

#include <memory>
#include <string_view>

namespace vesk {

// The 24-byte magic that opens every patch archive.
inline constexpr std::string_view kVeskMagic = "ASSF (C) 2007 Qubrel DEV";

// The versions this reader understands.
inline constexpr uint16_t kVeskVersion10 = 0x10, kVeskVersion20 = 0x20, kVeskVersion21 = 0x21,
                          kVeskVersion30 = 0x30;

// Entry record of a version 0x30 table, held in the node's Data.
struct TVeskEntry {
    uint32_t StoredSize;
    uint32_t RealSize;
    uint32_t Offset;
    uint8_t Flags;
};
using PVeskEntry = TVeskEntry*;

class TStorageVesk : public TStorage {
public:
    explicit TStorageVesk(TMemoryManager* AMemory = nullptr);
    ~TStorageVesk() override;

    using TStorage::ExtractToStreamRaw;

    bool Open(const std::string& FileName) override;
    void Close() override;
    void ExtractAll(const TExtractCallBack& CallBack) override;
    bool CheckHeader(TStream& Data, int64_t Size) override;

    // Version 0x30: the stored bytes of one table entry. Filename gets the
    // entry's name, Mode its flags; for an addition RealSize and OutStream
    // (positioned at 0) are filled. A null Leaf fails with seInternalError.
    bool ExtractToStreamRaw(PLeaf Leaf, std::string& Filename, TVeskFileFlag& Mode,
                            uint32_t& RealSize, TMemoryStream& OutStream);
    // Sequential layout: reads the record at the archive's current position.
    bool ExtractToStreamRawOld(std::string& Filename, TMemoryStream& OutStream, uint32_t& RealSize,
                               TVeskFileFlag& Mode);

    uint16_t Version() const { return fVersion; }
    const THashList* Files() const { return FileList.get(); }

protected:
    void InitStorage() override;
    void DoneStorage() override;

private:
    bool Fail(TStorageError Error);
    // False when the table holds fewer entries than the header counts.
    bool LoadTable();
    // Copies Count stored bytes from position Pos of the archive into Out,
    // refusing counts that run past the end of the file before allocating.
    void ReadStored(int64_t Pos, uint32_t Count, TMemoryStream& Out);
    // Reads the sequential record at the current position up to its stored
    // bytes, which it skips: DataPos and Stored tell where they are.
    void ReadOldRecord(std::string& Filename, uint32_t& RealSize, TVeskFileFlag& Mode,
                       int64_t& DataPos, uint32_t& Stored);

    std::unique_ptr<TStorageFileStream> FileData;
    uint16_t fVersion = 0;
    uint8_t fTargetGRFLen = 0;
    uint32_t fTableOffset = 0;
    uint32_t fTableSize = 0;
    std::unique_ptr<THashList> FileList;
    int64_t fFirstRecord = 0; // position of the first sequential record
    int64_t fArchiveSize = 0; // length of the archive file when opened
};

} // namespace vesk
