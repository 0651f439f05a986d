#include "patch/ModulePatch.h"

#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/RemoteOptions.h"
#include "patch/EngineContext.h"
#include "patch/MainWorker.h"
#include "patch/PatchList.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/RawIO.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

namespace vesk {

namespace {

// Bytes of a kept download between two flushes of it.
constexpr int64_t kKeptFlushStep = int64_t(16) << 20;

// One generator for the process, seeded once from the clock.
uint32_t RandomBelow(uint32_t Limit) {
    static std::mutex lock;
    static std::mt19937 gen(uint32_t(std::chrono::system_clock::now().time_since_epoch().count() ^
                                     uint32_t(CurrentProcessId())));
    std::lock_guard lk(lock);
    return std::uniform_int_distribution<uint32_t>(0, Limit - 1)(gen);
}

uint32_t TickCount() {
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

bool IsUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

} // namespace

std::string TempNameLead(const std::string& Name) {
    if (Name.empty()) return "p";
    const auto c = static_cast<unsigned char>(Name[0]);
    if (c < 0x80) {
        // Only letters, digits and "_": anything else could make a hidden
        // file, an option-like name or a path separator.
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        return ok ? std::string(1, char(c)) : "p";
    }
    const size_t n = Utf8SequenceAt(Name);
    return n ? Name.substr(0, n) : "p";
}

std::string PatchTempName(const std::string& FileName) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", unsigned(RandomBelow(65535)));
    return TempNameLead(FileName) + "_" + hex + ".tmp";
}

bool IsPatchTempName(const std::string& Name) {
    // lead + "_" + four hex digits + ".tmp"
    if (Name.size() < 10) return false;
    const size_t leadLen = Name.size() - 9;
    const std::string lead = Name.substr(0, leadLen);
    if (TempNameLead(lead) != lead || Name[leadLen] != '_') return false;
    for (size_t i = leadLen + 1; i < leadLen + 5; ++i)
        if (!IsUpperHex(Name[i])) return false;
    return Name.compare(leadLen + 5, 4, ".tmp") == 0;
}

bool IsPatchLeftoverName(const std::string& Name) {
    constexpr std::string_view side = ".temp";
    if (Name.size() > side.size() &&
        Name.compare(Name.size() - side.size(), side.size(), side) == 0)
        return IsPatchTempName(Name.substr(0, Name.size() - side.size()));
    return IsPatchTempName(Name);
}

std::string SizeToText(uint64_t Size) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    uint32_t v = uint32_t(Size);
    int u = 0;
    while ((v >> 10) != 0 && u < 4) {
        v >>= 10;
        ++u;
    }
    return std::to_string(v) + " " + units[u];
}

std::string FormatStatusText(const std::string& Format, const std::string& Arg) {
    std::string out;
    out.reserve(Format.size() + Arg.size());
    for (size_t i = 0; i < Format.size(); ++i) {
        if (Format[i] == '%' && i + 1 < Format.size()) {
            if (Format[i + 1] == 's') {
                out += Arg;
                ++i;
                continue;
            }
            if (Format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += Format[i];
    }
    return out;
}

std::string RetryText(const std::string& Format, int Attempt, int Of) {
    const std::string attempt = std::to_string(Attempt), of = std::to_string(Of);
    if (Format.empty()) return "Connection lost, retrying (" + attempt + " of " + of + ")...";
    // The first "%s" is the retry's number, the next the retries allowed.
    std::string out;
    int used = 0;
    for (size_t i = 0; i < Format.size(); ++i) {
        if (Format[i] == '%' && i + 1 < Format.size() && Format[i + 1] == 's') {
            out += used == 0 ? attempt : used == 1 ? of : std::string();
            ++used;
            ++i;
        } else if (Format[i] == '%' && i + 1 < Format.size() && Format[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += Format[i];
        }
    }
    return out;
}

TModulePatch::~TModulePatch() {
    // The apply thread reports into this module (its status text and lock):
    // it must be stopped before those members go, also when an error left
    // Run early.
    if (fPatchWorker) {
        fPatchWorker->Terminate();
        fPatchWorker->WaitFor();
        fPatchWorker.reset();
    }
}

std::string TModulePatch::GettingFileText(const std::string& FileName) const {
    return FormatStatusText(fWorker.Context().Language->LangGettingFile(), FileName);
}

std::string TModulePatch::NewTempFile(const std::string& FileName) {
    const std::string& dir = fWorker.Context().AppFolder();
    const std::string first = PatchTempName(FileName);
    // Start at the random name and walk on from there: a name is taken only
    // when no file of that name exists, so a file still waiting in the queue
    // (or being applied) is never replaced.
    const std::string lead = TempNameLead(FileName);
    uint32_t number = uint32_t(std::stoul(first.substr(lead.size() + 1, 4), nullptr, 16));
    for (uint32_t tries = 0; tries < 65535; ++tries, number = (number + 1) % 65535) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", unsigned(number));
        const std::string path = JoinPath(dir, lead + "_" + hex + ".tmp");
        if (fPatchWorker->IsQueued(path)) continue;
        const int fd = CreateNewFile(path);
        if (fd >= 0) {
            CloseFd(fd);
            return path;
        }
        if (errno != EEXIST) return "";
    }
    return "";
}

void TModulePatch::SweepLeftovers() {
    // Temporary files of runs that were interrupted (or whose application
    // failed) would otherwise pile up in the program folder: downloads, and
    // the inflated content of an RGZ download cut off while it was applied.
    // Only a run that holds the folder may judge what is left over: another
    // patcher's queued downloads look just the same.
    if (!fWorker.HoldsGameLock()) return;
    const std::string& dir = fWorker.Context().AppFolder();
    for (const std::string& name : ListDirectory(dir)) {
        if (!IsPatchLeftoverName(name)) continue;
        const std::string path = JoinPath(dir, name);
        if (FileExists(path) && !FileInUse(path)) DeleteFile(path);
    }
}

TModuleRunResult TModulePatch::Run() {
    TEngineContext& ctx = fWorker.Context();
    TModuleRunResult result = mrrSuccess;

    SweepLeftovers();

    TPatchWorkerHost host;
    host.Signal = [this](const char* Name) { fWorker.SignalUI(Name, ueNone); };
    host.SetPatchID = [this](uint32_t ID, std::string& Error) {
        return fWorker.SetPatchID(ID, &Error);
    };
    host.SavingText = ctx.Language->LangSavingRes();
    host.Cancelled = [this] { return fWorker.Cancelled(); };
    if (ctx.Hooks().OnApplied)
        host.Applied = [&ctx](const TPatchQueueItem& Item, bool Applied, uint32_t Entries) {
            TApplyReport r;
            r.PatchID = Item.PatchID;
            r.FileName = Item.PatchName;
            r.Success = Applied;
            r.Entries = Entries;
            ctx.Hooks().OnApplied(r);
        };
    fPatchWorker = std::make_unique<TPatchWorker>(
        std::move(host), [this](const std::string& S) { PatchStatusUpdate(S); });
    fPatchWorker->StorageManager().SetGameDir(ctx.AppFolder());
    if (ctx.LocalOptions)
        fPatchWorker->StorageManager().SetDefaultGRF(ctx.LocalOptions->Main->DefaultGRF());
    {
        std::lock_guard lk(fPatchStatusLock);
        fWaitingForPatchWorker = false;
    }
    fPatchWorker->Start();

    fPending.clear();
    if (TPatchList* list = fWorker.PatchList()) {
        TPending item;
        while (list->GetNext(item.FileName)) {
            item.ID = list->LastID();
            fPending.push_back(item);
        }
    }
    const bool keeping = PrepareKept();

    // Up to Connections patches are fetched at once, each connection through
    // its own clients, so that its connections are kept alive from file to
    // file; the hosts given up are the run's.
    const size_t connections =
        std::min(fPending.size(),
                 size_t(ctx.RemoteConfig ? ctx.RemoteConfig->Connections() : cDefaultConnections));
    THostList& hosts = fWorker.FileHosts();
    TPatchWorker* applier = fPatchWorker.get();
    std::vector<std::unique_ptr<TSlot>> slots;
    for (size_t n = 0; n < connections; ++n) {
        auto slot = std::make_unique<TSlot>();
        TSlot* s = slot.get();
        s->Number = int(n + 1);
        // A patch that failed to apply ends the downloads: the ones running
        // break off, and no later patch is fetched only to be thrown away.
        // So does a failed download for the patches after it.
        s->Fetch = std::make_unique<THostFetch>(fWorker, hosts, 0, [this, applier, s] {
            return applier->LastError() != seSuccess || fQuit.load() ||
                   s->Index > fStopAfter.load();
        });
        s->Fetch->SetOnWorkBegin(
            [this, s](TNetworkComponent*, int64_t Max) { PatchWorkBegin(*s, Max); });
        s->Fetch->SetOnWork([this, s](TNetworkComponent*, int64_t Count) { PatchWork(*s, Count); });
        s->Fetch->SetOnRetry([this, &ctx](const TRetryNotice& N) {
            fWorker.SetStatus(RetryText(ctx.Language->LangRetrying(), N.Attempt, N.Of));
        });
        if (keeping)
            s->Fetch->SetOnIdentity(
                [this, s](const TFileIdentity& Id) { return KeptIdentity(*s, Id); });
        slots.push_back(std::move(slot));
    }
    fNext = fShown = 0;
    fKeptNames.clear();
    fBar = {};
    fStopAfter = SIZE_MAX;
    fQuit = false;
    if (!fPending.empty()) fWorker.SetStatus(GettingFileText(fPending[0].FileName));

    std::vector<std::thread> threads;
    // The connections' threads use this module's members: they end before
    // Run does, also when it leaves by an exception.
    struct TJoin {
        TModulePatch& Self;
        std::vector<std::thread>& Threads;
        ~TJoin() {
            Self.fQuit = true;
            Self.fDone.notify_all();
            for (std::thread& t : Threads)
                if (t.joinable()) t.join();
        }
    } join{*this, threads};
    for (auto& slot : slots)
        threads.emplace_back([this, s = slot.get()] { Download(*s); });

    // Handed over in list order, each as soon as it and all before it are
    // fetched: the patches are applied one at a time and in order.
    std::string downloadFailure; // the status text of a failed download
    size_t handed = 0;
    for (; handed < fPending.size(); ++handed) {
        std::unique_lock lk(fLock);
        TPending& item = fPending[handed];
        bool stop = false;
        while (item.State != TPending::Got && item.State != TPending::Failed) {
            // Nothing takes a patch up once the run stops.
            stop = item.State == TPending::Waiting &&
                   (fWorker.Cancelled() || applier->LastError() != seSuccess ||
                    handed > fStopAfter.load());
            if (stop) break;
            fDone.wait_for(lk, std::chrono::milliseconds(100));
        }
        if (stop) break;
        if (item.State == TPending::Got) {
            lk.unlock();
            fPatchWorker->Add(item.File, item.ID, item.FileName);
            continue;
        }
        // Broken off for a failed application or a cancel: that is the news,
        // not the transfer.
        if (!item.Stopped && !fWorker.Cancelled() && applier->LastError() == seSuccess) {
            result = mrrError;
            fWorker.SetFailure(item.Failure);
            downloadFailure = item.FailureStatus;
            fWorker.SetStatus(downloadFailure);
        }
        break;
    }
    // The downloads of patches after the last one handed over stop.
    fStopAfter = handed;
    fQuit = true;
    fDone.notify_all();
    for (std::thread& t : threads)
        t.join();
    threads.clear();
    slots.clear();
    // Fetched but never handed over: a temporary file goes; a kept part stays
    // for the next run.
    for (size_t i = handed; i < fPending.size(); ++i)
        if (fPending[i].State == TPending::Got && !fPending[i].Keep) DeleteFile(fPending[i].File);

    {
        // Under the same lock as the worker's reports, so the last text the
        // worker reported is also the last one shown. A failed download
        // keeps its text on screen meanwhile.
        std::lock_guard lk(fPatchStatusLock);
        fWaitingForPatchWorker = true;
        if (!fPatchStatus.empty() && downloadFailure.empty()) fWorker.SetStatus(fPatchStatus);
    }

    // Success is decided from the worker's final error, once it has stopped.
    // Patches queued behind one that failed (or behind a cancel) are never
    // applied: a temporary download goes, a kept one stays for the next run,
    // which then asks only for its last byte.
    const TStorageError error = fPatchWorker->Finish();
    const std::string keptFolder = fKept ? fKept->Folder() + "/" : std::string();
    fPatchWorker->DiscardQueued([&keptFolder](const std::string& File) {
        return !keptFolder.empty() && File.compare(0, keptFolder.size(), keptFolder) == 0;
    });
    // Records of downloads applied since (the apply removed their bytes) go,
    // and with them the folder once nothing is kept in it.
    if (fKept) {
        fKept->Sweep(PendingNames());
        RemoveEmptyFolder(fKept->Folder());
    }
    if (fWorker.Cancelled()) {
        fPatchWorker.reset();
        return mrrEmergBreak;
    }
    if (error != seSuccess) {
        // The first patch that failed is the one that failed to apply: every
        // queued download comes before a failed one in the list.
        result = mrrError;
        const std::string why = fPatchWorker->ErrorText();
        fWorker.SetFailure(why);
        if (fWorker.Status() != why) fWorker.SetStatus(why);
    } else if (!downloadFailure.empty() && fWorker.Status() != downloadFailure) {
        // The worker's texts for the patches before it came since.
        fWorker.SetStatus(downloadFailure);
    }
    fPatchWorker.reset();
    return result;
}

void TModulePatch::Download(TSlot& Slot) {
    const auto& verbose = fWorker.Context().Hooks().OnVerbose;
    for (;;) {
        size_t index = 0;
        {
            std::lock_guard lk(fLock);
            if (fQuit || fNext >= fPending.size() || fNext > fStopAfter.load() ||
                fWorker.Cancelled() || fPatchWorker->LastError() != seSuccess)
                return;
            index = fNext++;
            TPending& item = fPending[index];
            item.State = TPending::Fetching;
            // A download is kept across runs unless this run fetches the same
            // file's bytes already (a list that names it twice): they may
            // still wait or be applied.
            item.Keep = fKept && fKeptNames.insert(item.FileName).second;
            Slot.Index = index;
        }
        if (verbose && fPending.size() > 1 && fStopAfter.load() == SIZE_MAX)
            verbose("connection " + std::to_string(Slot.Number) + ": " + fPending[index].FileName);
        Fetch(Slot, fPending[index]);
        fDone.notify_all();
    }
}

void TModulePatch::Fetch(TSlot& Slot, TPending& Item) {
    TEngineContext& ctx = fWorker.Context();
    const std::string& name = Item.FileName;
    std::string file;
    bool got = false;
    std::string error; // an error no download reports by itself
    try {
        if (Item.Keep) {
            file = fKept->PartPath(name);
            got = GetKept(Slot, Item);
        } else {
            file = NewTempFile(name);
            if (!file.empty()) {
                // Opened as it is (just made, empty), not truncated: on ext4 a
                // file truncated to nothing is written to the disk as soon as
                // it is closed, and a download is deleted once applied.
                TFileStream out(file, fmOpenReadWrite);
                got = Slot.Fetch->Get(name, out, name);
            }
        }
    } catch (const EVeskError&) {
        got = false;
    } catch (const std::exception& e) {
        got = false;
        error = e.what();
    }
    if (!got && !file.empty() && !Item.Keep) DeleteFile(file);
    const bool stopped =
        !got && (fWorker.Cancelled() || fQuit.load() || fPatchWorker->LastError() != seSuccess ||
                 Slot.Index > fStopAfter.load());
    std::string failure, status;
    if (!got && !stopped) {
        const std::string fileURL = ctx.RemoteConfig ? ctx.RemoteConfig->FileURL() : std::string();
        const THostFetch& fetch = *Slot.Fetch;
        // No client for any file address: the downloads cannot happen.
        failure = !error.empty()     ? name + " could not be downloaded: " + error
                  : fetch.NoClient() ? "no download client for the file address \"" + fileURL + "\""
                  : fWorker.FileHosts().Count() <= 1
                      ? name + " could not be downloaded from " + fileURL
                      : name + " could not be downloaded from any host: " + fetch.Hosts();
        status = fetch.Explain(FormatStatusText(ctx.Language->LangFailedToGet(), name));
    }
    std::lock_guard lk(fLock);
    Item.File = file;
    Item.Stopped = stopped;
    Item.Failure = failure;
    Item.FailureStatus = status;
    Item.State = got ? TPending::Got : TPending::Failed;
    // A failed download ends the run after the patches before it: those
    // after it are not needed.
    if (!got && !stopped) {
        size_t at = fStopAfter.load();
        while (Slot.Index < at && !fStopAfter.compare_exchange_weak(at, Slot.Index)) {
        }
    }
    AdvanceShown();
}

void TModulePatch::AdvanceShown() {
    const size_t before = fShown;
    while (fShown < fPending.size() && fPending[fShown].State == TPending::Got)
        ++fShown;
    if (fShown == before || fShown >= fPending.size() || fShown > fStopAfter.load()) return;
    // The bar now follows the next patch, from where its download stands.
    const TPending& item = fPending[fShown];
    fBar = {};
    fWorker.SetStatus(GettingFileText(item.FileName));
    if (!item.Begun) return;
    fWorker.SignalUI(cSignalProgress, uePart, IntegerValue(0));
    fWorker.SignalUI(cSignalProgress, ueMax, IntegerValue(item.Size));
    fBar.Begun = true;
    fBar.Size = item.Size;
    if (item.Count > 0) {
        fWorker.SignalUI(cSignalProgress, uePart, IntegerValue(item.Count));
        fBar.Shown = item.Count;
    }
}

std::set<std::string> TModulePatch::PendingNames() const {
    // The patches a run would fetch, as GetNext hands them out: from the
    // first one numbered above the stored number to the end of the list.
    std::set<std::string> pending;
    const TPatchList* list = fWorker.PatchList();
    if (!list) return pending;
    bool reached = false;
    for (const TPatchItem& item : list->Items()) {
        reached = reached || item.ID > fWorker.PatchID();
        if (reached) pending.insert(item.FileName);
    }
    return pending;
}

bool TModulePatch::PrepareKept() {
    // Another patcher's downloads look just the same: only the run that
    // holds the folder keeps, continues or removes any.
    TPatchList* list = fWorker.PatchList();
    if (!fWorker.HoldsGameLock() || !list) return false;
    auto store = std::make_unique<TDownloadStore>(fWorker.Context().AppFolder());
    // A flush and a record every so many bytes: what a power cut can cost
    // against what the flushes cost. Tests shorten it to see it happen.
    fKeptStep = kKeptFlushStep;
    if (const char* step = std::getenv("VESK_TEST_KEEP_STEP"); step && std::atoll(step) > 0)
        fKeptStep = std::atoll(step);
    const std::set<std::string> pending = PendingNames();
    store->Sweep(pending);
    if (pending.empty() || !store->Prepare()) return false;
    fKept = std::move(store);
    return true;
}

bool TModulePatch::GetKept(TSlot& Slot, TPending& Item) {
    const std::string& Name = Item.FileName;
    const std::string partPath = fKept->PartPath(Name);
    TPartialRecord record;
    const bool haveRecord = fKept->Load(Name, record);
    int64_t have = FileSizeOf(partPath);
    // After a restart the part's tail past what was flushed may hold zeros or
    // stale blocks: only the flushed bytes are continued.
    if (haveRecord) have = ResumableLength(record, have, fKept->Boot());
    // Only bytes whose file the server can still vouch for are continued: a
    // size to stay within, and over HTTP a validator for If-Range.
    const bool usable =
        haveRecord && have > 0 && (record.Size == 0 || have <= record.Size) &&
        (NetworkModeOf(record.URL) == nmFTP ? record.Size > 0 : !record.Validator.empty());
    if (!usable) fKept->DropRecord(Name);
    // A download that was whole but never applied still asks for its last
    // byte: that answer tells whether the server's file is still this one.
    if (usable && have == record.Size) --have;
    bool got = false;
    int64_t kept = 0;
    try {
        TFileStream part(partPath, fmOpenOrCreate);
        if (!usable && part.Size() != 0) part.SetSize(0);
        if (usable && part.Size() != have) part.SetSize(have);
        part.Seek(0, soEnd);
        Slot.Part = &part;
        Slot.Record = usable ? record : TPartialRecord{};
        Slot.RecordOnDisk = usable;
        TResumePlan plan;
        if (usable) {
            plan.URL = record.URL;
            plan.Offset = have;
            plan.Validator = record.Validator;
            // The kept bytes came in an earlier run: they are no speed.
            std::lock_guard lk(fLock);
            Item.Count = have;
        }
        got = Slot.Fetch->Get(Name, part, Name, usable && have > 0 ? &plan : nullptr);
        kept = got ? part.Size() : std::min(Slot.Fetch->KeptBytes(), part.Size());
        // An error page after the file's bytes is no part of it.
        if (!got && part.Size() != kept) part.SetSize(kept);
        // Kept for a later run: flushed, and the record says so, so that
        // even a power cut before then keeps them.
        if (!got && kept > 0 && Slot.RecordOnDisk && !Slot.Fetch->BadSignature())
            KeptCheckpoint(Slot);
        // Whole: it stays where it is, durable, until it has been applied
        // (the apply deletes it), so a run that ends first has it at hand.
        if (got) part.Flush();
    } catch (const EVeskError&) {
        got = false;
        kept = 0;
    }
    Slot.Part = nullptr;
    if (got) return true;
    // What came is kept for the next run, when its record says what it is.
    if (kept == 0 || !Slot.RecordOnDisk || Slot.Fetch->BadSignature()) fKept->Drop(Name);
    return false;
}

bool TModulePatch::KeptIdentity(TSlot& Slot, const TFileIdentity& Id) {
    const std::string& Name = fPending[Slot.Index].FileName;
    if (!Slot.Part || !fKept) return true;
    if (!Id.FileAnswer) {
        // An error page is about to follow the kept bytes: until they are cut
        // back to the file's own, no record vouches for them.
        if (Slot.RecordOnDisk) fKept->DropRecord(Name);
        Slot.RecordOnDisk = false;
        return true;
    }
    TPartialRecord now;
    now.Name = Name;
    now.URL = URLForDisplay(Id.URL);
    now.Size = Id.Size;
    now.Validator = Id.Validator;
    if (Id.Offset > 0) {
        // The kept bytes are continued: the file must be the one they came
        // from. (HTTP's If-Range already made sure; FTP has only this.)
        if (Slot.Record.Name.empty() || Slot.Record.URL != now.URL) return false;
        if (Slot.Record.Size > 0 && now.Size > 0 && Slot.Record.Size != now.Size) return false;
        // FTP tells the time of the file or never; HTTP may leave the
        // validator out of a partial answer.
        const bool differs = NetworkModeOf(now.URL) == nmFTP
                                 ? now.Validator != Slot.Record.Validator
                                 : !now.Validator.empty() && now.Validator != Slot.Record.Validator;
        if (differs) return false;
        if (now.Size == 0) now.Size = Slot.Record.Size;
        if (now.Validator.empty()) now.Validator = Slot.Record.Validator;
    } else if (Slot.Part->Size() != 0) {
        // Not cut back to the start: nothing can vouch for these bytes.
        if (Slot.RecordOnDisk) fKept->DropRecord(Name);
        Slot.RecordOnDisk = false;
        Slot.Record = {};
        return true;
    }
    Slot.Record = now;
    // Over HTTP only a validator lets a later run ask for the rest safely.
    const bool keepable = NetworkModeOf(now.URL) == nmFTP ? now.Size > 0 : !now.Validator.empty();
    if (!keepable) {
        if (Slot.RecordOnDisk) fKept->DropRecord(Name);
        Slot.RecordOnDisk = false;
        return true;
    }
    // A record of this boot for these very bytes stands (unless the part was
    // cut back below what it says is durable).
    TPartialRecord onDisk;
    if (Slot.RecordOnDisk && fKept->Load(Name, onDisk) && onDisk.SameFile(now) &&
        onDisk.Boot == fKept->Boot() && !onDisk.Boot.empty() &&
        onDisk.Durable <= Slot.Part->Size()) {
        Slot.Record = onDisk;
        return true;
    }
    // The part is flushed as it stands (cut back, or empty) before a record
    // can vouch for it, so a power cut never pairs the record with older bytes.
    Slot.Part->Flush();
    now.Durable = Slot.Part->Size();
    Slot.RecordOnDisk = fKept->Save(now);
    Slot.Record = now;
    return true;
}

void TModulePatch::KeptCheckpoint(TSlot& Slot) {
    if (!Slot.Part || !fKept || !Slot.RecordOnDisk) return;
    // Called from the transfer's progress: a failed flush only means the
    // record keeps the length it had.
    try {
        Slot.Part->Flush();
        TPartialRecord r = Slot.Record;
        r.Durable = Slot.Part->Size();
        if (fKept->Save(r)) Slot.Record = r;
    } catch (const EVeskError&) {
    }
}

void TModulePatch::PatchWorkBegin(TSlot& Slot, int64_t AWorkCountMax) {
    if (AWorkCountMax <= 0) return;
    std::lock_guard lk(fLock);
    TPending& item = fPending[Slot.Index];
    item.Begun = true;
    item.Size = AWorkCountMax;
    if (Slot.Index != fShown) return;
    // A retry of the same file announces it again: the bar stays where it is.
    if (fBar.Begun && AWorkCountMax == fBar.Size) return;
    if (!fBar.Begun) fWorker.SignalUI(cSignalProgress, uePart, IntegerValue(0));
    fWorker.SignalUI(cSignalProgress, ueMax, IntegerValue(AWorkCountMax));
    fBar.Begun = true;
    fBar.Size = AWorkCountMax;
    fBar.LastTick = 0;
}

void TSpeedWindow::Add(std::chrono::steady_clock::time_point Now, int64_t Bytes) {
    if (Bytes > 0) {
        fTotal += Bytes;
        fLastByte = Now;
        if (fSamples.empty()) fSamples.push_back({Now, fTotal - Bytes});
    }
    if (fSamples.empty()) return;
    fSamples.push_back({Now, fTotal});
    while (fSamples.size() > 2 && Now - fSamples[1].first >= kWindow)
        fSamples.pop_front();
}

uint64_t TSpeedWindow::Rate(std::chrono::steady_clock::time_point Now) const {
    if (fSamples.empty() || Stalled(Now)) return 0;
    const auto& [when, bytes] = fSamples.front();
    const double span = std::chrono::duration<double>(Now - when).count();
    // A rate over less than a quarter second says little; the first one
    // shows as soon as that much has passed.
    if (span < 0.25) return fShown;
    const double rate = double(fTotal - bytes) / span;
    return uint64_t(rate);
}

bool TSpeedWindow::Stalled(std::chrono::steady_clock::time_point Now) const {
    return !fSamples.empty() && Now - fLastByte >= kQuiet;
}

void TModulePatch::PatchWork(TSlot& Slot, int64_t AWorkCount) {
    // The connection's own part is flushed outside the lock: the others go on.
    if (Slot.Part && Slot.RecordOnDisk && Slot.Part->Size() - Slot.Record.Durable >= fKeptStep)
        KeptCheckpoint(Slot);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(fLock);
    TPending& item = fPending[Slot.Index];
    // Counts are per file and may start over (a server that sends the file
    // whole again): only growth counts toward the run's speed, which is all
    // connections' together.
    fSpeedWindow.Add(now, AWorkCount > item.Count ? AWorkCount - item.Count : 0);
    item.Count = AWorkCount;
    if (now - fSpeedWindow.fShownAt >= std::chrono::milliseconds(250) ||
        fSpeedWindow.Stalled(now)) {
        fSpeedWindow.fShown = fSpeedWindow.Rate(now);
        fSpeedWindow.fShownAt = now;
    }
    // The status names the first patch not yet fetched.
    const std::string getting =
        GettingFileText(fShown < fPending.size() ? fPending[fShown].FileName : item.FileName);
    if (fSpeedWindow.Stalled(now))
        fWorker.SetStatus(getting + " [0 B/S] - waiting for the server...");
    else
        fWorker.SetStatus(getting + " [" + SizeToText(fSpeedWindow.fShown) + "/S]");

    // The bar follows that patch alone, and never goes back, not even for a
    // file that starts over.
    if (Slot.Index != fShown || AWorkCount <= fBar.Shown) return;
    const uint32_t tick = TickCount();
    if (uint32_t(tick - fBar.LastTick) < 20 && AWorkCount < fBar.Size - 10) return;
    fWorker.SignalUI(cSignalProgress, uePart, IntegerValue(AWorkCount));
    fBar.Shown = AWorkCount;
    fBar.LastTick = tick;
}

void TModulePatch::PatchStatusUpdate(const std::string& Status) {
    std::lock_guard lk(fPatchStatusLock);
    fPatchStatus = Status;
    if (fWaitingForPatchWorker) fWorker.SetStatus(Status);
}

} // namespace vesk
