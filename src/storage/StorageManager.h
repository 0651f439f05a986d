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
#include <functional>
#include <memory>

namespace vesk {

class TStorageManager {
public:
    TStorageManager();
    ~TStorageManager();
    TStorageManager(const TStorageManager&) = delete;
    TStorageManager& operator=(const TStorageManager&) = delete;

    // Applies the archive Name. True when the archive and its target were
    // both opened, every entry was handed on and the target saved. Single
    // entries that are refused, or absent when deleted, are not reported
    // here; a write that fails (full disk, quota, permission) stops the patch
    // with seWriteFailed, and ErrorText names the cause; an entry that does
    // not inflate to its recorded size stops it with seDataCorrupt (the file
    // it would have replaced stays as it was). A missing archive gives
    // seFileNotFound.
    bool PatchFile(const std::string& Name);
    // Writes the first entry of the archive Name to the game folder under
    // AnOverrideName (UTF-8, a configured name). False when the archive is
    // missing or fails to open, or writing failed; an archive of no known
    // kind gives True and writes nothing.
    bool ExtractSingleFile(const std::string& Name, const std::string& AnOverrideName);

    // The folder every target lives in (the program folder unless set).
    void SetGameDir(const std::string& Dir);
    const std::string& GameDir() const { return fGameDir; }
    // The GRF archive of patches that name none (the DefaultGRF option).
    void SetDefaultGRF(const std::string& Name) { fDefaultGRF = Name; }
    const std::string& DefaultGRF() const { return fDefaultGRF; }

    const std::string& FileName() const { return fFileName; }
    const std::string& ErrorFile() const { return fErrorFile; }
    // The text for the last failure: the error text of the patch pipeline for
    // LastError and ErrorFile (named relative to the game folder when
    // Relative, as the patcher shows it), or the write error with its cause
    // ("Cannot write System/x.lua: No space left on device"); a damaged
    // entry is named after the archive's text ("p.vsk is corrupted: entry
    // data\x.txt is damaged").
    std::string ErrorText(bool Relative = false) const;
    TStorageError LastError() const { return fLastError; }
    const std::string& LastFile() const { return fLastFile; }
    uint32_t ExtractLimit() const { return fExtractLimit; }
    void SetExtractLimit(uint32_t Limit) { fExtractLimit = Limit; }
    // Entries handed on during the last call.
    uint32_t ExtractCount() const { return fExtractCount; }
    // Asked after each entry handed on: true stops the patch there, before
    // its target is saved (an archive target keeps its last saved state; a
    // folder keeps the entries already replaced). PatchFile then returns
    // false with seCancelled and Stopped tells why. An error the check
    // raises passes through PatchFile like those of the storages.
    void SetStopCheck(std::function<bool()> Check) { fStopCheck = std::move(Check); }
    bool Stopped() const { return fStopped; }
    // Names of the last call that were skipped because they would leave the
    // game folder.
    const std::vector<TRefusedName>& RefusedNames() const { return fRefused; }

private:
    enum TSourceKind : uint8_t { skVesk, skGRF, skRGZ, skNone };
    TSourceKind DetectType();
    std::unique_ptr<TStorage> NewSource(TSourceKind Kind, TMemoryManager* Memory);
    // Prepared: the entry's content already in an unnamed file of the game
    // folder (taken, or dropped when it cannot be used).
    bool PatchCallBack(const char* Name, uint32_t Size, TVeskFileFlag FileFlag, bool Raw,
                       TStream& Data, std::unique_ptr<TReplaceFile>* Prepared = nullptr);
    bool SingleFileCallBack(const char* Name, uint32_t Size, TVeskFileFlag FileFlag, bool Raw,
                            TStream& Data);
    bool CountAndGoOn();
    // The source's walk for a folder target: read and inflated ahead on a
    // second thread, written here in the same order.
    void WalkAhead(TStorage& Source);
    // Stops the walk when the folder target reported a failed write.
    bool TargetWriteFailed();
    // Stops the walk when the folder target refused a damaged entry.
    bool TargetDamaged();
    void NoteWriteFailure(const std::string& Text);

    std::unique_ptr<TStorageVesk> fVeskProbe;
    std::unique_ptr<TStorageGRF> fGRFProbe;
    std::unique_ptr<TStorageRGZ> fRGZProbe;
    std::unique_ptr<TStorageFile> fFileTarget;
    std::unique_ptr<TStorageGRF> fGRFTarget;
    std::string fFileName;
    TStorage* fSource = nullptr;
    TStorage* fTarget = nullptr;
    TStorageFile* fFilesTarget = nullptr; // fTarget when it is the game folder
    TStorageError fLastError = seSuccess;
    std::string fErrorFile;
    std::string fErrorText;   // the cause of seWriteFailed
    std::string fDamaged;     // the entry of seDataCorrupt, when one was damaged
    bool fWalkFailed = false; // the walk was stopped by a failure, not a limit
    uint32_t fExtractCount = 0;
    uint32_t fExtractLimit = 0;
    std::string fLastFile;
    std::string fOverrideName;
    std::string fGameDir;
    std::string fDefaultGRF;
    std::vector<TRefusedName> fRefused;
    std::function<bool()> fStopCheck;
    bool fStopped = false;
};

// The text the patch pipeline shows for a failed PatchFile: File is the
// manager's ErrorFile. seWriteFailed without a cause reads "Cannot write".
std::string PatchErrorText(TStorageError Error, const std::string& File);

} // namespace vesk
