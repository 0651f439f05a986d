#pragma once
// The patching thread: runs the modules of a run once each, in order, then
// reports the outcome through UI signals. It is also the hub the modules and
// the patch worker share: the status text, the last applied patch number, the
// parsed patch list and the choice of download client.
#include "config/Value.h"
#include "events/ComponentConst.h"
#include "patch/HostFetch.h"
#include "patch/Module.h"
#include "patch/ModuleConst.h"
#include "patch/NetworkComponent.h"
#include "patch/PatchList.h"
#include "platform/FolderLock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {

class TEngineContext;

// The status text of a run that found the game folder held by another
// patcher.
inline constexpr const char* kFolderHeldText = "Another patcher is updating this game.";

class TMainWorker {
public:
    // Created suspended; reads the last applied patch number from the store.
    // Modules: the table to run (the program's table unless a caller, such as
    // a test of the sequence, gives its own).
    explicit TMainWorker(TEngineContext& Context,
                         std::vector<TModuleClass> Modules = ModuleClasses());
    // Waits until a started run has ended. Destroying the worker from inside
    // its own run is a fault of the program: it cannot wait for itself and
    // must not leave its thread writing into freed memory, so it ends the
    // process with a message instead.
    ~TMainWorker();
    TMainWorker(const TMainWorker&) = delete;
    TMainWorker& operator=(const TMainWorker&) = delete;

    // Starts the run; a worker runs once, later calls do nothing.
    void Start();
    // Waits until the run has ended (returns at once when never started).
    void WaitFor();
    bool Started() const { return fStarted; }
    bool Finished() const { return fFinished.load(); }

    // The status text: setting it queues a "status" signal with the text.
    std::string Status() const;
    std::string LastStatus() const;
    void SetStatus(const std::string& Text);

    // Queues a signal; the payload goes with it. Safe from any thread.
    void SignalUI(const std::string& EventName, TUIEventType AnEventType, TValuePtr AValue = {});

    uint32_t PatchID() const { return fPatchID.load(); }
    // Stores the number and writes it into the status file before returning.
    // False when the file could not be written; Error then says so.
    bool SetPatchID(uint32_t Value, std::string* Error = nullptr);

    // Whether this run holds the game folder (see FolderLock.h). A run takes
    // it before its first module and keeps it to its end; one that finds it
    // held by another patcher changes nothing and ends as failed.
    bool HoldsGameLock() const { return fHoldsLock.load(); }

    // What failed, in words that do not depend on the language texts: the
    // modules note it beside their status text, and a run without a window
    // ends with it when the status says nothing.
    void SetFailure(const std::string& Text);
    std::string Failure() const;

    // Asks the run to stop as soon as it safely can, from any thread (the
    // window's Cancel and close box): transfers break off, the apply thread
    // stops between two entries of its patch and does not store its number,
    // no further module runs, nothing more is signalled, and the folder is
    // released. The owner then waits for the run with WaitFor as usual.
    void Cancel() { fCancelled = true; }
    bool Cancelled() const { return fCancelled.load(); }

    // A download client by mode, or by the address's scheme ("http://" or
    // "https://", "ftp://", "file://", case-sensitive); null for any other
    // address.
    static std::unique_ptr<TNetworkComponent> CreateConnection(TNetworkMode Mode);
    static std::unique_ptr<TNetworkComponent> CreateConnection(const std::string& URL);
    // The client the modules download through: CreateConnection's, with the
    // context's transfer limits (MaxFileSize, when above 0, bounds each file
    // it fetches), breaking off when the run is cancelled or Abort says so,
    // and reporting each download to the OnTransfer hook when the program
    // set one. Client, when given, receives the client itself: a reporting
    // wrapper does not pass on how its last transfer ended (TooLarge).
    std::unique_ptr<TNetworkComponent> Connect(const std::string& URL, int64_t MaxFileSize = 0,
                                               std::function<bool()> Abort = {},
                                               TNetworkComponent** Client = nullptr) const;

    // Closes the main window through the program's hook, waiting until it
    // has run. Used by the self-update only.
    void ShutDown();

    // The parsed patch list; the worker owns it once set.
    TPatchList* PatchList() const { return fPatchList.get(); }
    void SetPatchList(std::unique_ptr<TPatchList> List) { fPatchList = std::move(List); }

    // The hosts of the run, with those it has left: the remote configuration
    // and the patch list come from RootHosts (RootURL and its alternatives),
    // the patches and the archives from FileHosts (file_url and its
    // alternatives, known once the remote configuration is read).
    THostList& RootHosts();
    THostList& FileHosts();

    TEngineContext& Context() const { return fContext; }
    // 1-based position of the module running now (0 before the first).
    uint8_t ModuleID() const { return fModuleID.load(); }
    // The outcome once Finished: the last module's result.
    TModuleRunResult LastResult() const { return fLastResult.load(); }
    // The text of an error that escaped a module and ended the run silently.
    std::string EscapedError() const;

    // Turns the stored text into a patch number: decimal, signed 32-bit
    // values taken by their 32 bits, 0 for anything else.
    static uint32_t ParseStoredPatchID(const std::string& Text);

private:
    void Execute();
    TModuleRunResult RunModules();

    TEngineContext& fContext;
    std::vector<TModuleClass> fModuleClasses;
    std::atomic<uint8_t> fModuleID{0};
    std::unique_ptr<TModule> fModule;
    std::string fStatus;
    std::string fLastStatus;
    std::atomic<uint32_t> fPatchID{0};
    mutable std::mutex CriticalSection; // serialises signals and status writes
    std::unique_ptr<TPatchList> fPatchList;
    THostList fRootHosts, fFileHosts;

    std::atomic<TModuleRunResult> fLastResult{mrrSuccess};
    std::atomic<bool> fFinished{false};
    std::atomic<bool> fCancelled{false};
    bool fStarted = false;
    std::string fEscapedError; // under CriticalSection
    std::string fFailure;      // under CriticalSection
    TFolderLock fGameLock;
    std::atomic<bool> fHoldsLock{false};
    std::thread fThread;
    std::atomic<std::thread::id> fRunner{}; // the run's thread, once it runs
};

} // namespace vesk
