// Whole runs in this process, the way the window drives them, against a
// loopback server that sends slowly: a cancel in the middle of a download
// ends the run at once and leaves the game where the last whole patch left
// it; a server trickling below the speed floor fails the run like a stall.
#include "EngineSupport.h"
#include "GameFixture.h"
#include "RunControl.h"
#include "Servers.h"
#include "TestSupport.h"

#include "patch/Database.h"
#include "patch/MainWorker.h"
#include "patch/ModulePatch.h"
#include "platform/FolderLock.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

using namespace vesktest;

namespace {

// A game folder and a server whose second patch takes over a minute to
// arrive (the slow route sends 1 KiB every 20 ms at most).
struct SlowSite {
    TempDir server, game;
    std::unique_ptr<HttpServer> http;
    std::unique_ptr<TestEngine> engine;
    std::string big = Noise(4 << 20, 3);

    SlowSite() {
        http = std::make_unique<HttpServer>(server.path());
        MakeVeskPatch(server / "files/1.vsk", 0x30, {{"a.txt", "first"}}, {}, true);
        MakeVeskPatch(server / "files/2.vsk", 0x30, {{"b.bin", big}}, {}, true);
        MakeVeskPatch(server / "files/3.vsk", 0x30, {{"c.txt", "third"}}, {}, true);
        WriteFile(server / "patchlist.txt", "1 1.vsk\n2 2.vsk\n3 3.vsk\n");
        RemoteIni remote;
        remote.FileURL = http->url("__slow/files/");
        WriteFile(server / "remote.ini", remote.Text());
        engine = std::make_unique<TestEngine>(
            game.path(),
            ConfigIni(http->url(""), "remote.ini", "status.dat", "DefaultGRF='data.grf'\n"));
        EXPECT_TRUE(engine->Configured);
    }
    vesk::TMainWorker& Worker() { return *engine->Ctx.MainWorker; }
    std::string PatchID() const {
        return vesk::TDatabase(game / "status.dat").GetSysVariable("patch_id").ToText();
    }
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> out;
        for (const auto& name : vesk::ListDirectory(game.path()))
            if (vesk::IsPatchLeftoverName(name)) out.push_back(name);
        return out;
    }
    std::vector<std::string> SignalNames() {
        std::vector<std::string> out;
        for (const auto& s : TakeSignals(*engine->Ctx.EventList))
            out.push_back(s.Name);
        return out;
    }
};

bool Has(const std::vector<std::string>& Names, const std::string& Name) {
    return std::find(Names.begin(), Names.end(), Name) != Names.end();
}

// Cancel while the second patch downloads: the transfer breaks off, the run
// ends without a report long before the download would have, the stored
// number is the first patch's, no download is left, and the folder is free.
TEST(Cancel, InTheMiddleOfADownloadEndsTheRunAtOnce) {
    SlowSite site;
    vesk::TMainWorker& w = site.Worker();
    w.Start();
    ASSERT_TRUE(WaitUntil(
        [&] { return site.PatchID() == "1" && w.Status().rfind("Getting 2.vsk [", 0) == 0; }, 60))
        << w.Status();
    EXPECT_TRUE(vesk::TFolderLock::IsHeld(site.game.path()));

    w.Cancel();
    auto ended = std::async(std::launch::async, [&] { w.WaitFor(); });
    // The download alone would take over a minute more.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(w.LastResult(), vesk::mrrEmergBreak);
    EXPECT_EQ(site.PatchID(), "1");
    EXPECT_EQ(ReadFile(site.game / "a.txt"), "first");
    EXPECT_FALSE(Exists(site.game / "b.bin"));
    EXPECT_FALSE(Exists(site.game / "c.txt"));
    EXPECT_TRUE(site.Leftovers().empty());
    EXPECT_FALSE(vesk::TFolderLock::IsHeld(site.game.path()));
    const auto names = site.SignalNames();
    EXPECT_FALSE(Has(names, "complete"));
    EXPECT_FALSE(Has(names, "failed"));
}

// A run cancelled before it got anywhere does nothing at all.
TEST(Cancel, BeforeTheFirstModuleRunsNothing) {
    SlowSite site;
    vesk::TMainWorker& w = site.Worker();
    w.Cancel();
    w.Start();
    w.WaitFor();
    EXPECT_EQ(w.LastResult(), vesk::mrrEmergBreak);
    EXPECT_EQ(site.PatchID(), "");
    EXPECT_FALSE(Exists(site.game / "a.txt"));
    EXPECT_EQ(w.ModuleID(), 0);
}

// The speed floor comes from the engine's context: lowered above what the
// slow route sends, the large second patch's download fails like a stall, and the
// run ends as failed, naming that patch.
TEST(SpeedFloor, ATricklingServerFailsTheRunLikeAStall) {
    SlowSite site;
    site.engine->Ctx.TransferLimits.LowSpeedBytes = 200000;
    site.engine->Ctx.TransferLimits.LowSpeedSeconds = 1;
    // The transfer is tried again first (each try trickles as slowly).
    site.engine->Ctx.TransferLimits.RetryDelayMs = 10;
    vesk::TMainWorker& w = site.Worker();
    w.Start();
    auto ended = std::async(std::launch::async, [&] { w.WaitFor(); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(w.LastResult(), vesk::mrrError);
    EXPECT_EQ(w.Status().rfind("Failed to get 2.vsk", 0), 0u) << w.Status();
    EXPECT_EQ(site.PatchID(), "1");
    EXPECT_TRUE(site.Leftovers().empty());
}

} // namespace
