// The engine context: built in the program's order from a container and a
// "config.ini", then torn down in the reverse order.
#include "patch/EngineContext.h"

#include "EngineSupport.h"
#include "Servers.h"
#include "TestSupport.h"
#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/ModularEngine.h"
#include "events/MainThreadLoop.h"
#include "events/UIEventManager.h"
#include "patch/Database.h"
#include "patch/MainWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

using namespace vesk;

// NoDelivery builds the parts that do not depend on config.ini; everything that needs the
// configuration stays null until a configuration is parsed.
TEST(EngineTest, CreateBuildsWhatNeedsNoConfiguration) {
    vesktest::TempDir game;
    vesktest::TestContainer c;
    TEngineContext ctx(&c.Conf, vesktest::TestEngine::NoDelivery(), game.path());
    ASSERT_TRUE(ctx.ConfigParser && ctx.GUIEventManager && ctx.Language && ctx.EventList &&
                ctx.EventThread);
    // The string comes from the test container, so this also shows the language part reads that
    // container.
    EXPECT_EQ(ctx.Language->LangGettingInfo(), "Getting info"); // read from the container
    EXPECT_FALSE(ctx.LocalOptions || ctx.Database || ctx.MainWorker || ctx.RemoteConfig);
}

TEST(EngineTest, ParseErrorBuildsNothingThatDependsOnTheConfiguration) {
    vesktest::TempDir game;
    const std::string bad = "[Config:Main]\nStatusFile='data/status.dat'\nRootURL=none\n";
    vesktest::TestEngine e(game.path(), bad);
    EXPECT_FALSE(e.Configured);
    // A failed parse leaves a row number greater than 0 in the parser, and no config-dependent
    // part is built, so the status folder is not created either.
    EXPECT_GT(e.Ctx.ConfigParser->Row(), 0);
    EXPECT_FALSE(e.Ctx.LocalOptions || e.Ctx.Database || e.Ctx.MainWorker);
    EXPECT_FALSE(vesktest::Exists(game / "data"));
}

// Backslashes in StatusFile become slashes, and the file's folders exist once configuration ends,
// before anything is stored; the file itself appears only at the first write.
TEST(EngineTest, StatusFileFoldersAreCreatedBeforeTheStore) {
    struct {
        std::string statusFile, folder, path;
    } cases[] = {
        {"data/status.dat", "data", "data/status.dat"},
        {"data\\sub\\st.dat", "data/sub", "data/sub/st.dat"},
        {"st.dat", "", "st.dat"},
    };
    for (const auto& c : cases) {
        vesktest::TempDir game;
        vesktest::TestEngine e(game.path(), vesktest::ConfigIni("", "", c.statusFile));
        ASSERT_TRUE(e.Configured) << c.statusFile;
        EXPECT_EQ(e.Ctx.StatusFilePath(), game / c.path);
        if (!c.folder.empty()) {
            EXPECT_TRUE(vesktest::Exists(game / c.folder));
        }
        ASSERT_TRUE(e.Ctx.Database && e.Ctx.MainWorker);
        EXPECT_FALSE(vesktest::Exists(game / c.path)); // nothing written yet
        e.Ctx.MainWorker->SetPatchID(3);
        // SetPatchID writes straight through to the status file, as a fresh TDatabase reads 3
        // back.
        EXPECT_EQ(TDatabase(game / c.path).GetSysVariable("patch_id").ToText(), "3");
    }
}

TEST(EngineTest, LegacyStatusFileIsCarriedOver) {
    vesktest::TempDir game;
    // This is the legacy layout: "ACE", eight skipped bytes, then 07 00 00 00, so id 7; the text
    // after it is ignored.
    vesktest::WriteFile(game / "data/st.dat", "ACE" + std::string(8, '\x20') +
                                                  std::string("\x07\x00\x00\x00", 4) +
                                                  "rest of an old file");
    vesktest::TestEngine e(game.path(), vesktest::ConfigIni("", "", "data/st.dat"));
    ASSERT_TRUE(e.Configured);
    EXPECT_EQ(e.Ctx.MainWorker->PatchID(), 7u);
    const std::string now = vesktest::ReadFile(game / "data/st.dat");
    // The file is rewritten in the current gzip layout, so ReadLegacyPatchID no longer accepts it,
    // and no ".new" file is left beside it.
    EXPECT_EQ(now.substr(0, 2), "\x1F\x8B"); // the current layout replaced the old one
    uint32_t id = 0;
    EXPECT_FALSE(ReadLegacyPatchID(game / "data/st.dat", id));
    EXPECT_FALSE(vesktest::Exists(game / "data/st.dat.new"));
    EXPECT_EQ(TDatabase(game / "data/st.dat").GetSysVariable("patch_id").ToText(), "7");

    // A current-layout file is read, not carried over.
    vesktest::TestEngine again(game.path(), vesktest::ConfigIni("", "", "data/st.dat"));
    // The second engine reads the gzip file directly and still gets 7.
    EXPECT_EQ(again.Ctx.MainWorker->PatchID(), 7u);
}

TEST(EngineTest, TeardownWaitsForARunningRun) {
    vesktest::TempDir game;
    // The flag is static so that the local module type can reach it without a capture.
    static std::atomic<bool> finished{false};
    struct Slow : TModule {
        using TModule::TModule;
        // The module sleeps, then uses the language and the database; e.reset() runs during the
        // sleep, so the engine's teardown must wait for Run to finish before freeing those parts.
        TModuleRunResult Run() override {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Still uses the engine's parts after the teardown has begun.
            fWorker.SetStatus(fWorker.Context().Language->LangGettingInfo());
            fWorker.SetPatchID(5);
            finished = true;
            return mrrSuccess;
        }
    };
    {
        auto e = std::make_unique<vesktest::TestEngine>(
            game.path(), vesktest::ConfigIni("", "", "st.dat"), TEngineHooks{});
        // This replaces the configured worker with one that runs only the Slow module.
        e->Ctx.MainWorker =
            std::make_unique<TMainWorker>(e->Ctx, std::vector<TModuleClass>{&NewModule<Slow>});
        e->Ctx.MainWorker->Start();
        e.reset();
        EXPECT_TRUE(finished.load());
    }
    EXPECT_EQ(TDatabase(game / "st.dat").GetSysVariable("patch_id").ToText(), "5");
}

// The headless program: signals reach the handlers on the main thread, in
// order, through the delivery thread.
TEST(EngineTest, SignalsReachHandlersOnTheMainThread) {
    vesktest::TempDir site;
    // Force_Start=1 in the served remote.ini is what this run's expected signals follow.
    vesktest::WriteFile(site / "remote.ini", "[Main]\nForce_Start=1\n");
    vesktest::HttpServer http(site.path());
    vesktest::TempDir game;
    TMainThreadLoop loop;
    TEngineHooks hooks;
    // Delivery hands each signal to this loop, so handlers run on the thread that calls
    // loop.Run().
    hooks.RunOnMainThread = loop.Handover();
    std::atomic<bool> flashed{false};
    hooks.FlashWindow = [&] { flashed = true; };
    vesktest::TestEngine e(game.path(), vesktest::ConfigIni(http.url(), "remote.ini", "st.dat"),
                           hooks);
    ASSERT_TRUE(e.Configured);
    std::vector<std::string> seen;
    bool allOnMain = true;
    auto record = [&](const std::string& name) {
        return [&, name](TUIEventType, PTValue v, void*) {
            allOnMain = allOnMain && loop.IsMainThread();
            seen.push_back(v ? name + ":" + v->GetAsString() : name);
            // Stopping on "complete" or "failed" makes loop.Run() return after the final signal.
            if (name == "complete" || name == "failed") loop.Stop();
        };
    };
    for (const char* n : {"status", "complete", "failed"})
        e.Ctx.GUIEventManager->RegisterEvent(n, record(n), nullptr);
    e.Ctx.MainWorker->Start();
    loop.Run();
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(seen, (std::vector<std::string>{"status:Getting info", "status:Patching complete",
                                              "complete"}));
    // WaitFor lets the worker finish before the test checks that the window flash was requested.
    e.Ctx.MainWorker->WaitFor();
    EXPECT_TRUE(flashed.load());
}
