#pragma once
// The one object that ties the patcher together: the engine context (parser,
// options, language texts, status store, patching run, UI signal plumbing),
// the script engine with alert and require, the control binder and the
// taskbar progress. It is built on the same path as a run of the tool, and
// the scripts see every UI signal before the window's own handlers.
#include "events/ComponentConst.h"
#include "patch/EngineContext.h"
#include "script/ScriptEngine.h"
#include "ui/VeskForm.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <memory>
#include <string>

namespace vesk {

class TConfStream;
class TGUIManager;
class TScriptForm;
class TScriptFunctions;
class TStream;
class TUIEvents;
class TVeskVirtualProgressbar;

class TMainObject : public TVeskFormHost {
public:
    // Builds what does not depend on "config.ini": the parser, the UI event
    // registry, the language texts (read now, from ConfStream, which must
    // outlive the object), the script engine with alert and require, the
    // signal queue and its delivery thread. Hooks.RunOnMainThread is the
    // hand-over to the window's thread; a missing Shutdown or FlashWindow
    // hook closes or flashes the main window. A QCoreApplication must exist.
    TMainObject(TConfStream* ConfStream, TEngineHooks Hooks, std::string AppFolder = "");
    // Stops the delivery thread, waits for the patching run, then frees the
    // rest in order.
    ~TMainObject() override;
    TMainObject(const TMainObject&) = delete;
    TMainObject& operator=(const TMainObject&) = delete;

    // Parses "config.ini" and builds what depends on it (options, status
    // store, suspended patching run, control binder). False on a parse
    // error, whose line ConfigParser tells; then none of those exist.
    bool InitConfig(TStream& Data);

    // The script host: Scripts/Name run in the shared global scope, and a
    // call of a global script function (nothing when it is not callable).
    TScriptEngine::TResult LoadScript(const QString& Name);
    TScriptEngine::TResult FunctionCall(const QString& Name, const QJSValueList& Arguments);

    // The taskbar progress handlers ("progress"; "complete" and "failed").
    void UpdateProgressBar(TUIEventType AnEventType, PTValue AValue, void* AData);
    void HideProgressBar(TUIEventType AnEventType, PTValue AValue, void* AData);

    // Asks the main window to close; it refuses while the user interface is
    // locked.
    void Shutdown();

    // The window that Shutdown closes and that the scripts see.
    void SetMainWindow(QWidget* Window) { fMainWindow = Window; }
    QWidget* MainWindow() const { return fMainWindow; }

    // True once a runaway OnEvent was stopped: it is not called again.
    bool ScriptEventsDisabled() const { return fOnEventDisabled; }

    TEngineContext& Context() { return *fContext; }
    TEngineContext* operator->() { return fContext.get(); }

    // TVeskFormHost
    TEngineContext& EngineContext() override { return *fContext; }
    TUIEvents& ControlBinder() override { return *GUIEvents; }
    void SetInterfaceManager(TGUIManager* Manager) override { InterfaceManager = Manager; }
    void PublishScriptWindow(TVeskForm& Form) override;
    void TaskbarButtonCreated(TVeskForm& Form) override;

    // Not owned: the window's control builder while the window has one.
    TGUIManager* InterfaceManager = nullptr;
    std::unique_ptr<TUIEvents> GUIEvents;
    std::unique_ptr<TVeskVirtualProgressbar> VirtualProgress;
    std::unique_ptr<TScriptEngine> Script;
    std::unique_ptr<TScriptFunctions> ScriptFunctions;
    // Lives as long as the window it describes (the window owns it).
    QPointer<TScriptForm> ScriptMainForm;

private:
    TEngineHooks CompleteHooks(TEngineHooks Hooks);
    void CallOnEvent(const std::string& UpperName);
    void ReportScriptError(const QString& Where, const TScriptEngine::TResult& Result);
    // Runs on the window's thread after every signal queued before it.
    void ShutdownInOrder();

    std::unique_ptr<TEngineContext> fContext;
    QPointer<QWidget> fMainWindow;
    QPointer<QWidget> fScriptErrorBox;
    // mainWindow while there is no window.
    std::unique_ptr<TScriptForm> fNoWindowForm;
    bool fOnEventDisabled = false;
    std::atomic<bool> fStopping{false};
    bool fScriptErrorShown = false;
};

} // namespace vesk
