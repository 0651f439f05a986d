#pragma once
// The apply thread of the patching module: takes downloaded archives off a
// locked queue, one at a time and in the order they were added, applies each
// with the storage manager and records its number.
#include "patch/QbQueue.h"
#include "storage/StorageManager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vesk {

struct TPatchQueueItem {
    std::string FileName;  // the downloaded temporary file (full path)
    uint32_t PatchID = 0;  // its number in the patch list
    std::string PatchName; // its name in the patch list (for reports only)
};

// Where the worker reports its status texts.
using TStatusUpdate = std::function<void(const std::string& Status)>;

// What the worker needs from the patching thread that owns it: the UI
// signals "LockUI"/"UnlockUI" and the record of an applied patch number.
struct TPatchWorkerHost {
    std::function<void(const char* SignalName)> Signal;
    // Records the number; false with Error set when it could not be stored.
    std::function<bool(uint32_t PatchID, std::string& Error)> SetPatchID;
    std::string SavingText; // reported as each file is taken up
    // True once the run is cancelled: the worker takes up no further file
    // and stops the one being applied between two of its entries, without
    // recording its number.
    std::function<bool()> Cancelled;
    // Tests only: runs on the worker's thread after an item left the queue
    // and before it is applied, so a test can hold the worker there.
    std::function<void(const TPatchQueueItem& Item)> BeforeApply;
    // Told how each file's application ended and how many entries it handed
    // on (optional; for operators' diagnostics).
    std::function<void(const TPatchQueueItem& Item, bool Applied, uint32_t Entries)> Applied;
};

class TPatchWorker {
public:
    // Creates the worker suspended; Start runs the apply loop.
    TPatchWorker(TPatchWorkerHost Host, TStatusUpdate OnStatusChange);
    // Requests termination, waits for the thread and frees the items still
    // queued (their files stay on disk).
    ~TPatchWorker();
    TPatchWorker(const TPatchWorker&) = delete;
    TPatchWorker& operator=(const TPatchWorker&) = delete;

    void Start();
    // Queues a downloaded file for application.
    void Add(const std::string& AFile, uint32_t PatchID, const std::string& PatchName = "");

    // The termination request is looked at between passes only: a file
    // being applied is always finished.
    void Terminate();
    void WaitFor();
    // Waits until the worker ends a pass over the queue (or has finished),
    // at most Timeout; for an owner that polls for the end of the work.
    void WaitForPass(std::chrono::milliseconds Timeout);
    bool Finished() const { return fFinished.load(); }

    // The end of the work: waits until every queued file has been applied,
    // the worker stopped after a failure or the run was cancelled, stops the
    // thread and returns the final error, read only once the thread has
    // ended.
    TStorageError Finish();

    uint32_t Count() const { return fPendingList.Count(); }
    bool Working() const { return fWorking.load(); }
    // Nothing queued and nothing being applied, read in one step under the
    // queue's lock (an item is never between the two).
    bool Idle();
    // The last failure: seDataCorrupt after an error raised while a file was
    // applied, seWriteFailed when a write or the record of the number failed.
    TStorageError LastError() const;
    // The text reported for the last failure (empty when none).
    std::string ErrorText() const;

    // True when Path is the file of an item still waiting in the queue.
    bool IsQueued(const std::string& Path);
    // Takes every item still queued off the queue and deletes its file; for
    // an owner whose worker stopped (a failure, a cancel) with downloads of
    // later patches waiting. Keep, when given, names files that stay (kept
    // for a later run). Returns how many items there were.
    size_t DiscardQueued(const std::function<bool(const std::string&)>& Keep = {});
    // The worker stopped because the run was cancelled.
    bool StoppedOnCancel() const { return fStoppedOnCancel.load(); }

    // Settings of the storage manager, before Start.
    TStorageManager& StorageManager() { return *fStorageManager; }

private:
    void Execute();
    void ApplyPending();
    // Applies one item; false after a failure, which it has reported.
    bool ApplyItem(const TPatchQueueItem& Item);
    void Stop(TStorageError Error, const std::string& Text);
    bool CancelRequested() const;
    // Text with the download's temporary name replaced by the patch's name,
    // and the patch named where the text names only a game file.
    std::string NamePatch(std::string Text, const TPatchQueueItem& Item) const;

    TQbQueue<TPatchQueueItem> fPendingList;
    std::unique_ptr<TStorageManager> fStorageManager;
    std::atomic<bool> fWorking{false};
    std::atomic<bool> fTerminated{false};
    std::atomic<bool> fFinished{false};
    std::atomic<bool> fStoppedOnCancel{false};
    std::atomic<TStorageError> fLastError{seSuccess};
    TPatchWorkerHost fHost;
    TStatusUpdate fOnStatusChange;
    mutable std::mutex fErrorLock;
    std::string fErrorText;
    // Between passes the worker waits at most 10 ms, and less when a file is
    // queued or termination is requested, so that a download that just ended
    // is taken up at once.
    std::mutex fWakeLock;
    std::condition_variable fWake;
    bool fWakeRequested = false;
    std::condition_variable fPassEnded;
    uint64_t fPasses = 0;
    std::thread fThread;
};

} // namespace vesk
