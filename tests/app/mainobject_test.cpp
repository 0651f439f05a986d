// The main object in this process, with its window on Qt's offscreen
// platform and signals through the real plumbing: what it builds and when,
// the script seeing every signal before the window's handlers, the closing
// of the window for a self-update after the signals sent before it, the
// taskbar progress, and its end while a run is still going.
#include "GameFixture.h"
#include "Servers.h"
#include "SkinFixture.h"

#include "config/EmbedOptions.h"
#include "events/UIEventManager.h"
#include "patch/Database.h"
#include "patch/MainWorker.h"
#include "platform/FolderLock.h"
#include "platform/Paths.h"
#include "script/ScriptEngine.h"
#include "ui/GUIManager.h"
#include "ui/UIEvents.h"
#include "ui/VeskVirtualProgressbar.h"

#include <QLabel>
#include <gtest/gtest.h>

#include <thread>

using namespace vesk;
using namespace vesktest;

namespace {

const char* cWindowSections = "[Config:Window]\nStyle='none'\nBackground='bg.png'\n"
                              "[Button:Cancel]\nDefault='b.png'\nLeft=10 Top=10\nHook='Cancel'\n"
                              "[Label:Status]\nLeft=10 Top=60 Width=200 Height=16\n"
                              "Hook='StatusChange'\n";

Skin WindowSkin(const std::string& Config, const std::string& Script = "") {
    Skin s;
    s.Add("config.ini", Config)
        .Picture("bg.png", Solid(240, 120, Qt::gray), "PNG")
        .Picture("b.png", Solid(40, 20, Qt::red), "PNG")
        .Add("Scripts/main.js", Script);
    return s;
}

TEST(MainObject, AParseErrorBuildsNothingThatDependsOnTheConfiguration) {
    TempDir dir;
    Skin s;
    s.Add("config.ini", "[Config:Main]\nStatusFile='data/status.dat'\nRootURL==1\n");
    s.Save(dir / "c.conf");
    TConfStream conf;
    ASSERT_TRUE(conf.Load(dir / "c.conf"));
    TMainThreadBridge bridge;
    TEngineHooks hooks;
    hooks.RunOnMainThread = bridge.Handover();
    TMainObject main(&conf, hooks, dir.path() + "/");
    // Built before the configuration: parser, registry, texts, scripts,
    // queue and delivery.
    EXPECT_TRUE(main->ConfigParser && main->GUIEventManager && main->Language && main->EventList &&
                main->EventThread && main.Script && main.ScriptFunctions);
    EXPECT_TRUE(main->EventThread->Running());

    TMemoryStream ini;
    ASSERT_TRUE(conf.Get("config.ini", ini));
    ini.SetPosition(0);
    EXPECT_FALSE(main.InitConfig(ini));
    EXPECT_EQ(main->ConfigParser->Row() + 1, 3);
    EXPECT_FALSE(main->LocalOptions || main->Database || main->MainWorker || main.GUIEvents);
    EXPECT_FALSE(Exists(dir / "data"));

    // The same file, fixed: the status file's folder exists before the
    // store is opened; the patching run waits for the window.
    s.Add("config.ini", "[Config:Main]\nStatusFile='data/status.dat'\nRootURL='x'\n");
    WindowApp app(s, false);
    EXPECT_TRUE(DirectoryExists(app.dir / "data"));
    EXPECT_TRUE(app.main->Context().Database && app.main->GUIEvents);
    ASSERT_TRUE(app.main->Context().MainWorker);
    EXPECT_FALSE(app.main->Context().MainWorker->Started());
}

TEST(MainObject, TheScriptSeesEverySignalFirstAndItsErrorsStopNoHandler) {
    WindowApp app(WindowSkin(std::string("[Config:Main]\nStatusFile='s.dat'\n") + cWindowSections));
    TMainObject& main = *app.main;
    ASSERT_TRUE(main.LoadScript("main.js").Ok);
    WriteFile(app.dir / "Scripts/spy.js",
              "var seen = [];\n"
              "function OnEvent(name) {\n"
              "    seen.push(name + (typeof handled === 'undefined' ? '' : ':' + handled));\n"
              "    if (name === 'STATUS') throw new Error('script bug');\n"
              "}\n");
    ASSERT_TRUE(main.LoadScript("spy.js").Ok);
    std::vector<std::string> handled;
    main->GUIEventManager->RegisterEvent(
        "lockui",
        [&](TUIEventType, PTValue, void*) {
            handled.push_back("LOCKUI");
            // What the script saw by now.
            main.Script->Engine().globalObject().setProperty("handled", int(handled.size()));
        },
        nullptr);

    const TUISignalSender send = main->Signals();
    send.Send("LockUI");
    send.SendText("status", ueContext, "Saving");
    send.Send("a custom one");
    send.Send("UnlockUI");
    ASSERT_TRUE(ProcessUntil(
        [&] { return main.FunctionCall("eval", {QJSValue("seen.length")}).Value.toInt() == 4; },
        10));
    // Upper-case names, in order, each before the program's handlers of it;
    // a script error did not keep the label from showing the status.
    EXPECT_EQ(main.FunctionCall("eval", {QJSValue("seen.join()")}).Value.toString().toStdString(),
              "LOCKUI,STATUS:1,A CUSTOM ONE:1,UNLOCKUI:1");
    EXPECT_EQ(handled.size(), 1u);
    EXPECT_EQ(app.form->findChild<QLabel*>("STATUS")->text().toStdString(), "Saving");
    EXPECT_FALSE(UILocked());
    EXPECT_FALSE(main.ScriptEventsDisabled());
}

TEST(MainObject, ARunawayOnEventIsStoppedOnceAndNotCalledAgain) {
    WindowApp app(WindowSkin("[Config:Main]\nStatusFile='s.dat'\n" + std::string(cWindowSections),
                             "var calls = 0;\nfunction OnEvent(name) { calls++; for (;;) {} }\n"));
    TMainObject& main = *app.main;
    ASSERT_TRUE(main.LoadScript("main.js").Ok);
    main.Script->SetTimeLimit(std::chrono::milliseconds(300));
    const TUISignalSender send = main->Signals();
    send.SendText("status", ueContext, "first");
    send.SendText("status", ueContext, "second");
    QLabel* label = app.form->findChild<QLabel*>("STATUS");
    ASSERT_TRUE(ProcessUntil([&] { return label->text() == "second"; }, 20));
    EXPECT_TRUE(main.ScriptEventsDisabled());
    EXPECT_EQ(main.Script->Engine().globalObject().property("calls").toInt(), 1);
}

TEST(MainObject, ASelfUpdateClosesTheWindowAfterTheSignalsSentBeforeIt) {
    WindowApp app(WindowSkin("[Config:Main]\nStatusFile='s.dat'\n" + std::string(cWindowSections)));
    TMainObject& main = *app.main;
    app.form->show();
    // The first show starts a run that soon fails (there is no server); its
    // signals come first, so they cannot unlock or close under the ones below.
    ASSERT_TRUE(ProcessUntil([&] { return main->MainWorker->Finished(); }, 20));
    // A patching thread locked the interface, wrote, unlocked and then asks
    // for the window to close, all without waiting for the window.
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        main->Signals().Send("LockUI");
        main->Signals().Send("UnlockUI");
        main->Hooks().Shutdown();
        returned = true;
    });
    ASSERT_TRUE(ProcessUntil([&] { return returned.load(); }, 10));
    worker.join();
    EXPECT_FALSE(app.form->isVisible());
    EXPECT_FALSE(UILocked());
}

TEST(MainObject, ASelfUpdateWhileStillLockedLeavesTheWindowAndTeardownDoesNotHang) {
    auto app = std::make_unique<WindowApp>(
        WindowSkin("[Config:Main]\nStatusFile='s.dat'\n" + std::string(cWindowSections)));
    app->form->show();
    // The run the first show starts fails on its own, and its "Failed"
    // unlocks the window: it must be over before the lock below.
    ASSERT_TRUE(ProcessUntil([&] { return app->main->Context().MainWorker->Finished(); }, 20));
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        app->main->Context().Signals().Send("LockUI");
        app->main->Context().Hooks().Shutdown();
        returned = true;
    });
    ASSERT_TRUE(ProcessUntil([&] { return returned.load(); }, 10));
    worker.join();
    EXPECT_TRUE(app->form->isVisible());
    EXPECT_TRUE(UILocked());
    SetUILocked(false);

    // The hook waits for the window's thread; teardown stops the delivery
    // first, so a hook still waiting then returns.
    std::thread late([&] { app->main->Context().Hooks().Shutdown(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app.reset();
    late.join();
}

TEST(MainObject, TaskbarProgressFollowsTheRunFromTheFirstShow) {
    WindowApp app(WindowSkin("[Config:Main]\nStatusFile='s.dat'\n" + std::string(cWindowSections)));
    TMainObject& main = *app.main;
    EXPECT_FALSE(main.VirtualProgress);
    app.form->show();
    ASSERT_TRUE(main.VirtualProgress);
    const TUISignalSender send = main->Signals();
    send.SendInteger("progress", ueMax, 500);
    send.SendInteger("progress", uePart, 700);
    ASSERT_TRUE(ProcessUntil([&] { return main.VirtualProgress->PartsComplete() == 500; }, 10));
    EXPECT_EQ(main.VirtualProgress->TotalParts(), 500u);
}

TEST(MainObject, EndingWhileARunGoesOnCancelsIt) {
    TempDir site;
    // One patch that takes a few seconds to arrive.
    std::string big(120000, 'x');
    uint32_t seed = 12345;
    for (char& c : big) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 24);
    }
    MakeVeskPatch(site / "files/1.vsk", 0x30, {{"slow.txt", big}}, {}, true);
    HttpServer http(site.path());
    RemoteIni remote;
    remote.FileURL = http.url("__slow/files/");
    WriteFile(site / "remote.ini", remote.Text());
    WriteFile(site / "patchlist.txt", "1 1.vsk\n");
    ConfigIni ini;
    ini.RootURL = http.url();
    auto app = std::make_unique<WindowApp>(WindowSkin(ini.Text() + cWindowSections));
    const std::string game = app->dir.path();
    app->form->show();
    // The download has begun (its file is there: a temporary one, or the
    // part kept in ".vesk-downloads" while it comes).
    auto endsWith = [](const std::string& Name, const std::string& End) {
        return Name.size() > End.size() &&
               Name.compare(Name.size() - End.size(), End.size(), End) == 0;
    };
    const std::string kept = game + "/.vesk-downloads";
    ASSERT_TRUE(ProcessUntil(
        [&] {
            for (const std::string& name : ListDirectory(game))
                if (endsWith(name, ".tmp")) return true;
            for (const std::string& name : ListDirectory(kept))
                if (endsWith(name, ".part")) return true;
            return false;
        },
        20));
    EXPECT_FALSE(Exists(game + "/slow.txt"));
    // The window goes and the main object with it: the run is cancelled, not
    // waited for. Nothing of the patch lands, no number is stored, no
    // temporary file nor the folder lock stays behind; what came of the patch
    // is kept only with the record that lets the next run continue it.
    app->form->close();
    app->form.reset();
    app->main.reset();
    EXPECT_FALSE(Exists(game + "/slow.txt"));
    for (const std::string& name : ListDirectory(game))
        EXPECT_FALSE(endsWith(name, ".tmp")) << name;
    for (const std::string& name : ListDirectory(kept)) {
        if (endsWith(name, ".part")) {
            EXPECT_TRUE(Exists(kept + "/" + name.substr(0, name.size() - 5) + ".rec")) << name;
        }
    }
    if (Exists(game + "/status.dat")) {
        TDatabase store(game + "/status.dat");
        EXPECT_NE(store.GetSysVariable("patch_id").ToText(), "1");
    }
    EXPECT_FALSE(vesk::TFolderLock::IsHeld(game)) << "the folder is still held";
}

} // namespace
