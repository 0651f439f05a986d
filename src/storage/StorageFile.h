#pragma once
// The game folder as a storage: the target of archives whose entries are
// plain game files. Every name is checked against the folder first (see
// SafePath.h): a name that would leave it is refused and remembered, and the
// rest of the archive goes on.
#include "storage/SafePath.h"
#include "storage/Storage.h"

#include <memory>
#include <vector>

namespace vesk {

// A name a storage refused, with the reason.
struct TRefusedName {
    std::string Name; // as the archive gave it (8-bit)
    TGamePathRefusal Reason;
};

class TStorageFile : public TStorage {
public:
    explicit TStorageFile(TMemoryManager* AMemory = nullptr);

    using TStorage::Add;
    using TStorage::AddRaw;
    using TStorage::Delete;

    // Writes Data from its position to its end as the file Name (8-bit,
    // backslashes between folders) under the game folder, creating missing
    // folders. False when the name is refused or the file is in use by
    // another process; write errors are swallowed (True).
    bool Add(const char* Name, TStream& Data) override;
    bool Add(const std::string& Name, TStream& Data) override;
    // Inflates the zlib stream Data into the file. Output beyond Size is
    // dropped; an inflate error keeps what was written before it.
    bool AddRaw(const char* Name, TStream& Data, uint32_t Size) override;
    // Deletes the file Name under the game folder; True when one was deleted.
    bool Delete(const char* Name) override;
    // Only ever a target: there is nothing to walk.
    void ExtractAll(const TExtractCallBack&) override {}

    // The folder names are relative to (the program folder unless set).
    void SetGameDir(const std::string& Dir) { fGameDir = Dir; }
    const std::string& GameDir() const { return fGameDir; }
    // Names refused since the last ClearRefused.
    const std::vector<TRefusedName>& Refused() const { return fRefused; }
    void ClearRefused() { fRefused.clear(); }

private:
    // The path on disk for Name, or empty (and the name remembered) when refused.
    std::string Resolve(const char* Name);
    // Creates folders and opens the file; null when it is in use.
    std::unique_ptr<TFileStream> Create(const std::string& Path, bool& InUse);

    std::string fGameDir;
    std::vector<TRefusedName> fRefused;
};

} // namespace vesk
