#include "storage/StorageFile.h"

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/RawIO.h"
#include "platform/ZlibUtil.h"

#include <algorithm>
#include <cerrno>

namespace vesk {

TStorageFile::TStorageFile(TMemoryManager* AMemory) : TStorage(AMemory), fGameDir(AppDir()) {
    InitStorage();
}

TStorageFile::~TStorageFile() {
    DoneStorage();
    DropBatch();
}

void TStorageFile::SetGameDir(const std::string& Dir) {
    if (Dir != fGameDir) {
        fDir.Close();
        fLast.Known = false; // the batch's own handle stays valid
    }
    fGameDir = Dir;
}

bool TStorageFile::Open(const std::string& FileName) {
    Close();
    fGameDir = FileName;
    fFileName = FileName;
    if (!fDir.Open(fGameDir)) {
        fLastError = seFileNotFound;
        return false;
    }
    return true;
}

void TStorageFile::Close() {
    DropBatch();
    fDir.Close();
    fLast = {}; // its handle numbers name other folders from now on
    fWritten = false;
    fWriteFailure = {};
}

bool TStorageFile::EnsureOpen() {
    return fDir.IsOpen() || fDir.Open(fGameDir);
}

bool TStorageFile::Save() {
    if (!CommitBatch()) return false;
    if (!fWritten || !fDir.IsOpen()) return true;
    fWritten = false;
    return SyncFileSystem();
}

bool TStorageFile::SyncFileSystem() {
    const int err = SyncFileSystemOf(fDir.Root());
    return err == 0 || Fail(".", err);
}

std::string TStorageFile::BatchKey(int Dir, const std::string& Leaf) {
    dev_t dev = 0;
    ino_t ino = 0;
    if (!ReadFolderIdentity(Dir, dev, ino)) return {};
    return BatchKey(dev, ino, Leaf);
}

std::string TStorageFile::BatchKey(dev_t Dev, ino_t Ino, const std::string& Leaf) {
    std::string key;
    BatchKey(Dev, Ino, Leaf, key);
    return key;
}

void TStorageFile::BatchKey(dev_t Dev, ino_t Ino, const std::string& Leaf, std::string& Key) {
    // The identity in its bytes after the name: no number to print, and a
    // reused Key keeps its room from file to file.
    const uint64_t id[2] = {uint64_t(Dev), uint64_t(Ino)};
    Key.assign(Leaf);
    Key.push_back('\0');
    Key.append(reinterpret_cast<const char*>(id), sizeof id);
}

bool TStorageFile::FolderIdentity(int Dir, dev_t& Dev, ino_t& Ino) {
    // Most files of a patch follow one another in a folder: the folder
    // looked at last is known without a lookup.
    if (fLast.Known && fLast.Dir == Dir && fLast.Rel == fRel) {
        Dev = fLast.Dev;
        Ino = fLast.Ino;
        return true;
    }
    fLast.Known = fDir.Identity(fRel, Dir, Dev, Ino);
    if (!fLast.Known) return false;
    fLast.Rel = fRel;
    fLast.Dir = Dir;
    fLast.Dev = Dev;
    fLast.Ino = Ino;
    fLast.Own = -1;
    fLast.Mounted = -1;
    return true;
}

bool TStorageFile::LinksFromRoot(int Dir) {
    // A link works only within one mount; the folder's is looked at once.
    if (fRootMounted < 0) fRootMounted = MountOf(fDir.Root(), fRootMount) ? 1 : 0;
    if (fRootMounted == 0) return false;
    if (fLast.Known && fLast.Mounted >= 0) return fLast.Mounted == 1;
    uint64_t mount = 0;
    const bool same = MountOf(Dir, mount) && mount == fRootMount;
    if (fLast.Known) fLast.Mounted = same ? 1 : 0;
    return same;
}

int TStorageFile::PrepareRoot() const {
    return fBatched && fUnnamedFiles && fDir.IsOpen() ? fDir.Root() : -1;
}

std::unique_ptr<TReplaceFile> TStorageFile::Prepare(int Root, std::string_view Content) {
    auto file = std::make_unique<TReplaceFile>();
    if (Root < 0 || !file->BeginUnnamed(Root)) return nullptr;
    while (!Content.empty()) {
        const int64_t n = WriteToFd(file->Fd(), Content.data(), Content.size());
        if (n < 0 && errno == EINTR) continue;
        // A full disk, say: the write proper meets it again and says so.
        if (n <= 0) return nullptr;
        Content.remove_prefix(size_t(n));
    }
    return file;
}

int TStorageFile::BatchFolder(int Dir, dev_t Dev, ino_t Ino) {
    const bool last = fLast.Known && fLast.Dir == Dir && fLast.Dev == Dev && fLast.Ino == Ino;
    if (last && fLast.Own >= 0) return fLast.Own;
    const int own = OpenBatchFolder(Dir, Dev, Ino);
    if (last) fLast.Own = own;
    return own;
}

int TStorageFile::OpenBatchFolder(int Dir, dev_t Dev, ino_t Ino) {
    const auto key = std::make_pair(Dev, Ino);
    const auto it = fBatchFolders.find(key);
    if (it != fBatchFolders.end()) return it->second;
    const int fd = ReopenFolder(Dir);
    if (fd >= 0) fBatchFolders[key] = fd;
    return fd;
}

void TStorageFile::DropBatch(bool KeepFolders) {
    // The temporaries first: they are named relative to the handles.
    fBatch.clear();
    // A patch names its files in no folder order, so most folders come back
    // in the next batch: their handles stay while descriptors are plentiful.
    if (!KeepFolders || fBatchFolders.size() > fKeepFolders) {
        for (const auto& [key, fd] : fBatchFolders)
            CloseFd(fd);
        fBatchFolders.clear();
        fLast.Own = -1;
    }
    fBatchNames.clear();
    fBatchSize = 0;
}

bool TStorageFile::CommitBatch() {
    if (fBatch.empty()) {
        DropBatch();
        return true;
    }
    // The data of every waiting file durable before any of them gets its
    // name: a cut then shows each file whole, old or new.
    if (!SyncFileSystem()) {
        DropBatch();
        return false;
    }
    bool named = false;
    bool ok = true;
    for (TWaiting& w : fBatch) {
        if (Place(*w.File, w.Dir, w.Rel, w.Leaf, w.Shown, w.Refused)) {
            named = true;
        } else if (WriteFailed()) {
            ok = false;
            break;
        }
    }
    // The new names durable: one more sync of the file system, as a batch's
    // files lie in many folders (a patch lists them in no folder order) and
    // a flush of each would cost a journal commit apiece.
    if (named && !SyncFileSystem()) ok = false;
    DropBatch(ok);
    return ok;
}

void TStorageFile::SplitParts() {
    fRel.clear();
    for (size_t i = 0; i + 1 < fParts.size(); ++i) {
        if (i) fRel += '/';
        fRel.append(fParts[i]);
    }
    fLeaf.assign(fParts.back());
}

bool TStorageFile::Fail(const std::string& Name, int Code) {
    fWriteFailure = {Name, Code ? Code : EIO};
    fLastError = seWriteFailed;
    return false;
}

void TStorageFile::Refuse(const std::string& Shown, TGamePathRefusal Why) {
    fRefused.push_back({Shown, Why});
}

bool TStorageFile::WriteFile(const std::string& Utf8Name, const std::string& Shown,
                             const std::function<int64_t(TStream&)>& Fill, bool Raw,
                             std::unique_ptr<TReplaceFile>* Prepared, int64_t PreparedSize) {
    fWriteFailure = {};
    fDamaged.clear();
    const TGamePathRefusal why = SplitGameName(Utf8Name, fParts);
    if (why != gsOk) {
        Refuse(Shown, why);
        return false;
    }
    if (fGameDir.empty()) {
        Refuse(Shown, gsNoFolder);
        return false;
    }
    SplitParts();
    // The name as the player knows it, for messages: relative, with "/".
    const std::string shown = fRel.empty() ? fLeaf : fRel + "/" + fLeaf;
    if (!EnsureOpen()) return Fail(shown, errno);

    int dir = -1, err = 0;
    TBeneath r = fDir.Folder(fRel, true, dir, err);
    if (r == bnOutside) {
        Refuse(Shown, gsOutsideLink);
        return false;
    }
    if (r != bnOk) return Fail(shown, r == bnNotFolder ? ENOTDIR : err);

    bool alone = !fBatched;
    if (!alone) {
        if (fBatchMax == 0) {
            // Each waiting file holds a descriptor, and its folder may hold
            // another.
            const uint64_t cur = OpenFileLimit();
            fBatchMax = cur == UINT64_MAX
                            ? kBatchFiles
                            : std::clamp<size_t>(cur > 256 ? (cur - 256) / 2 : 1, 1, kBatchFiles);
            // Folder handles kept from one batch to the next: a quarter of
            // the limit, where it leaves room for them beside the folder
            // cache (another quarter) and a batch's own.
            fKeepFolders = cur == UINT64_MAX ? kKeptFolders
                           : cur >= 4096     ? std::min<size_t>((cur - 256) / 4, kKeptFolders)
                                             : 0;
        }
        // The folder is looked at once: its identity keys both the names
        // waiting in the batch and the batch's own handles.
        dev_t dev = 0;
        ino_t ino = 0;
        bool known = FolderIdentity(dir, dev, ino);
        if (known) BatchKey(dev, ino, fLeaf, fKey);
        // The same file twice in a batch: the first goes in place before
        // the second takes its temporary name.
        if (known && !fBatch.empty() && fBatchNames.count(fKey)) {
            if (!CommitBatch()) return false;
            r = fDir.Folder(fRel, true, dir, err);
            if (r != bnOk) return Fail(shown, r == bnNotFolder ? ENOTDIR : err);
            known = FolderIdentity(dir, dev, ino);
            if (known) BatchKey(dev, ino, fLeaf, fKey);
        }
        const int own = known ? BatchFolder(dir, dev, ino) : -1;
        if (own >= 0)
            dir = own;
        else
            alone = true; // a folder that cannot be read: this file goes alone
    }

    // The new content first, under its temporary name; what stands at the
    // name is looked at only when the rename finds something there, so a
    // new file costs no lookup of its own.
    std::unique_ptr<TReplaceFile> file;
    int64_t size = 0;
    if (Prepared && *Prepared && !alone && LinksFromRoot(dir)) {
        file = std::move(*Prepared);
        file->Target(dir, fLeaf);
        fWritten = true;
        size = PreparedSize;
    } else {
        file = std::make_unique<TReplaceFile>();
        if (!file->Begin(dir, fLeaf, fUnnamedFiles, err)) return Fail(shown, err);
        fWritten = true;
        TFileStream out(file->Fd(), shown);
        try {
            size = Fill(out);
            // Written alone: its data durable before its name is.
            if (alone) out.Flush();
        } catch (const EWriteError& e) {
            return Fail(shown, e.Code());
        } catch (const EDecompressionError&) {
            if (!Raw) throw;
            // A cut or damaged entry never replaces a whole file: the new
            // content is dropped with its temporary file.
            fDamaged = Shown;
            fLastError = seDataCorrupt;
            return false;
        }
    }
    if (alone) return Place(*file, dir, fRel, fLeaf, shown, Shown);
    fBatchNames.insert(fKey);
    fBatch.push_back({std::move(file), dir, fRel, fLeaf, shown, Shown});
    fBatchSize += size;
    if (fBatch.size() >= fBatchMax || fBatchSize >= kBatchBytes) return CommitBatch();
    return true;
}

bool TStorageFile::Place(TReplaceFile& File, int Dir, const std::string& Rel,
                         const std::string& Leaf, const std::string& Shown,
                         const std::string& Refused) {
    int err = 0;
    if (fNoReplaceRename) {
        err = File.Commit(nullptr, true);
        if (err == 0) return true;
        if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)
            fNoReplaceRename = false; // this file system cannot tell: look first from now on
        else if (err != EEXIST)
            return Fail(Shown, err);
    }

    struct stat st {};
    bool exists = false;
    const TBeneath r = fDir.Inspect(Dir, Rel, Leaf, st, exists, err);
    if (r == bnOutside) {
        File.Abort();
        Refuse(Refused, gsOutsideLink);
        return false;
    }
    if (r != bnOk) {
        File.Abort();
        return Fail(Shown, err);
    }
    if (exists && S_ISDIR(st.st_mode)) {
        File.Abort();
        return Fail(Shown, EISDIR);
    }
    // A file without write permission, one another process has locked or a
    // program that is running is replaced all the same: the rename gives the
    // name to the new file while whoever holds the old one keeps it. Where
    // even the rename fails, the write fails and the patch with it.
    err = File.Commit(exists ? &st : nullptr, false);
    return err == 0 || Fail(Shown, err);
}

bool TStorageFile::Add(const char* Name, TStream& Data) {
    const std::string shown = Name ? Name : "";
    return WriteFile(
        AnsiToUtf8(shown), shown,
        [&](TStream& Out) {
            const int64_t left = Data.Size() - Data.Position();
            if (left > 0) Out.CopyFrom(Data, left);
            return std::max<int64_t>(left, 0);
        },
        false);
}

bool TStorageFile::Add(const std::string& Name, TStream& Data) {
    return Add(Name.c_str(), Data);
}

bool TStorageFile::AddPrepared(const char* Name, TStream& Data,
                               std::unique_ptr<TReplaceFile> Prepared) {
    const std::string shown = Name ? Name : "";
    const int64_t left = std::max<int64_t>(Data.Size() - Data.Position(), 0);
    return WriteFile(
        AnsiToUtf8(shown), shown,
        [&](TStream& Out) {
            if (left > 0) Out.CopyFrom(Data, left);
            return left;
        },
        false, &Prepared, left);
}

void TStorageFile::InflateExactly(TStream& Data, uint32_t Size, TStream& Out) {
    // Straight into the file: a large entry never sits in memory. More than
    // Size stops the inflation at once, so a bomb never fills the disk.
    Data.SetPosition(0);
    if (InflateStream(Data, -1, Out, Size) != int64_t{Size})
        throw EDecompressionError("inflated data shorter than recorded");
}

bool TStorageFile::AddRaw(const char* Name, TStream& Data, uint32_t Size) {
    const std::string shown = Name ? Name : "";
    return WriteFile(
        AnsiToUtf8(shown), shown,
        [&](TStream& Out) {
            InflateExactly(Data, Size, Out);
            return int64_t{Size};
        },
        true);
}

bool TStorageFile::AddNamed(const std::string& Utf8Name, TStream& Data, bool Raw, uint32_t Size) {
    // Refusals list names in the archives' code page.
    const std::string shown = Utf8ToAnsi(Utf8Name);
    if (Raw)
        return WriteFile(
            Utf8Name, shown,
            [&](TStream& Out) {
                InflateExactly(Data, Size, Out);
                return int64_t{Size};
            },
            true);
    return WriteFile(
        Utf8Name, shown,
        [&](TStream& Out) {
            const int64_t left = Data.Size() - Data.Position();
            if (left > 0) Out.CopyFrom(Data, left);
            return std::max<int64_t>(left, 0);
        },
        false);
}

bool TStorageFile::Delete(const char* Name) {
    fWriteFailure = {};
    const std::string shown = Name ? Name : "";
    const std::string utf8 = AnsiToUtf8(shown);
    const TGamePathRefusal why = SplitGameName(utf8, fParts);
    if (why != gsOk || fGameDir.empty()) {
        Refuse(shown, why != gsOk ? why : gsNoFolder);
        return false;
    }
    SplitParts();
    if (!EnsureOpen()) return false;
    int dir = -1, err = 0;
    TBeneath r = fDir.Folder(fRel, false, dir, err);
    // A file of this batch is deleted after it was put in place, as ordered.
    if (r == bnOk && !fBatch.empty() && fBatchNames.count(BatchKey(dir, fLeaf))) {
        if (!CommitBatch()) return false;
        r = fDir.Folder(fRel, false, dir, err);
    }
    if (r == bnOutside) {
        Refuse(shown, gsOutsideLink);
        return false;
    }
    if (r != bnOk) return false; // no such folder: nothing to delete
    struct stat st {};
    bool exists = false;
    r = fDir.Inspect(dir, fRel, fLeaf, st, exists, err);
    if (r == bnOutside) {
        Refuse(shown, gsOutsideLink);
        return false;
    }
    if (r != bnOk || !exists || S_ISDIR(st.st_mode)) return false;
    err = DeleteBeneath(dir, fLeaf);
    if (err == 0) {
        fWritten = true;
        return true;
    }
    if (err == ENOENT || err == EISDIR) return false;
    // The file is there and could not be removed: the patch cannot be
    // applied as published.
    return Fail(fRel.empty() ? fLeaf : fRel + "/" + fLeaf, err);
}

} // namespace vesk
