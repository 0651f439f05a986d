#pragma once
// Builds configuration containers: entries after the 18-byte header, the
// index at the end, names in ascending order without regard to case.
#include "platform/Streams.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace vesk {

class TConfWriter {
public:
    // Adds an entry whose bytes are read from a disk file when the container
    // is written. Name is 8-bit text in the code page with "/" separators.
    // Raises EVeskError for an empty name or one longer than 255 bytes.
    void AddFile(const std::string& Name, const std::string& DiskPath);
    // Adds an entry held in memory.
    void AddData(const std::string& Name, const std::string& Data);
    // Adds every regular file under Dir (names relative to Dir, "/" between
    // folders, converted from UTF-8 to the code page). Files whose disk
    // identity equals Skip (the output itself) are left out. Raises
    // EVeskError for a name the code page cannot hold.
    void AddDirectory(const std::string& Dir, const std::string& Skip = "");

    size_t Count() const { return fItems.size(); }

    // Writes the container to Out from its current position (normally an
    // empty stream). Raises EVeskError on read/write failures or when an
    // entry or offset does not fit the format's 32-bit fields.
    void SaveToStream(TStream& Out);
    // Writes to a temporary file beside FileName and renames it into place,
    // so a reader never sees a half-written container.
    void SaveToFile(const std::string& FileName);

private:
    struct Item {
        std::string Name;
        std::string DiskPath; // empty: Data holds the bytes
        std::string Data;
    };
    void Add(Item It);
    std::vector<Item> fItems;
    std::unordered_set<std::string> fNames;
};

} // namespace vesk
