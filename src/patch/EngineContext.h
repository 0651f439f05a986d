#pragma once
// What the patch engine reaches instead of process-wide globals: the options,
// the language texts, the remote options, the status store, the UI signal
// plumbing and the configuration parser, together with the few hooks the
// program supplies (the hand-over to the window's thread, closing the window,
// asking for the user's attention). The program builds one through Create and
// InitConfig; a test builds its own the same way.
#include "events/EventThread.h"
#include "events/UISignalEvent.h"
#include "patch/NetworkComponent.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vesk {

class TConfStream;
class TDatabase;
class TEmbedOptions;
class TLanguage;
class TMainWorker;
class TModularEngine;
class TRemoteOptions;
class TStream;
class TThreadQueueList;
class TUIEventManager;

// One download of a run, as the operator's verbose run reports it.
struct TTransferReport {
    std::string URL;
    bool Success = false;
    int Code = 0;      // the protocol's reply code (0 for files and when none came)
    int64_t Bytes = 0; // bytes received, an error page included
    std::string Error; // an error raised while writing what arrived, or a refused certificate
};

// One downloaded patch taken up by the apply thread.
struct TApplyReport {
    uint32_t PatchID = 0;
    std::string FileName; // the name in the patch list
    bool Success = false;
    uint32_t Entries = 0; // entries handed to the target
};

struct TEngineHooks {
    // Runs work on the window's thread and waits for it (see TEventThread).
    // Empty: signals are delivered on the delivery thread itself.
    TRunOnMainThread RunOnMainThread;
    // Asks the main window to close, on the window's thread, and returns
    // once that has run (the self-update's hand-off).
    std::function<void()> Shutdown;
    // Asks for the user's attention when a run ends.
    std::function<void()> FlashWindow;
    // A line for whoever runs the engine without a window (a step that was
    // skipped, and why); nothing is shown in the window.
    std::function<void(const std::string& Text)> Notice;
    // Starts the delivery thread in Create (the program does; a test may
    // leave it off and read the queue itself).
    bool StartEventThread = true;
    // Diagnostics for operators, called on the thread that did the work:
    // each download the run makes, and each patch applied.
    std::function<void(const TTransferReport&)> OnTransfer;
    std::function<void(const TApplyReport&)> OnApplied;
    // Each transfer tried again, before its wait.
    std::function<void(const TRetryNotice&)> OnRetry;
    // Another line for the operator's verbose run: a host left for another.
    std::function<void(const std::string& Text)> OnVerbose;
};

class TEngineContext {
public:
    // Builds the parts that do not depend on "config.ini": the parser, the
    // UI event registry, the language texts (read from ConfStream, which must
    // be loaded and outlive the context; null reads loose files only), the
    // signal queue and its delivery thread. AppFolder is the program folder
    // the status file is taken relative to (empty: the executable's folder).
    TEngineContext(TConfStream* ConfStream, TEngineHooks Hooks, std::string AppFolder = "");
    // Stops the delivery thread, waits for a running patch run, then frees
    // everything in the reverse order of creation.
    ~TEngineContext();
    TEngineContext(const TEngineContext&) = delete;
    TEngineContext& operator=(const TEngineContext&) = delete;

    // Parses "config.ini" and builds what depends on it: the options, the
    // status file's folders, the store (carrying a legacy status file over)
    // and the suspended main worker. False on a parse error, whose line
    // ConfigParser tells; then none of those exist.
    bool InitConfig(TStream& Data);

    // The status file on disk: the program folder joined with StatusFile,
    // either slash accepted.
    std::string StatusFilePath() const;
    const std::string& AppFolder() const { return fAppFolder; }

    // A sender of UI signals onto EventList, for any thread.
    TUISignalSender Signals() const;

    const TEngineHooks& Hooks() const { return fHooks; }

    TConfStream* const ConfStream; // not owned
    std::unique_ptr<TModularEngine> ConfigParser;
    std::unique_ptr<TUIEventManager> GUIEventManager;
    std::unique_ptr<TLanguage> Language;
    std::unique_ptr<TThreadQueueList> EventList;
    std::unique_ptr<TEventThread> EventThread;
    std::unique_ptr<TEmbedOptions> LocalOptions;
    std::unique_ptr<TDatabase> Database;
    std::unique_ptr<TMainWorker> MainWorker;
    // Set once by the remote configuration module on the patching thread and
    // read only there afterwards; absent until then, and for good when the
    // fetch failed.
    std::unique_ptr<TRemoteOptions> RemoteConfig;
    // Certificates trusted for https:// instead of the system's store. The
    // patcher never sets it; a test or an operator's explicit request to the
    // tool does, before the run starts.
    std::string CAFile;
    // The stall, low-speed and size bounds of every download of a run (a
    // test lowers them to see them act in seconds).
    TTransferLimits TransferLimits;

    // The patcher the self-update compares with the announced checksum and
    // replaces: empty for the running program. A program that has no patcher
    // of its own to replace (the headless tool run without one) clears
    // SelfUpdate, and the step is skipped with a notice.
    std::string PatcherExecutable;
    bool SelfUpdate = true;

private:
    TEngineHooks fHooks;
    std::string fAppFolder;
};

} // namespace vesk
