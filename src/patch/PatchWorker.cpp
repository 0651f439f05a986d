#include "patch/PatchWorker.h"

#include "events/ComponentConst.h"
#include "platform/CrashReporter.h"
#include "platform/Paths.h"

#include <chrono>
#include <exception>

namespace vesk {

TPatchWorker::TPatchWorker(TPatchWorkerHost Host, TStatusUpdate OnStatusChange)
    : fStorageManager(std::make_unique<TStorageManager>()), fHost(std::move(Host)),
      fOnStatusChange(std::move(OnStatusChange)) {
    if (fHost.Cancelled) fStorageManager->SetStopCheck(fHost.Cancelled);
}

TPatchWorker::~TPatchWorker() {
    Terminate();
    WaitFor();
    TPatchQueueItem* item;
    while (fPendingList.Dequeue(item))
        delete item;
}

void TPatchWorker::Start() {
    if (!fThread.joinable())
        fThread = std::thread([this] {
            PrepareThreadForCrashReports();
            Execute();
        });
}

void TPatchWorker::WaitFor() {
    if (fThread.joinable()) fThread.join();
}

void TPatchWorker::Add(const std::string& AFile, uint32_t PatchID, const std::string& PatchName) {
    fPendingList.Enqueue(new TPatchQueueItem{AFile, PatchID, PatchName});
    {
        std::lock_guard lk(fWakeLock);
        fWakeRequested = true;
    }
    fWake.notify_one();
}

void TPatchWorker::Terminate() {
    fTerminated.store(true);
    {
        std::lock_guard lk(fWakeLock);
        fWakeRequested = true;
    }
    fWake.notify_one();
}

void TPatchWorker::WaitForPass(std::chrono::milliseconds Timeout) {
    std::unique_lock lk(fWakeLock);
    const uint64_t passes = fPasses;
    fPassEnded.wait_for(lk, Timeout, [&] { return fPasses != passes || fFinished.load(); });
}

TStorageError TPatchWorker::LastError() const {
    return fLastError.load();
}

std::string TPatchWorker::ErrorText() const {
    std::lock_guard lk(fErrorLock);
    return fErrorText;
}

bool TPatchWorker::Idle() {
    bool idle = false;
    fPendingList.WithLock([&](uint32_t Count) { idle = Count == 0 && !fWorking.load(); });
    return idle;
}

TStorageError TPatchWorker::Finish() {
    while (!Idle() && fLastError.load() == seSuccess && !fFinished.load() &&
           !(fHost.Cancelled && fHost.Cancelled()))
        WaitForPass(std::chrono::milliseconds(10));
    Terminate();
    WaitFor();
    // Only now is the worker's last word final: a file taken up just before
    // it was stopped has been finished and its outcome recorded.
    return fLastError.load();
}

size_t TPatchWorker::DiscardQueued(const std::function<bool(const std::string&)>& Keep) {
    size_t n = 0;
    TPatchQueueItem* raw = nullptr;
    while (fPendingList.Dequeue(raw)) {
        std::unique_ptr<TPatchQueueItem> item(raw);
        if (!Keep || !Keep(item->FileName)) DeleteFile(item->FileName);
        ++n;
    }
    return n;
}

bool TPatchWorker::IsQueued(const std::string& Path) {
    bool found = false;
    fPendingList.ForEach([&](TPatchQueueItem* Item) { found = found || Item->FileName == Path; });
    return found;
}

namespace {
// Names under the game folder are shown as the player knows them: relative.
std::string DisplayName(const std::string& GameDir, const std::string& Name) {
    std::string dir = GameDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    if (!dir.empty() && Name.size() > dir.size() && Name.compare(0, dir.size(), dir) == 0)
        return Name.substr(dir.size());
    return Name;
}

void ReplaceAll(std::string& Text, const std::string& What, const std::string& By) {
    if (What.empty()) return;
    for (size_t p = Text.find(What); p != std::string::npos; p = Text.find(What, p + By.size()))
        Text.replace(p, What.size(), By);
}
} // namespace

std::string TPatchWorker::NamePatch(std::string Text, const TPatchQueueItem& Item) const {
    // The download's own name means nothing to a player or an operator: it
    // is a random name, gone once the run ends. The patch is named instead.
    const std::string patch = Item.PatchName.empty()
                                  ? std::string("patch ") + std::to_string(Item.PatchID)
                                  : Item.PatchName;
    const std::string shown = DisplayName(fStorageManager->GameDir(), Item.FileName);
    for (const std::string& name : {Item.FileName + ".temp", shown + ".temp", Item.FileName, shown})
        ReplaceAll(Text, name, patch);
    if (Text.find(patch) == std::string::npos) Text += " (while applying " + patch + ")";
    return Text;
}

void TPatchWorker::Stop(TStorageError Error, const std::string& Text) {
    {
        std::lock_guard lk(fErrorLock);
        fErrorText = Text;
    }
    fLastError.store(Error);
    if (fOnStatusChange) fOnStatusChange(Text);
}

bool TPatchWorker::ApplyItem(const TPatchQueueItem& Item) {
    if (fHost.BeforeApply) fHost.BeforeApply(Item);
    bool applied = false;
    try {
        applied = fStorageManager->PatchFile(Item.FileName);
    } catch (const std::exception&) {
        // An archive that makes a storage raise is treated as damaged: the
        // worker stops like after any failure with an error code.
        if (fHost.Applied) fHost.Applied(Item, false, fStorageManager->ExtractCount());
        DeleteFile(Item.FileName);
        Stop(seDataCorrupt, NamePatch(PatchErrorText(seDataCorrupt, Item.FileName), Item));
        return false;
    }
    if (!applied && fStorageManager->Stopped()) {
        // Cancelled between two entries: the number stays at the last whole
        // patch, and the next run downloads this one again.
        DeleteFile(Item.FileName);
        fStoppedOnCancel.store(true);
        return false;
    }
    if (fHost.Applied) fHost.Applied(Item, applied, fStorageManager->ExtractCount());
    if (!applied) {
        // A failure without an error code is a failure all the same: going
        // on would record later numbers over a patch never applied. The
        // download is of no further use: the next run fetches it again.
        const TStorageError error = fStorageManager->LastError();
        const std::string text = NamePatch(error == seSuccess ? PatchErrorText(seSuccess, "")
                                                              : fStorageManager->ErrorText(true),
                                           Item);
        DeleteFile(Item.FileName);
        Stop(error == seSuccess ? seInternalError : error, text);
        return false;
    }
    // The archive is applied; what follows must not end the thread either.
    try {
        std::string error;
        if (fHost.SetPatchID && !fHost.SetPatchID(Item.PatchID, error)) {
            // The files are in place but the number is not: the next run
            // applies this patch again. The download is of no further use.
            DeleteFile(Item.FileName);
            Stop(seWriteFailed, error);
            return false;
        }
        DeleteFile(Item.FileName);
    } catch (const std::exception& e) {
        DeleteFile(Item.FileName); // applied all the same
        Stop(seInternalError,
             "Cannot record patch " + std::to_string(Item.PatchID) + ": " + e.what());
        return false;
    }
    return true;
}

bool TPatchWorker::CancelRequested() const {
    return fHost.Cancelled && fHost.Cancelled();
}

void TPatchWorker::ApplyPending() {
    TPatchQueueItem* raw = nullptr;
    // The worker counts as working from the moment the item leaves the queue,
    // so the module never sees an empty queue and an idle worker in between.
    while (!CancelRequested() && fPendingList.Dequeue(raw, [this] { fWorking.store(true); })) {
        std::unique_ptr<TPatchQueueItem> item(raw);
        if (fHost.Signal) fHost.Signal(cSignalLockUI);
        if (fOnStatusChange) fOnStatusChange(fHost.SavingText);
        if (!ApplyItem(*item)) return;
    }
}

void TPatchWorker::Execute() {
    while (fLastError.load() == seSuccess) {
        try {
            ApplyPending();
            if (fHost.Signal) fHost.Signal(cSignalUnlockUI);
        } catch (const std::exception& e) {
            // A report that failed (out of memory, most likely) ends the work
            // in order instead of the process.
            std::lock_guard lk(fErrorLock);
            fErrorText = e.what();
            fLastError.store(seInternalError);
        }
        fWorking.store(false);
        std::unique_lock lk(fWakeLock);
        ++fPasses;
        fPassEnded.notify_all();
        if (fTerminated.load() || fLastError.load() != seSuccess || fStoppedOnCancel.load() ||
            CancelRequested())
            break;
        fWake.wait_for(lk, std::chrono::milliseconds(10), [this] { return fWakeRequested; });
        fWakeRequested = false;
    }
    {
        std::lock_guard lk(fWakeLock);
        fFinished.store(true);
    }
    fPassEnded.notify_all();
}

} // namespace vesk
