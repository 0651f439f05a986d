#pragma once
// Fifth step of a run: download every pending patch in list order and hand
// each file to the apply thread, so downloading the next file overlaps with
// applying the earlier ones.
#include "patch/DownloadStore.h"
#include "patch/HostFetch.h"
#include "patch/Module.h"
#include "patch/NetworkComponent.h"
#include "patch/PatchWorker.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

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
    void PatchWorkBegin(int64_t AWorkCountMax);
    void PatchWork(int64_t AWorkCount);
    void PatchStatusUpdate(const std::string& Status);
    // A fresh temporary file name in the program folder (full path) that
    // clashes with no existing file, or empty when none is free.
    std::string NewTempFile(const std::string& FileName);
    void SweepLeftovers();
    std::string GettingFileText() const;
    // Sets up the kept downloads of this run (only a run that holds the
    // folder keeps any); false when none are kept.
    bool PrepareKept();
    std::set<std::string> PendingNames() const;
    // Downloads the current patch into its kept part, continuing what an
    // earlier run left of it; the part is handed to the apply thread.
    bool GetKept();
    // The server tells what the bytes now arriving are: the record follows.
    bool KeptIdentity(const TFileIdentity& Identity);
    // Flushes the part and rewrites its record with the length now durable,
    // so that bytes kept across a power cut are never only the page cache's.
    void KeptCheckpoint();

    std::unique_ptr<THostFetch> fFetch;
    std::unique_ptr<TDownloadStore> fKept; // null: downloads are not kept
    TFileStream* fPart = nullptr;          // the current patch's kept part
    TPartialRecord fRecord;                // what the part's bytes are
    bool fRecordOnDisk = false;            // the part's record says so
    int64_t fKeptStep = 0;                 // bytes between two checkpoints
    std::set<std::string> fHandedOver;     // patches whose part went to be applied
    int64_t fFileSize = 0;
    std::string fFileName;
    std::unique_ptr<TPatchWorker> fPatchWorker;
    std::string fPatchStatus;
    bool fWaitingForPatchWorker = false;
    std::mutex fPatchStatusLock; // fPatchStatus, fWaitingForPatchWorker
    TSpeedWindow fSpeedWindow;
    bool fFileBegun = false; // the current file's size was announced
    int64_t fFileShown = 0;  // the furthest the bar went for this file
    int64_t fFileCount = 0;  // the current file's last count
    uint32_t fLastTick = 0;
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
