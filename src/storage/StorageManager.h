#pragma once
// Applies one downloaded archive to the game installation: recognises its
// kind from its first bytes (patch archive, GRF/GPF archive, RGZ archive),
// opens it as the source, opens the target it names (a GRF archive in the
// game folder, or the game folder itself) and hands every entry across.
#include "storage/StorageFile.h"
#include "storage/StorageGRF.h"
#include "storage/StorageRGZ.h"
#include "storage/StorageVesk.h"

#include <array>
#include <memory>

namespace vesk {

class TStorageManager {
public:
    TStorageManager();
    ~TStorageManager();
    TStorageManager(const TStorageManager&) = delete;
    TStorageManager& operator=(const TStorageManager&) = delete;

    // Applies the archive Name. True when the archive and its target were
    // both opened (the entries were then handed on and the target saved);
    // failures of single entries are not reported here.
    bool PatchFile(const std::string& Name);
    // Writes the first entry of the archive Name to the game folder under
    // AnOverrideName. False only when the archive is missing or fails to
    // open; an archive of no known kind gives True and writes nothing.
    bool ExtractSingleFile(const std::string& Name, const std::string& AnOverrideName);

    // The folder every target lives in (the program folder unless set).
    void SetGameDir(const std::string& Dir);
    const std::string& GameDir() const { return fGameDir; }
    // The GRF archive of patches that name none (the DefaultGRF option).
    void SetDefaultGRF(const std::string& Name) { fDefaultGRF = Name; }
    const std::string& DefaultGRF() const { return fDefaultGRF; }

    const std::string& FileName() const { return fFileName; }
    const std::string& ErrorFile() const { return fErrorFile; }
    TStorageError LastError() const { return fLastError; }
    const std::string& LastFile() const { return fLastFile; }
    uint32_t ExtractLimit() const { return fExtractLimit; }
    void SetExtractLimit(uint32_t Limit) { fExtractLimit = Limit; }
    // Entries handed on during the last call.
    uint32_t ExtractCount() const { return fExtractCount; }
    // Names of the last call that were skipped because they would leave the
    // game folder.
    const std::vector<TRefusedName>& RefusedNames() const { return fRefused; }

private:
    enum TSourceKind : uint8_t { skVesk, skGRF, skRGZ, skNone };
    TSourceKind DetectType();
    std::unique_ptr<TStorage> NewSource(TSourceKind Kind, TMemoryManager* Memory);
    bool PatchCallBack(const char* Name, uint32_t Size, TVeskFileFlag FileFlag, bool Raw,
                       TStream& Data);
    bool SingleFileCallBack(const char* Name, uint32_t Size, TVeskFileFlag FileFlag, bool Raw,
                            TStream& Data);
    bool CountAndGoOn();

    std::unique_ptr<TStorageVesk> fVeskProbe;
    std::unique_ptr<TStorageGRF> fGRFProbe;
    std::unique_ptr<TStorageRGZ> fRGZProbe;
    std::unique_ptr<TStorageFile> fFileTarget;
    std::unique_ptr<TStorageGRF> fGRFTarget;
    std::string fFileName;
    TStorage* fSource = nullptr;
    TStorage* fTarget = nullptr;
    TStorageError fLastError = seSuccess;
    std::string fErrorFile;
    uint32_t fExtractCount = 0;
    uint32_t fExtractLimit = 0;
    std::string fLastFile;
    std::string fOverrideName;
    std::string fGameDir;
    std::string fDefaultGRF;
    std::vector<TRefusedName> fRefused;
};

// The text the patch pipeline shows for a failed PatchFile: File is the
// manager's ErrorFile.
std::string PatchErrorText(TStorageError Error, const std::string& File);

} // namespace vesk
