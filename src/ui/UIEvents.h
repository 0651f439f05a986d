#pragma once
// The control binder: reads each control's Hook key and wires the control
// to the program's actions (start the game, close, the custom click modes)
// and to the UI signals ("complete", "failed", "LockUI", "UnlockUI",
// "progress", "status"). It also owns the process-wide UILocked flag.
#include "events/ComponentConst.h"

#include <functional>
#include <string>

namespace vesk {

class TEngineContext;
class TGUIManager;
class TVeskButton;
class TVeskLabel;
class TVeskProgressbar;

// True while a CANCEL-hooked button has seen "LockUI" without a following
// "UnlockUI": the start action does nothing and the window refuses to close.
// GUI thread only.
bool UILocked();
void SetUILocked(bool Value);

// A "progress" payload as a counter: 64-bit integers are kept up to the
// counters' 32 bits (never wrapped), texts are read as numbers, null is 0.
uint32_t PayloadCount(PTValue V);
// A flag payload (ueEnable, ueVisible): a boolean, or a text or number read
// as one; null is false.
bool PayloadFlag(PTValue V);

class TUIEvents {
public:
    // Registers the finish-on-failure handler of "failed" at once. The
    // context must outlive the binder; its options are read when a handler
    // or a click needs them (they exist once the configuration is read).
    explicit TUIEvents(TEngineContext& Context);
    ~TUIEvents();
    TUIEvents(const TUIEvents&) = delete;
    TUIEvents& operator=(const TUIEvents&) = delete;

    // Reads the control's Hook (without regard to case) and registers its
    // handlers and click action.
    void ParseButton(TVeskButton* AButton);
    void ParseProgressBar(TVeskProgressbar* AProgressBar);
    void ParseLabel(TVeskLabel* ALabel);

    // Forwards to the registry (the window registers the taskbar progress).
    void RegisterEvent(const std::string& EventName, TUICallBack CallBack, void* AData);

    // How the program ends: the main object's Shutdown (closes the main
    // window, which may refuse while UILocked). Without one, the window of
    // the clicked control is closed.
    void SetShutdown(std::function<void()> Shutdown) { fShutdown = std::move(Shutdown); }
    // The control registry that CHANGE keys look names up in; the manager
    // sets itself here while it lives.
    void SetInterfaceManager(TGUIManager* Manager) { fInterfaceManager = Manager; }
    TGUIManager* InterfaceManager() const { return fInterfaceManager; }

    TEngineContext& Context() const { return fContext; }

    // The handlers, bound to this object (Data is the control).
    void FinishOnFailure(TUIEventType AnEventType, PTValue AValue, void* AData);
    void OnStartComplete(TUIEventType AnEventType, PTValue AValue, void* AData);
    void OnStartFailed(TUIEventType AnEventType, PTValue AValue, void* AData);
    void OnExitFinished(TUIEventType AnEventType, PTValue AValue, void* AData);
    void OnCancelFinished(TUIEventType AnEventType, PTValue AValue, void* AData);
    void OnLockUI(TUIEventType AnEventType, PTValue AValue, void* AData);
    void OnUnlockUI(TUIEventType AnEventType, PTValue AValue, void* AData);
    void OnProgressChange(TUIEventType AnEventType, PTValue AValue, void* AData);
    void OnProgressFinished(TUIEventType AnEventType, PTValue AValue, void* AData);
    void OnLabelStatus(TUIEventType AnEventType, PTValue AValue, void* AData);

    // The click actions.
    void StartClick(TVeskButton* Sender);
    void ExitClick(TVeskButton* Sender);
    void CustomClick(TVeskButton* Sender);

private:
    void Shutdown(TVeskButton* Sender);
    // True when the run found the game folder held by another patcher.
    bool FolderHeldByAnother() const;
    // Registers Handler under Name with the control as data; the handler is
    // skipped once the control has gone with its window.
    template <class TControl>
    void Register(const char* Name, TControl* Control,
                  void (TUIEvents::*Handler)(TUIEventType, PTValue, void*));

    TEngineContext& fContext;
    TGUIManager* fInterfaceManager = nullptr;
    std::function<void()> fShutdown;
};

// The text a STATUSCHANGE label shows for a status payload: the text turned
// into the 8-bit code page and those bytes read as UTF-8 (which repairs UTF-8
// that was read as 8-bit text). A text that does not survive that (it holds
// characters the code page lacks, or its bytes are no UTF-8) is shown as is.
std::string StatusLabelText(const std::string& Payload);

// Opens an address or file as a desktop would ("open"): a URL with a scheme
// goes to the desktop's handler; a path (relative to Folder) that names a
// program is started, through wine for a ".exe"; any other file is opened
// with its application. False when nothing could be started.
bool ShellOpen(const std::string& Target, const std::string& Folder);

// Why the game client Exe (relative to Folder) could not be started, in a
// few words for the player.
std::string ClientStartProblem(const std::string& Folder, const std::string& Exe);

} // namespace vesk
