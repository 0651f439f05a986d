#include "storage/StorageManager.h"

#include "platform/AheadQueue.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/RawIO.h"
#include "platform/ZlibUtil.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace vesk {

TStorageManager::TStorageManager()
    : fVeskProbe(std::make_unique<TStorageVesk>()), fGRFProbe(std::make_unique<TStorageGRF>()),
      fRGZProbe(std::make_unique<TStorageRGZ>()), fFileTarget(std::make_unique<TStorageFile>()),
      fGRFTarget(std::make_unique<TStorageGRF>()) {
    SetGameDir(AppDir());
}

TStorageManager::~TStorageManager() = default;

void TStorageManager::SetGameDir(const std::string& Dir) {
    fGameDir = Dir;
    fRGZProbe->SetGameDir(Dir);
    fFileTarget->SetGameDir(Dir);
}

TStorageManager::TSourceKind TStorageManager::DetectType() {
    TFileStream f(fFileName, fmOpenReadWrite);
    const int64_t size = f.Size();
    if (fVeskProbe->CheckHeader(f, size)) return skVesk;
    if (fGRFProbe->CheckHeader(f, size)) return skGRF;
    if (fRGZProbe->CheckHeader(f, size)) return skRGZ;
    return skNone;
}

std::unique_ptr<TStorage> TStorageManager::NewSource(TSourceKind Kind, TMemoryManager* Memory) {
    switch (Kind) {
    case skVesk:
        return std::make_unique<TStorageVesk>(Memory);
    case skGRF:
        return std::make_unique<TStorageGRF>(Memory);
    case skRGZ: {
        auto s = std::make_unique<TStorageRGZ>(Memory);
        s->SetGameDir(fGameDir);
        return s;
    }
    case skNone:
        break;
    }
    return nullptr;
}

bool TStorageManager::CountAndGoOn() {
    ++fExtractCount;
    if (fStopCheck && fStopCheck()) {
        fStopped = true;
        return false;
    }
    return !(fExtractLimit != 0 && fExtractCount >= fExtractLimit);
}

void TStorageManager::NoteWriteFailure(const std::string& Text) {
    fLastError = seWriteFailed;
    fErrorText = Text;
}

bool TStorageManager::TargetWriteFailed() {
    TStorageFile* files = fFilesTarget;
    if (!files || !files->WriteFailed()) return false;
    const TWriteFailure& f = files->WriteFailure();
    fErrorFile = f.Name;
    NoteWriteFailure("Cannot write " + f.Name + ": " + std::strerror(f.Code));
    return true;
}

bool TStorageManager::TargetDamaged() {
    TStorageFile* files = fFilesTarget;
    if (!files || files->DamagedEntry().empty()) return false;
    fLastError = seDataCorrupt;
    fErrorFile = fFileName;
    fDamaged = files->DamagedEntry();
    return true;
}

bool TStorageManager::PatchCallBack(const char* Name, uint32_t Size, TVeskFileFlag FileFlag,
                                    bool Raw, TStream& Data,
                                    std::unique_ptr<TReplaceFile>* Prepared) {
    fLastFile = Name;
    if (FileFlag == ftDelete)
        fTarget->Delete(Name);
    else if (FileFlag == ftAdd && !Raw && Prepared && *Prepared && fFilesTarget)
        fFilesTarget->AddPrepared(Name, Data, std::move(*Prepared));
    else if (FileFlag == ftAdd && Raw)
        fTarget->AddRaw(Name, Data, Size);
    else if (FileFlag == ftAdd)
        fTarget->Add(Name, Data);
    // A refused name is skipped; a write that failed or a damaged entry is
    // not: the patch would be recorded as applied with a file missing or old.
    if (TargetWriteFailed() || TargetDamaged()) {
        fWalkFailed = true;
        return false;
    }
    return CountAndGoOn();
}

namespace {
// An entry of a patch read (and inflated) ahead of its writing.
struct TReadyEntry {
    std::string Name;
    uint32_t Size = 0;
    TVeskFileFlag Flag = ftAdd;
    bool Raw = false;
    std::string Data;        // the content: inflated, unless Raw
    TStream* Live = nullptr; // a large entry: the source's own stream, until released
    std::unique_ptr<TReplaceFile> Prepared; // Data written ahead, see below
};
// Entries up to this size are read ahead in memory; larger ones are written
// from the source's own stream while the walk waits.
constexpr int64_t kAheadEntry = 1 << 20;
constexpr size_t kAheadBudget = 4u << 20;
constexpr size_t kAheadBatch = 64;
// The writes are the slower side for a patch of many small files (each
// costs the system a new file, a link and a close). While they lag behind,
// the walk's thread takes over the first part for some entries: it writes
// the content into an unnamed file that the writes then only link in. A
// few hundred such files wait at most, each holding a descriptor.
constexpr size_t kPrepareEntry = 64 << 10;
size_t PreparedAtMost() {
    const uint64_t cur = OpenFileLimit();
    return cur >= 16384 ? 1024 : cur >= 4096 ? 256 : 0;
}
} // namespace

void TStorageManager::WalkAhead(TStorage& Source) {
    // The walk and the inflation run on a second thread, the writes on this
    // one: a patch of many small files keeps both processors busy. Entries
    // reach the target in the walk's order as before, handed over in
    // batches (one wake-up per batch, not per file) whose buffers go back to
    // the walk for reuse. The source is used only by the walk's thread, the
    // target only by this one (the memory manager they share is not touched
    // during a walk).
    using TBatch = std::vector<TReadyEntry>;
    // The walk's thread uses the spare batches until it is joined, which the
    // queue does when it goes out of scope (also when a write raises): they
    // are declared first so that they outlive it.
    std::mutex spareLock;
    std::vector<TBatch> spare;
    const int prepareRoot = fFilesTarget ? fFilesTarget->PrepareRoot() : -1;
    const size_t preparedAtMost = prepareRoot >= 0 ? PreparedAtMost() : 0;
    std::atomic<size_t> prepared{0}; // waiting in the queue
    // Tests have the walk write ahead from the first batch on, as it does
    // only in large patches otherwise.
    static const bool aheadAlways = std::getenv("VESK_TEST_WRITE_AHEAD") != nullptr;
    TAheadQueue<TBatch> ahead(kAheadBudget);
    ahead.Start([&](TAheadQueue<TBatch>& Q) {
        TBatch batch;
        size_t used = 0, cost = 0;
        bool behind = preparedAtMost > 0 && aheadAlways; // the writes lag: entries are prepared
        auto next = [&]() -> TReadyEntry& {
            if (used == batch.size()) batch.emplace_back();
            return batch[used++];
        };
        auto flush = [&] {
            if (used == 0) return true;
            batch.resize(used);
            const bool more = Q.Push(std::move(batch), cost);
            batch.clear();
            {
                std::lock_guard lk(spareLock);
                if (!spare.empty()) {
                    batch = std::move(spare.back());
                    spare.pop_back();
                }
            }
            used = cost = 0;
            behind = preparedAtMost > 0 && (aheadAlways || Q.Waiting() > kAheadBudget / 2);
            return more;
        };
        std::string raw;
        Source.ExtractAll(
            [&](const char* Name, uint32_t Size, TVeskFileFlag Flag, bool Raw, TStream& Data) {
                if (Flag == ftAdd) {
                    const int64_t len = Data.Size() - Data.Position();
                    if (len > kAheadEntry || (Raw && Size > kAheadEntry)) {
                        TBatch one(1);
                        one[0] = {Name, Size, Flag, Raw, {}, &Data};
                        return flush() && Q.PushAndWait(std::move(one));
                    }
                }
                TReadyEntry& e = next();
                e.Name = Name;
                e.Size = Size;
                e.Flag = Flag;
                e.Raw = Raw;
                e.Live = nullptr;
                e.Prepared.reset();
                e.Data.clear();
                if (Flag == ftAdd) {
                    const size_t len = size_t(std::max<int64_t>(Data.Size() - Data.Position(), 0));
                    std::string& into = Raw ? raw : e.Data;
                    into.resize(len);
                    if (len) Data.ReadBuffer(into.data(), len);
                    if (Raw) {
                        bool whole = false;
                        try {
                            InflateInto(raw, e.Data, Size);
                            whole = e.Data.size() == Size;
                        } catch (const EDecompressionError&) {
                        }
                        // Damaged, or of another length than it says: the
                        // target gets the stored bytes, finds the same fault
                        // and refuses the entry.
                        if (whole)
                            e.Raw = false;
                        else
                            e.Data = raw;
                    }
                    if (behind && !e.Raw && e.Data.size() <= kPrepareEntry &&
                        prepared.load(std::memory_order_relaxed) < preparedAtMost) {
                        e.Prepared = TStorageFile::Prepare(prepareRoot, e.Data);
                        if (e.Prepared) prepared.fetch_add(1, std::memory_order_relaxed);
                    }
                }
                cost += e.Data.size() + e.Name.size() + sizeof e;
                return used < kAheadBatch || flush();
            });
        flush();
    });
    TBatch batch;
    bool more = true;
    while (more && ahead.Pop(batch)) {
        for (TReadyEntry& e : batch) {
            if (e.Live) {
                more = PatchCallBack(e.Name.c_str(), e.Size, e.Flag, e.Raw, *e.Live);
                ahead.Release();
            } else {
                if (e.Prepared) prepared.fetch_sub(1, std::memory_order_relaxed);
                TReadOnlyMemStream data(e.Data.data(), e.Data.size());
                more = PatchCallBack(e.Name.c_str(), e.Size, e.Flag, e.Raw, data, &e.Prepared);
                e.Prepared.reset();
            }
            if (!more) break;
        }
        if (batch.size() > 1) {
            std::lock_guard lk(spareLock);
            spare.push_back(std::move(batch));
        }
        batch.clear();
    }
    ahead.Stop();
}

bool TStorageManager::SingleFileCallBack(const char* Name, uint32_t Size, TVeskFileFlag, bool Raw,
                                         TStream& Data) {
    fLastFile = Name;
    // The override name is configured, so UTF-8 already.
    fFileTarget->AddNamed(fOverrideName, Data, Raw, Size);
    if (TargetWriteFailed() || TargetDamaged()) return false;
    return CountAndGoOn();
}

namespace {
// Clears the manager's view of the current source and target however a call
// ends, also when an error raised by a storage passes through it.
struct CurrentStorages {
    TStorage*& Source;
    TStorage*& Target;
    TStorageFile*& FilesTarget;
    ~CurrentStorages() {
        Source = Target = nullptr;
        FilesTarget = nullptr;
    }
};
} // namespace

bool TStorageManager::PatchFile(const std::string& Name) {
    fFileName = Name;
    fRefused.clear();
    fDamaged.clear();
    fWalkFailed = false;
    fStopped = false;
    if (!FileExists(Name)) {
        // Said, not left to the last error of another call: a patch whose
        // download vanished was not applied, and must not pass for one.
        fLastError = seFileNotFound;
        fErrorFile = Name;
        return false;
    }
    const TSourceKind kind = DetectType();
    if (kind == skNone) {
        fLastError = seInvalidFile;
        fErrorFile = Name;
        return false;
    }

    TPoolMemoryManager memory;
    std::unique_ptr<TStorage> source = NewSource(kind, &memory);
    CurrentStorages current{fSource, fTarget, fFilesTarget};
    fSource = source.get();
    if (!source->Open(Name)) {
        fLastError = source->LastError();
        fErrorFile = source->FileName().empty() ? Name : source->FileName();
        source->Close();
        return false;
    }

    std::unique_ptr<TStorage> target;
    std::string targetPath;
    if (source->TargetType() == dtGRF) {
        const std::string& named = source->TargetFile();
        const std::string targetName = named.empty() ? fDefaultGRF : AnsiToUtf8(named);
        if (targetName.empty()) {
            // No target named and no default GRF archive configured.
            fLastError = seOpenFailed;
            fErrorFile = fGameDir;
            source->Close();
            return false;
        }
        // The target's name may come from the download: it must name a file
        // inside the game folder like every other name from there.
        const TGamePathRefusal why = CheckGamePath(fGameDir, targetName, targetPath);
        if (why != gsOk) {
            fRefused.push_back({named.empty() ? targetName : named, why});
            fLastError = seInvalidFile;
            fErrorFile = Name;
            source->Close();
            return false;
        }
        target = std::make_unique<TStorageGRF>(&memory);
    } else {
        auto files = std::make_unique<TStorageFile>(&memory);
        files->SetGameDir(fGameDir);
        files->SetBatched(true);
        targetPath = fGameDir;
        fFilesTarget = files.get();
        target = std::move(files);
    }

    fTarget = target.get();
    bool result;
    try {
        result = target->Open(targetPath);
    } catch (const EStreamError& e) {
        // Creating a missing target archive on a full or read-only disk.
        NoteWriteFailure(e.what());
        fErrorFile = targetPath;
        source->Close();
        return false;
    }
    if (!result) {
        fLastError = target->LastError();
        fErrorFile = target->FileName().empty() ? targetPath : target->FileName();
    } else {
        fExtractCount = 0;
        try {
            if (fFilesTarget)
                WalkAhead(*source);
            else
                source->ExtractAll([this](const char* n, uint32_t s, TVeskFileFlag f, bool r,
                                          TStream& d) { return PatchCallBack(n, s, f, r, d); });
            if (fWalkFailed) {
                result = false; // reported by the callback that stopped the walk
                // The files written before the fault go in place, durable,
                // as each would have alone.
                if (fFilesTarget) fFilesTarget->Save();
            } else if (fStopped) {
                // Stopped on request: an archive is left as last saved (its
                // new entries are not in its table); replaced files are made
                // durable like any others.
                result = false;
                fLastError = seCancelled;
                fErrorFile = Name;
                if (fFilesTarget) fFilesTarget->Save();
            } else if (!target->Save()) {
                // Entries that never reach the disk are not applied.
                result = false;
                if (!TargetWriteFailed()) {
                    fLastError = target->LastError();
                    fErrorFile = target->FileName().empty() ? targetPath : target->FileName();
                }
            }
        } catch (const EWriteError& e) {
            // The archive's own write error (a full disk, most often) names
            // the cause; the download is not to blame.
            if (fFilesTarget) fRefused = fFilesTarget->Refused();
            fErrorFile = targetPath;
            NoteWriteFailure(e.what());
            result = false;
        } catch (...) {
            if (fFilesTarget) fRefused = fFilesTarget->Refused();
            throw;
        }
        if (fFilesTarget) fRefused = fFilesTarget->Refused();
    }
    target.reset();
    source->Close();
    return result;
}

bool TStorageManager::ExtractSingleFile(const std::string& Name,
                                        const std::string& AnOverrideName) {
    fFileName = Name;
    fOverrideName = AnOverrideName;
    fRefused.clear();
    fDamaged.clear();
    if (!FileExists(Name)) return false;
    const TSourceKind kind = DetectType();
    if (kind == skNone) return true;
    TStorage* source = kind == skVesk  ? static_cast<TStorage*>(fVeskProbe.get())
                       : kind == skGRF ? static_cast<TStorage*>(fGRFProbe.get())
                                       : static_cast<TStorage*>(fRGZProbe.get());
    CurrentStorages current{fSource, fTarget, fFilesTarget};
    fSource = source;
    if (!source->Open(Name)) {
        fLastError = source->LastError();
        fErrorFile = source->FileName().empty() ? Name : source->FileName();
        source->Close();
        return false;
    }
    fTarget = fFileTarget.get();
    fFilesTarget = fFileTarget.get();
    fFileTarget->Close();
    fFileTarget->ClearRefused();
    fExtractCount = 0;
    fExtractLimit = 1;
    bool result = true;
    try {
        source->ExtractAll([this](const char* n, uint32_t s, TVeskFileFlag f, bool r, TStream& d) {
            return SingleFileCallBack(n, s, f, r, d);
        });
        if (!fFileTarget->DamagedEntry().empty()) {
            result = false; // reported by the callback
        } else if (fFileTarget->WriteFailed() || !fTarget->Save()) {
            TargetWriteFailed();
            result = false;
        }
    } catch (...) {
        fRefused = fFileTarget->Refused();
        source->Close();
        throw;
    }
    fRefused = fFileTarget->Refused();
    source->Close();
    return result;
}

std::string TStorageManager::ErrorText(bool Relative) const {
    if (fLastError == seWriteFailed && !fErrorText.empty()) return fErrorText;
    std::string file = fErrorFile;
    std::string dir = fGameDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    if (Relative && !dir.empty() && file.size() > dir.size() &&
        file.compare(0, dir.size(), dir) == 0)
        file = file.substr(dir.size());
    std::string text = PatchErrorText(fLastError, file);
    if (fLastError == seDataCorrupt && !fDamaged.empty())
        text += ": entry " + AnsiToUtf8(fDamaged) + " is damaged";
    return text;
}

std::string PatchErrorText(TStorageError Error, const std::string& File) {
    switch (Error) {
    case seFileNotFound:
        return File + " not found!";
    case seFileInUse:
        return File + " is in use";
    case seInvalidFile:
        return File + " is an invalid file";
    case seInvalidWatermark:
        return File + " has invalid watermark";
    case seInvalidVersion:
        return File + " has invalid version";
    case seDataCorrupt:
        return File + " is corrupted";
    case seFileChanged:
        return File + " is modified";
    case seInvalidOperation:
        return "Invalid Operation";
    case seInternalError:
        return "Internal Error";
    case seOpenFailed:
        return "Cannot open " + File;
    case seWriteFailed:
        return "Cannot write " + File;
    case seCancelled:
        return "Cancelled";
    default:
        return "Unknown Error";
    }
}

} // namespace vesk
