#pragma once
// The taskbar mirror of the download progress. It keeps the counters and,
// when a session bus exists, publishes them to docks and panels through the
// com.canonical.Unity.LauncherEntry signal; without one it only counts.
#include "events/ComponentConst.h"

#include <QString>

#include <cstdint>

namespace vesk {

enum TTaskbarProgressState : uint8_t {
    TBPF_NOPROGRESS = 0,
    TBPF_INDETERMINATE = 1,
    TBPF_NORMAL = 2,
};

class TVeskVirtualProgressbar {
public:
    // AppUri names the program to the dock ("application://ID.desktop");
    // empty takes the application's desktop file name. Starts in the
    // indeterminate state.
    explicit TVeskVirtualProgressbar(QString AppUri = {});
    ~TVeskVirtualProgressbar();
    TVeskVirtualProgressbar(const TVeskVirtualProgressbar&) = delete;
    TVeskVirtualProgressbar& operator=(const TVeskVirtualProgressbar&) = delete;

    void SetPartsComplete(uint32_t Value);
    void SetTotalParts(uint32_t Value);
    void EndProgress();

    uint32_t PartsComplete() const { return fPartsComplete; }
    uint32_t TotalParts() const { return fTotalParts; }
    TTaskbarProgressState State() const { return fState; }
    // True when a session bus was there to publish on.
    bool Publishing() const { return fTaskBar; }
    const QString& AppUri() const { return fAppUri; }

    // The bodies of the main object's handlers: UpdateProgressBar (on
    // "progress") and HideProgressBar (on "complete" and "failed").
    void UpdateProgressBar(TUIEventType AnEventType, PTValue AValue);
    void HideProgressBar(bool HideProgressBarWhenFinish);

private:
    void Update();
    void SetState(TTaskbarProgressState State);
    void Publish();

    uint32_t fPartsComplete = 0;
    uint32_t fTotalParts = 0;
    bool fTaskBar = false;
    TTaskbarProgressState fState = TBPF_NOPROGRESS;
    QString fAppUri;
    QString fObjectPath;
    // What the dock was told last.
    bool fPublished = false;
    bool fPublishedVisible = false;
    double fPublishedProgress = 0;
};

// The D-Bus names of the launcher entry signal.
inline constexpr const char* cLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";
inline constexpr const char* cLauncherEntrySignal = "Update";

} // namespace vesk
