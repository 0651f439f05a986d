#pragma once
// Downloads kept across runs. A patch that was not wholly downloaded when a
// run ended (killed, closed, failed) stays in the game folder's hidden
// ".vesk-downloads" folder, its bytes in KEY.part and what identifies them in
// KEY.rec beside it: the patch's name, the address they came from, the file's
// size and its validator (HTTP ETag or Last-Modified, FTP MDTM time). The
// next run continues it only when the server still has that very file.
//
// The record is replaced atomically and made durable only after the part has
// been cut back to the bytes it describes and flushed, so that a record never
// vouches for bytes of another file; a part without a readable record is
// thrown away. The record also says in which boot it was written and how many
// of the part's bytes were flushed by then: a power cut can leave the part
// longer than what reached the disk (a tail of zeros or stale blocks), so a
// run in another boot continues only after the flushed bytes.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr const char* cDownloadFolder = ".vesk-downloads";
// Kept downloads older than this are stale: the server has long moved on.
inline constexpr std::chrono::hours cKeptDownloadMaxAge{24 * 14};

struct TPartialRecord {
    std::string Name;      // the patch, as the patch list names it
    std::string URL;       // where the bytes came from, as URLForDisplay shows it
    int64_t Size = 0;      // the whole file's size (0: unknown)
    std::string Validator; // empty when the server gave none
    std::string Boot;      // the boot the record was written in (empty: unknown)
    int64_t Durable = 0;   // the part's bytes known flushed when it was written
    bool operator==(const TPartialRecord&) const = default;
    // The same bytes of the same file, whenever and however far flushed.
    bool SameFile(const TPartialRecord& O) const {
        return Name == O.Name && URL == O.URL && Size == O.Size && Validator == O.Validator;
    }
};

// This boot's identity (empty when it cannot be read). Tests may name one in
// VESK_TEST_BOOT_ID to stand for a run after a power cut.
std::string CurrentBootId();

// How many of a kept part's PartSize bytes can be continued, given its
// record and this boot: in the boot the record was written in (a kill or a
// failure) every byte written is there as written; after a restart only the
// bytes known flushed are.
int64_t ResumableLength(const TPartialRecord& Record, int64_t PartSize, std::string_view Boot);

// The record as text: a header line, one key=value line each, and a last
// line with the CRC-32 of all before it. Empty when a value cannot be held
// (a control character in it).
std::string EncodePartialRecord(const TPartialRecord& Record);
// False for anything but a whole, unaltered record of this form.
bool DecodePartialRecord(std::string_view Text, TPartialRecord& Record);

class TDownloadStore {
public:
    explicit TDownloadStore(std::string GameDir);

    const std::string& Folder() const { return fFolder; }
    // The kept bytes and the record of a patch (named after a hash of Name).
    std::string PartPath(const std::string& Name) const;
    std::string RecordPath(const std::string& Name) const;

    // Makes the folder; false when it cannot be made.
    bool Prepare();
    // The record of Name, when one is there, reads whole and is Name's.
    bool Load(const std::string& Name, TPartialRecord& Record) const;
    // Replaces the record of Record.Name durably (a new file, flushed, renamed
    // over the old one, the folder flushed), stamped with this boot. False
    // when it could not be.
    bool Save(const TPartialRecord& Record);
    const std::string& Boot() const { return fBoot; }
    // Removes the record (first) and the kept bytes of Name.
    void Drop(const std::string& Name);
    void DropRecord(const std::string& Name);

    // Removes what no run will continue: kept downloads of patches not in
    // Pending, those older than MaxAge, parts without a valid record, records
    // without a part, leftovers of an interrupted Save and of an archive
    // inflated while it was applied.
    void Sweep(const std::set<std::string>& Pending,
               std::chrono::seconds MaxAge = cKeptDownloadMaxAge);

private:
    std::string fFolder;
    std::string fBoot;
};

} // namespace vesk
