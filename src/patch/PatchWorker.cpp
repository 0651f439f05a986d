#include "patch/PatchWorker.h"

#include "events/ComponentConst.h"
#include "platform/Paths.h"

#include <chrono>
#include <exception>

namespace vesk {

TPatchWorker::TPatchWorker(TPatchWorkerHost Host, TStatusUpdate OnStatusChange)
    : fStorageManager(std::make_unique<TStorageManager>()), fHost(std::move(Host)),
      fOnStatusChange(std::move(OnStatusChange)) {}

TPatchWorker::~TPatchWorker() {
    Terminate();
    WaitFor();
    TPatchQueueItem* item;
    while (fPendingList.Dequeue(item))
        delete item;
}

void TPatchWorker::Start() {
    if (!fThread.joinable()) fThread = std::thread([this] { Execute(); });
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
} // namespace

void TPatchWorker::ApplyPending() {
    TPatchQueueItem* raw = nullptr;
    // The worker counts as working from the moment the item leaves the queue,
    // so the module never sees an empty queue and an idle worker in between.
    while (fPendingList.Dequeue(raw, [this] { fWorking.store(true); })) {
        std::unique_ptr<TPatchQueueItem> item(raw);
        if (fHost.Signal) fHost.Signal(cSignalLockUI);
        if (fOnStatusChange) fOnStatusChange(fHost.SavingText);

        bool applied = false;
        try {
            applied = fStorageManager->PatchFile(item->FileName);
        } catch (const std::exception&) {
            // An archive that makes a storage raise is treated as damaged: the
            // worker stops like after any failure with an error code.
            if (fHost.Applied) fHost.Applied(*item, false, fStorageManager->ExtractCount());
            fLastError.store(seDataCorrupt);
            if (fOnStatusChange)
                fOnStatusChange(PatchErrorText(
                    seDataCorrupt, DisplayName(fStorageManager->GameDir(), item->FileName)));
            return;
        }
        if (fHost.Applied) fHost.Applied(*item, applied, fStorageManager->ExtractCount());
        if (applied) {
            if (fHost.SetPatchID) fHost.SetPatchID(item->PatchID);
            DeleteFile(item->FileName);
            continue;
        }
        const TStorageError error = fStorageManager->LastError();
        fLastError.store(error);
        if (fOnStatusChange)
            fOnStatusChange(PatchErrorText(
                error, DisplayName(fStorageManager->GameDir(), fStorageManager->ErrorFile())));
        return;
    }
}

void TPatchWorker::Execute() {
    while (fLastError.load() == seSuccess) {
        ApplyPending();
        if (fHost.Signal) fHost.Signal(cSignalUnlockUI);
        fWorking.store(false);
        std::unique_lock lk(fWakeLock);
        ++fPasses;
        fPassEnded.notify_all();
        if (fTerminated.load() || fLastError.load() != seSuccess) break;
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
