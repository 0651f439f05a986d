#pragma once
// Writers for operators: patch archives and the listing of a folder they are
// made from. Entries are compressed one at a time, straight from their files
// into the archive, so no archive is ever held in memory.
#include "platform/Streams.h"
#include "storage/StorageConst.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vesk {

// One file under a folder: its name inside an archive (8-bit code page,
// backslashes between folders) and its path on disk.
struct TTreeFile {
    std::string Name;
    std::string Path;
    // Patch archives only, instead of Path: writes the entry's stored bytes
    // (one zlib stream of its content, as taken from another archive) to Out
    // and returns the content's length.
    std::function<uint32_t(TStream& Out)> WriteStored;
};

// Every regular file under Dir (links to files included, linked folders not
// entered), sorted by name. Raises EVeskError when Dir is not a folder.
std::vector<TTreeFile> CollectTreeFiles(const std::string& Dir);

struct TVeskWriteOptions {
    uint16_t Version = 0x30; // 0x10, 0x20, 0x21 or 0x30
    TVeskDataType TargetType = dtGRF;
    std::string TargetGRF; // 8-bit; empty: the default GRF archive
    int Level = -1;        // zlib level; -1 is zlib's default
};

// Writes a patch archive: Deletions (8-bit names) first, then Files in the
// given order. Raises EVeskError for what the version cannot hold (a
// deletion before 0x21, a target name in 0x10, a name over 255 bytes, sizes
// or offsets past 32 bits); the partial output is removed then.
void WriteVeskArchive(const std::string& Path, const TVeskWriteOptions& Options,
                      const std::vector<TTreeFile>& Files,
                      const std::vector<std::string>& Deletions);

// Writes an RGZ archive of Files: a folder record for each folder, a file
// record for each file, then the end record, wrapped in the gzip container.
// The records are staged in Path + ".records" and removed afterwards.
void WriteRGZArchive(const std::string& Path, const std::vector<TTreeFile>& Files);

} // namespace vesk
