#pragma once
// The game folder as a storage: the target of archives whose entries are
// plain game files. Every name is checked against the folder first (see
// SafePath.h): a name that would leave it is refused and remembered, and the
// rest of the archive goes on. Files are made, replaced and deleted relative
// to a handle of the game folder that the kernel resolves beneath (see
// SafeDir.h), and each file is written under a temporary name beside it and
// renamed into place when complete. Renaming replaces what stands at the name
// whatever holds it: a read-only file, a locked one or a running program
// (which keeps running from the old file) are replaced like any other.
#include "platform/SafeDir.h"
#include "storage/SafePath.h"
#include "storage/Storage.h"

#include <functional>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

namespace vesk {

// A name a storage refused, with the reason.
struct TRefusedName {
    std::string Name; // as the archive gave it (8-bit)
    TGamePathRefusal Reason;
};

// A write into the game folder that failed: the file (UTF-8, "/" between
// folders, relative to the game folder) and the system's error number.
struct TWriteFailure {
    std::string Name;
    int Code = 0;
};

class TStorageFile : public TStorage {
public:
    explicit TStorageFile(TMemoryManager* AMemory = nullptr);
    ~TStorageFile() override;

    using TStorage::Add;
    using TStorage::AddRaw;
    using TStorage::Delete;

    // Binds the storage to the game folder FileName and opens its handle
    // (done on first use otherwise). False with seFileNotFound when there is
    // no such folder.
    bool Open(const std::string& FileName) override;
    void Close() override;
    // Makes every file written since Open durable (one sync of the file
    // system), so a patch number recorded afterwards never outlives its
    // files. False with seWriteFailed when the system reports an error.
    bool Save() override;

    // Batched: each new file waits under its temporary name until a batch
    // is full (kBatchBytes or kBatchFiles) or Save; then one sync of the
    // file system makes the data of all of them durable, they are renamed
    // into place and a second sync makes the names durable. A rename never reaches the disk
    // before the data it names, and small files cost no flush each. A
    // failure of a batch is reported by the Add, Delete or Save that put it
    // in place. Unbatched, each file is flushed alone before its rename.
    void SetBatched(bool On) { fBatched = On; }
    // Puts the waiting files in place now (see SetBatched).
    bool CommitBatch();

    // Writes Data from its position to its end as the file Name (8-bit,
    // backslashes between folders) under the game folder, creating missing
    // folders. False when the name is refused or writing failed (LastError
    // seWriteFailed, WriteFailure() tells where and why; the old file is
    // then untouched).
    bool Add(const char* Name, TStream& Data) override;
    bool Add(const std::string& Name, TStream& Data) override;
    // Writing ahead on another thread: while batched, the walk that reads a
    // patch may put an entry's content into an unnamed file beforehand
    // (Prepare, safe beside the writes), which AddPrepared then puts in
    // place like Add would; Data is written again only where the prepared
    // file cannot be linked into the entry's folder (another mount).
    // PrepareRoot: the handle to give Prepare, -1 when nothing may be
    // prepared; it stays valid until the target is closed.
    int PrepareRoot() const;
    static std::unique_ptr<TReplaceFile> Prepare(int Root, std::string_view Content);
    bool AddPrepared(const char* Name, TStream& Data, std::unique_ptr<TReplaceFile> Prepared);
    // Inflates the whole zlib stream Data into the file, which must come to
    // Size bytes. A stream that does not inflate, or inflates to another
    // length, is damaged: False with seDataCorrupt, DamagedEntry() names it,
    // and the old file stays as it was.
    bool AddRaw(const char* Name, TStream& Data, uint32_t Size) override;
    // Deletes the file Name under the game folder; True when one was deleted.
    bool Delete(const char* Name) override;
    // Only ever a target: there is nothing to walk.
    void ExtractAll(const TExtractCallBack&) override {}

    // Add and AddRaw (Size: the inflated length) for a name that is UTF-8
    // already (a configured name such as a client's), which must not pass
    // through the code page again.
    bool AddNamed(const std::string& Utf8Name, TStream& Data, bool Raw, uint32_t Size = 0);

    // The folder names are relative to (the program folder unless set).
    void SetGameDir(const std::string& Dir);
    const std::string& GameDir() const { return fGameDir; }
    // Names refused since the last ClearRefused.
    const std::vector<TRefusedName>& Refused() const { return fRefused; }
    void ClearRefused() { fRefused.clear(); }
    // The failure of the last Add, AddRaw, Delete or Save; Code 0 when it did
    // not fail by a write.
    const TWriteFailure& WriteFailure() const { return fWriteFailure; }
    bool WriteFailed() const { return fWriteFailure.Code != 0; }
    // The entry the last Add or AddRaw refused as damaged (as the archive
    // names it), or empty.
    const std::string& DamagedEntry() const { return fDamaged; }

private:
    bool EnsureOpen();
    // Writes Utf8Name whole through Fill, which returns the bytes it wrote;
    // Shown is the name as refusals record it. Raw: an inflate error marks
    // the entry damaged.
    // Prepared: a file already holding the content (see Prepare) of
    // PreparedSize bytes, taken when it can go into the file's folder.
    bool WriteFile(const std::string& Utf8Name, const std::string& Shown,
                   const std::function<int64_t(TStream&)>& Fill, bool Raw,
                   std::unique_ptr<TReplaceFile>* Prepared = nullptr, int64_t PreparedSize = 0);
    // Whether a prepared file can be linked into the folder Dir (the last
    // one looked at).
    bool LinksFromRoot(int Dir);
    // Fill of the raw forms: Data inflated into Out, exactly Size bytes.
    static void InflateExactly(TStream& Data, uint32_t Size, TStream& Out);
    bool Fail(const std::string& Name, int Code);
    void Refuse(const std::string& Shown, TGamePathRefusal Why);
    // fParts (at least one) into the folder part fRel, "/"-joined, and fLeaf.
    void SplitParts();
    // Puts File in place over Leaf of the folder Dir (Rel beneath the root);
    // false on a refusal or a failed write.
    bool Place(TReplaceFile& File, int Dir, const std::string& Rel, const std::string& Leaf,
               const std::string& Shown, const std::string& Refused);
    // The batch's own readable handle of the folder Dir (lent by fDir, which
    // may close it), one per distinct folder; -1 when it cannot be opened.
    // Dev and Ino: Dir's identity.
    int BatchFolder(int Dir, dev_t Dev, ino_t Ino);
    // Key of Leaf in the folder Dir (whose identity is Dev and Ino), for
    // names waiting in the batch.
    static std::string BatchKey(int Dir, const std::string& Leaf);
    static std::string BatchKey(dev_t Dev, ino_t Ino, const std::string& Leaf);
    static void BatchKey(dev_t Dev, ino_t Ino, const std::string& Leaf, std::string& Key);
    // The identity of the folder Dir (fRel beneath the root).
    bool FolderIdentity(int Dir, dev_t& Dev, ino_t& Ino);
    int OpenBatchFolder(int Dir, dev_t Dev, ino_t Ino);
    // Drops what waits in the batch (its temporaries go) and its handles.
    // KeepFolders: the folder handles stay for the next batch (up to
    // fKeepFolders of them).
    void DropBatch(bool KeepFolders = false);
    bool SyncFileSystem();

    struct TWaiting {
        std::unique_ptr<TReplaceFile> File;
        int Dir = -1;
        std::string Rel, Leaf, Shown, Refused;
    };
    static constexpr int64_t kBatchBytes = 64 << 20;
    static constexpr size_t kBatchFiles = 256;
    static constexpr size_t kKeptFolders = 4096;

    std::string fGameDir;
    TSafeDir fDir;
    bool fWritten = false;
    std::vector<TRefusedName> fRefused;
    TWriteFailure fWriteFailure;
    std::string fDamaged;
    bool fNoReplaceRename = true; // the file system knows RENAME_NOREPLACE
    bool fUnnamedFiles = true;    // and unnamed files (O_TMPFILE)
    std::vector<std::string_view> fParts;
    std::string fRel, fLeaf;
    bool fBatched = false;
    std::vector<TWaiting> fBatch;
    std::map<std::pair<dev_t, ino_t>, int> fBatchFolders; // readable handles, owned
    std::unordered_set<std::string> fBatchNames;
    std::string fKey; // the current file's key in fBatchNames
    // The folder of the file written last, with the batch's handle of it
    // (Own, -1 until opened or once the batch's handles are closed).
    struct TLastFolder {
        bool Known = false;
        std::string Rel;
        int Dir = -1;
        dev_t Dev = 0;
        ino_t Ino = 0;
        int Own = -1;
        int Mounted = -1; // on the root's mount: 1, not: 0, not looked at: -1
    } fLast;
    int fRootMounted = -1; // the root's mount is known: 1, cannot be: 0
    uint64_t fRootMount = 0;
    int64_t fBatchSize = 0;
    size_t fBatchMax = 0;    // files per batch, within the descriptor limit
    size_t fKeepFolders = 0; // folder handles kept from batch to batch, at most
};

} // namespace vesk
