#include "app/MainObject.h"

#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/ModularEngine.h"
#include "config/RemoteOptions.h"
#include "events/EventThread.h"
#include "events/QueueEvent.h"
#include "events/ThreadQueueList.h"
#include "events/UIEventManager.h"
#include "patch/Database.h"
#include "patch/MainWorker.h"
#include "script/MessageBox.h"
#include "script/ScriptForm.h"
#include "script/ScriptFunctions.h"
#include "ui/UIEvents.h"
#include "ui/VeskVirtualProgressbar.h"

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <future>

namespace vesk {

namespace {

// Closing the window for a self-update travels through the signal queue, so
// it runs after the signals sent before it ("UnlockUI" above all, without
// which the window would refuse to close). Done is set once it ran, or when
// the queue drops it undelivered.
class TShutdownEvent : public TQueueEvent {
public:
    TShutdownEvent(std::function<void()> Work, std::shared_ptr<std::promise<void>> Done)
        : fWork(std::move(Work)), fDone(std::move(Done)) {
        SetThreadSafe(false);
    }
    ~TShutdownEvent() override { fDone->set_value(); }
    void Execute() override { fWork(); }

private:
    std::function<void()> fWork;
    std::shared_ptr<std::promise<void>> fDone;
};

} // namespace

TMainObject::TMainObject(TConfStream* ConfStream, TEngineHooks Hooks, std::string AppFolder) {
    // The delivery thread starts last, once the scripts can see signals.
    const bool startEvents = Hooks.StartEventThread;
    Hooks.StartEventThread = false;
    fContext = std::make_unique<TEngineContext>(ConfStream, CompleteHooks(std::move(Hooks)),
                                                std::move(AppFolder));

    Script = std::make_unique<TScriptEngine>(ConfStream);
    ScriptFunctions = std::make_unique<TScriptFunctions>(*Script);
    // Until a window is built (and for good when there is no display) the
    // scripts see a window whose setters do nothing, so an OnEvent written
    // for the window does not fail on every signal.
    fNoWindowForm = std::make_unique<TScriptForm>(nullptr);
    fNoWindowForm->Publish(Script->Engine());
    fContext->GUIEventManager->SetScriptHook(
        [this](const std::string& UpperName) { CallOnEvent(UpperName); });

    if (startEvents) fContext->EventThread->Start();
}

TEngineHooks TMainObject::CompleteHooks(TEngineHooks Hooks) {
    if (!Hooks.Shutdown) {
        Hooks.Shutdown = [this] {
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> ran = done->get_future();
            fContext->EventList->Push(
                std::make_unique<TShutdownEvent>([this] { ShutdownInOrder(); }, std::move(done)));
            // Teardown stops the delivery before it waits for this thread:
            // then nothing will close the window any more.
            while (ran.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
                if (fStopping) return;
        };
    }
    if (!Hooks.FlashWindow && qobject_cast<QApplication*>(QCoreApplication::instance())) {
        Hooks.FlashWindow = [this] {
            QMetaObject::invokeMethod(
                qApp,
                [window = fMainWindow] {
                    if (window) QApplication::alert(window);
                },
                Qt::QueuedConnection);
        };
    }
    return Hooks;
}

TMainObject::~TMainObject() {
    // A script error's box still open goes with the scripts it tells about.
    delete fScriptErrorBox.data();
    fStopping = true;
    TEngineContext& ctx = *fContext;
    // The window has gone (Cancel, Exit, the close box): a run still going
    // stops at the next safe point instead of patching on unseen.
    if (ctx.MainWorker) ctx.MainWorker->Cancel();
    // Signals still queued are dropped; then the patching run is waited for,
    // before anything it uses goes.
    ctx.EventThread.reset();
    ctx.MainWorker.reset();
    ctx.EventList.reset();
    ctx.LocalOptions.reset();
    ctx.Database.reset();
    GUIEvents.reset();
    ctx.GUIEventManager.reset();
    VirtualProgress.reset();
    ctx.Language.reset();
    ctx.ConfigParser.reset();
    ScriptFunctions.reset();
    Script.reset();
    fNoWindowForm.reset();
    ctx.RemoteConfig.reset();
    SetMessageCaption(QString());
    fContext.reset();
}

bool TMainObject::InitConfig(TStream& Data) {
    if (!fContext->InitConfig(Data)) return false;
    // The player knows the patcher by the skin's name: its boxes say so.
    SetMessageCaption(QString::fromStdString(fContext->LocalOptions->Misc->Title()));
    GUIEvents = std::make_unique<TUIEvents>(*fContext);
    GUIEvents->SetShutdown([this] { Shutdown(); });
    return true;
}

TScriptEngine::TResult TMainObject::LoadScript(const QString& Name) {
    return Script->LoadScript(Name);
}

TScriptEngine::TResult TMainObject::FunctionCall(const QString& Name,
                                                 const QJSValueList& Arguments) {
    return Script->FunctionCall(Name, Arguments);
}

void TMainObject::CallOnEvent(const std::string& UpperName) {
    if (fOnEventDisabled || !Script) return;
    const TScriptEngine::TResult result = Script->FunctionCall(
        QStringLiteral("OnEvent"), {QJSValue(QString::fromStdString(UpperName))});
    if (result.Ok) return;
    // A faulty script does not keep the window's own handlers from running
    // (the start button must still come up); one that ran away is not
    // called again, so every later signal is not held up as long.
    if (result.Interrupted) fOnEventDisabled = true;
    ReportScriptError(QStringLiteral("OnEvent(\"%1\")").arg(QString::fromStdString(UpperName)),
                      result);
}

void TMainObject::ReportScriptError(const QString& Where, const TScriptEngine::TResult& Result) {
    QString text = QStringLiteral("Script error in %1: %2").arg(Where, Result.Error);
    if (Result.Interrupted) text += QStringLiteral(". OnEvent is not called again in this run.");
    if (!MessageBoxesOnScreen() || fScriptErrorShown) {
        std::fprintf(stderr, "%s: %s\n", cMessageCaption, text.toUtf8().constData());
        return;
    }
    // One box for the first error; the window goes on meanwhile.
    std::fprintf(stderr, "%s: %s\n", cMessageCaption, text.toUtf8().constData());
    fScriptErrorShown = true;
    fScriptErrorBox = ShowMessageBoxLater(text, miError);
}

void TMainObject::UpdateProgressBar(TUIEventType AnEventType, PTValue AValue, void*) {
    if (VirtualProgress) VirtualProgress->UpdateProgressBar(AnEventType, AValue);
}

void TMainObject::HideProgressBar(TUIEventType, PTValue, void*) {
    if (VirtualProgress && fContext->LocalOptions)
        VirtualProgress->HideProgressBar(fContext->LocalOptions->Misc->HideProgressBarWhenFinish());
}

void TMainObject::Shutdown() {
    // Cancel and Exit: once the window has agreed to close, the run stops.
    if (fMainWindow && fMainWindow->close() && fContext->MainWorker) fContext->MainWorker->Cancel();
}

void TMainObject::ShutdownInOrder() {
    Shutdown();
}

void TMainObject::PublishScriptWindow(TVeskForm& Form) {
    SetMainWindow(&Form);
    ScriptMainForm = new TScriptForm(&Form, &Form);
    ScriptMainForm->Publish(Script->Engine());
}

void TMainObject::TaskbarButtonCreated(TVeskForm&) {
    // One taskbar progress for the window's life; the handlers always reach
    // the current one.
    const bool first = !VirtualProgress;
    VirtualProgress = std::make_unique<TVeskVirtualProgressbar>();
    if (!first || !GUIEvents) return;
    GUIEvents->RegisterEvent(
        cSignalProgress, [this](TUIEventType T, PTValue V, void* D) { UpdateProgressBar(T, V, D); },
        nullptr);
    for (const char* name : {cSignalComplete, cSignalFailed})
        GUIEvents->RegisterEvent(
            name, [this](TUIEventType T, PTValue V, void* D) { HideProgressBar(T, V, D); },
            nullptr);
}

} // namespace vesk
