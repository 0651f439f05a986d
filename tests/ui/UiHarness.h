#pragma once
// A patcher's user interface without its window class: the engine context
// with the real signal plumbing handing over through the Qt bridge, the
// control binder, a plain window and the controls built from a config.ini.
#include "QtTestEnv.h"
#include "SkinFiles.h"

#include "config/EmbedOptions.h"
#include "events/UIEventManager.h"
#include "patch/EngineContext.h"
#include "platform/Streams.h"
#include "ui/GUIManager.h"
#include "ui/MainThreadBridge.h"
#include "ui/UIEvents.h"

#include <QWidget>

#include <memory>
#include <string>

namespace vesktest {

struct TUiHarness {
    TSkinFolder Skin; // also the program folder
    vesk::TMainThreadBridge Bridge;
    std::unique_ptr<vesk::TEngineContext> Ctx;
    std::unique_ptr<vesk::TUIEvents> Events;
    std::unique_ptr<QWidget> Window;
    std::unique_ptr<vesk::TGUIManager> Manager;
    int Shutdowns = 0;
    int Syncs = 0;

    TUiHarness() {
        vesk::SetUILocked(false);
        Skin.Put("n.png", Encode(Solid(40, 20, Qt::blue), "PNG"));
        Skin.Put("h.png", Encode(Solid(40, 20, Qt::green), "PNG"));
        Skin.Put("d.png", Encode(Solid(40, 20, Qt::red), "PNG"));
        Skin.Put("front.png", Encode(Solid(300, 10, Qt::yellow), "PNG"));
        Skin.Put("back.png", Encode(Solid(300, 10, Qt::black), "PNG"));
    }

    // Reads the configuration and builds the controls; false on a parse error.
    bool Build(const std::string& ConfigIni, bool CountShutdowns = true) {
        vesk::TEngineHooks hooks;
        hooks.RunOnMainThread = Bridge.Handover();
        Ctx = std::make_unique<vesk::TEngineContext>(&Skin.Conf, hooks, Skin.Dir.path() + "/");
        vesk::TMemoryStream ini(ConfigIni);
        if (!Ctx->InitConfig(ini)) return false;
        Ctx->GUIEventManager->RegisterEvent(
            "__sync", [this](vesk::TUIEventType, vesk::PTValue, void*) { ++Syncs; }, nullptr);
        Events = std::make_unique<vesk::TUIEvents>(*Ctx);
        if (CountShutdowns) Events->SetShutdown([this] { ++Shutdowns; });
        Window = std::make_unique<QWidget>();
        Window->resize(600, 300);
        Manager = std::make_unique<vesk::TGUIManager>(*Ctx->ConfigParser, Window.get(), *Events);
        Window->show();
        return true;
    }

    ~TUiHarness() {
        Manager.reset();
        Window.reset();
        Ctx.reset(); // stops the delivery thread before the binder goes
        Events.reset();
        vesk::SetUILocked(false);
    }

    // Returns once every signal sent before has been handled on this thread.
    bool Sync() {
        const int target = Syncs + 1;
        Ctx->Signals().Send("__sync");
        return WaitFor([&] { return Syncs >= target; });
    }

    void Send(const std::string& Name) { Ctx->Signals().Send(Name); }
    vesk::TUISignalSender Signals() { return Ctx->Signals(); }
};

} // namespace vesktest
