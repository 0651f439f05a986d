#pragma once
// Fifth step of a run: download the pending patches, several at once
// ([Main] Connections), and hand each file to the apply thread in list
// order, so downloading the next files overlaps with applying the earlier
// ones while patches are still applied one at a time and in order.
#include "patch/DownloadStore.h"
#include "patch/HostFetch.h"
#include "patch/Module.h"
#include "patch/NetworkComponent.h"
#include "patch/PatchWorker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vesk {

// The download speed of a run: bytes over the last few seconds, carried from
// file to file, and 0 once nothing came for a while.
struct TSpeedWindow {
    static constexpr std::chrono::seconds kWindow{5};
    static constexpr std::chrono::seconds kQuiet{3};
    // Bytes received at Now (0: a report without new bytes).
    void Add(std::chrono::steady_clock::time_point Now, int64_t Bytes);
    uint64_t Rate(std::chrono::steady_clock::time_point Now) const;
    // Nothing came for kQuiet after something did.
    bool Stalled(std::chrono::steady_clock::time_point Now) const;

    std::deque<std::pair<std::chrono::steady_clock::time_point, int64_t>> fSamples;
    int64_t fTotal = 0;
    std::chrono::steady_clock::time_point fLastByte{};
    uint64_t fShown = 0;
    std::chrono::steady_clock::time_point fShownAt{};
};

class TModulePatch : public TModule {
public:
    using TModule::TModule;
    ~TModulePatch() override;
    // mrrSuccess: every pending patch applied; mrrError: a download or an
    // application failed.
    TModuleRunResult Run() override;

private:
    // A pending patch of this run, in list order.
    struct TPending {
        std::string FileName;
        uint32_t ID = 0;
        enum { Waiting, Fetching, Got, Failed } State = Waiting;
        bool Keep = false;                  // fetched into its kept part (else a temporary file)
        std::string File;                   // the downloaded file handed to the apply thread
        bool Stopped = false;               // broken off (cancel, failed apply, an earlier failure)
        std::string Failure, FailureStatus; // why a download failed
        bool Begun = false;                 // its size was announced
        int64_t Size = 0;                   // as announced
        int64_t Count = 0;                  // bytes so far
    };
    // One connection: its own clients (kept alive from file to file) and
    // what it knows of the file it fetches.
    struct TSlot {
        int Number = 0; // 1-based, for the verbose lines
        std::unique_ptr<THostFetch> Fetch;
        size_t Index = 0;            // into fPending, while it fetches
        TFileStream* Part = nullptr; // the current patch's kept part
        TPartialRecord Record;       // what the part's bytes are
        bool RecordOnDisk = false;   // the part's record says so
    };

    // A connection's thread: takes the next patch not yet taken, fetches it,
    // and again, until none is left or the downloads stop.
    void Download(TSlot& Slot);
    void Fetch(TSlot& Slot, TPending& Item);
    // Where the bar and the status follow: the first patch not yet fetched.
    // Called under fLock whenever a download ends.
    void AdvanceShown();
    void PatchWorkBegin(TSlot& Slot, int64_t AWorkCountMax);
    void PatchWork(TSlot& Slot, int64_t AWorkCount);
    void PatchStatusUpdate(const std::string& Status);
    // A fresh temporary file name in the program folder (full path) that
    // clashes with no existing file, or empty when none is free.
    std::string NewTempFile(const std::string& FileName);
    void SweepLeftovers();
    std::string GettingFileText(const std::string& FileName) const;
    // Sets up the kept downloads of this run (only a run that holds the
    // folder keeps any); false when none are kept.
    bool PrepareKept();
    std::set<std::string> PendingNames() const;
    // Downloads the slot's patch into its kept part, continuing what an
    // earlier run left of it.
    bool GetKept(TSlot& Slot, TPending& Item);
    // The server tells what the bytes now arriving are: the record follows.
    bool KeptIdentity(TSlot& Slot, const TFileIdentity& Identity);
    // Flushes the part and rewrites its record with the length now durable,
    // so that bytes kept across a power cut are never only the page cache's.
    void KeptCheckpoint(TSlot& Slot);

    std::unique_ptr<TDownloadStore> fKept; // null: downloads are not kept
    int64_t fKeptStep = 0;                 // bytes between two checkpoints
    std::unique_ptr<TPatchWorker> fPatchWorker;
    std::string fPatchStatus;
    bool fWaitingForPatchWorker = false;
    std::mutex fPatchStatusLock; // fPatchStatus, fWaitingForPatchWorker

    std::vector<TPending> fPending;
    std::mutex fLock;              // fPending, fNext, fShown, fBar, fSpeedWindow, fKeptNames
    std::condition_variable fDone; // a download ended
    size_t fNext = 0;              // the next patch a connection takes
    size_t fShown = 0;             // the first patch not yet fetched: the bar's and the status's
    // Patches past this one are not fetched (or broken off): an earlier one failed,
    // or the run stops.
    std::atomic<size_t> fStopAfter{SIZE_MAX};
    std::atomic<bool> fQuit{false};   // no more downloads at all
    std::set<std::string> fKeptNames; // patches fetched into their kept part
    struct {
        bool Begun = false; // the shown patch's size was announced
        int64_t Size = 0;
        int64_t Shown = 0; // the furthest the bar went for it
        uint32_t LastTick = 0;
    } fBar;
    TSpeedWindow fSpeedWindow;
};

// The temporary name of a downloaded patch: the first character of FileName
// ("p" when it cannot begin a file name), "_", a random number from 0 to
// 65534 as four upper-case hex digits, ".tmp".
std::string PatchTempName(const std::string& FileName);
// The character a temporary name begins with: the first character of Name
// (a whole UTF-8 sequence), or "p" when it cannot begin a file name.
std::string TempNameLead(const std::string& Name);
// True for names PatchTempName makes (leftovers of interrupted runs).
bool IsPatchTempName(const std::string& Name);
// True for those names and for the ".temp" file an RGZ archive under such a
// name is inflated into: what an interrupted run can leave behind.
bool IsPatchLeftoverName(const std::string& Name);
// A byte rate as text: "1023 B", "1 KiB", ... up to "TiB".
std::string SizeToText(uint64_t Size);
// The status text of a retry: Format (the language's "retrying" text) with
// its first "%s" the retry's number and its second the retries allowed, or
// "Connection lost, retrying (2 of 5)..." when Format is empty.
std::string RetryText(const std::string& Format, int Attempt, int Of);
// Fills the "%s" of a status format text with Arg; "%%" is a literal "%".
std::string FormatStatusText(const std::string& Format, const std::string& Arg);

} // namespace vesk
