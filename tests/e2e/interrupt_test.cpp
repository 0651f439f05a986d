// Runs killed at random moments and started again end exactly where an
// uninterrupted run ends, and their leftovers do not pile up.
#include "GameFixture.h"
#include "RunControl.h"
#include "Servers.h"
#include "TestSupport.h"

#include "patch/Database.h"
#include "patch/ModulePatch.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

using namespace vesktest;

namespace {

struct Game {
    TempDir dir;
    // The constructor seeds the folder with a GRF holding base.txt and gone.txt and a loose
    // old.txt; the patches delete gone.txt and old.txt, so those deletions are checked too.
    explicit Game(const std::string& Conf) : conf(Conf) {
        MakeGRF(dir / "data.grf", {{"data\\base.txt", "base"}, {"data\\gone.txt", "gone"}});
        WriteFile(dir / "old.txt", "old");
    }
    std::vector<std::string> Args() const {
        return {ToolPath(), "run", "--game-dir", dir.path(), "--container", conf};
    }
    // Everything a player would find: files, archive entries, patch number.
    struct State {
        FileMap files, grf;
        std::string patchID;
        bool operator==(const State&) const = default;
    };
    // Files are compared by content with status.dat and data.grf left out: the archive is compared
    // entry by entry through ReadGRF, and the status file is reduced to its patch_id variable.
    State Snapshot() const {
        State s;
        s.files = ReadTree(dir.path());
        s.files.erase("status.dat");
        s.files.erase("data.grf");
        s.grf = ReadGRF(dir / "data.grf");
        s.patchID = vesk::TDatabase(dir / "status.dat").GetSysVariable("patch_id").ToText();
        return s;
    }
    // Only the folder's top level is scanned; each name IsPatchLeftoverName accepts adds one,
    // since the bool converts to 0 or 1.
    size_t Leftovers() const {
        size_t n = 0;
        for (const auto& name : vesk::ListDirectory(dir.path()))
            n += vesk::IsPatchLeftoverName(name);
        return n;
    }
    std::string conf;
};

TEST(Interrupted, KilledRunsEndLikeAnUninterruptedRun) {
    TempDir server, home;
    HttpServer http(server.path());
    const std::string files = server.path() + "/files/";
    // Big enough entries that a kill often lands inside an application.
    MakeGRF(files + "p1.gpf", {{"data\\big1.bin", Noise(3 << 20, 1)}, {"data\\a.txt", "a1"}});
    MakeVeskPatch(files + "p2.vsk", 0x21, {{"data\\big2.bin", Noise(2 << 20, 2)}},
                  {"data\\gone.txt"});
    MakeVeskPatch(files + "p3.vsk", 0x30, {{"folder\\big3.bin", Noise(2 << 20, 3)}}, {"old.txt"},
                  true);
    MakeRGZ(files + "p4.rgz", {{"rgz\\big4.bin", Noise(2 << 20, 4)}});
    // p5 shrinks big1.bin, written by p1, to "small", so the final archive shows whether a later
    // patch's entry won over an earlier one.
    MakeVeskPatch(files + "p5.vsk", 0x30, {{"data\\a.txt", "a5"}, {"data\\big1.bin", "small"}});
    MakeVeskPatch(files + "p6.vsk", 0x30, {{"folder\\big3.bin", "replaced"}}, {}, true);
    WriteFile(server / "patchlist.txt",
              "1 p1.gpf\n2 p2.vsk\n3 p3.vsk\n4 p4.rgz\n5 p5.vsk\n6 p6.vsk\n");
    RemoteIni remote;
    remote.FileURL = http.url("files/");
    WriteFile(server / "remote.ini", remote.Text());
    ConfigIni ini;
    ini.RootURL = http.url("");
    MakeContainer(home / "game.conf", ini.Text());

    Game reference(home / "game.conf");
    // Timing the uninterrupted reference run bounds the kill delays below.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(WaitExit(Spawn(reference.Args(), home / "runs.log")), 0);
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    const Game::State expected = reference.Snapshot();
    ASSERT_EQ(expected.patchID, "6");
    ASSERT_EQ(expected.grf.at("data\\big1.bin"), "small");

    // The seed goes into every failure message, so a failing sequence of kill times can be run
    // again.
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    // Delays range from 0 to the reference duration, with at least 50 ms of range; for example, a
    // 1200 ms reference run gives kills anywhere from 0 to 1200 ms.
    std::uniform_int_distribution<long> delay(0, std::max<long>(duration, 50));
    Game game(home / "game.conf");
    // All six killed runs share one folder, so each starts from whatever the previous kill left.
    for (int round = 0; round < 6; ++round) {
        const pid_t pid = Spawn(game.Args(), home / "runs.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(gen)));
        KillAndReap(pid);
        // A later run sweeps what an earlier one left: never more than one
        // run's worth of temporary files.
        EXPECT_LE(game.Leftovers(), 6u) << "round " << round;
    }
    // One uninterrupted run at the end must succeed and reach the reference state.
    ASSERT_EQ(WaitExit(Spawn(game.Args(), home / "runs.log")), 0);
    const Game::State got = game.Snapshot();
    EXPECT_EQ(got.patchID, expected.patchID);
    EXPECT_EQ(got.files, expected.files);
    // Size and per-entry checks together catch both missing and extra archive entries, and name
    // the entry that differs.
    EXPECT_EQ(got.grf.size(), expected.grf.size());
    for (const auto& [name, data] : expected.grf)
        EXPECT_TRUE(got.grf.count(name) && got.grf.at(name) == data) << name;
    EXPECT_EQ(game.Leftovers(), 0u);
}

} // namespace

// A run killed between writing the status file's side file and renaming it
// leaves "status.dat.XXXXXX"; the next run that holds the folder removes such
// files and nothing that only looks alike.
TEST(Interrupted, SideFilesOfAKilledStatusSaveAreRemovedByTheNextRun) {
    TempDir server, home;
    HttpServer http(server.path());
    MakeVeskPatch(server / "files/p1.vsk", 0x30, {{"data\\a.txt", "a1"}});
    WriteFile(server / "patchlist.txt", "1 p1.vsk\n");
    RemoteIni remote;
    remote.FileURL = http.url("files/");
    WriteFile(server / "remote.ini", remote.Text());
    ConfigIni ini;
    ini.RootURL = http.url("");
    MakeContainer(home / "game.conf", ini.Text());
    Game game(home / "game.conf");
    // Only a "status.dat." prefix followed by exactly six letters or digits counts as a side file;
    // five or seven characters, a '-', or a leading character keep the file.
    for (const char* name : {"status.dat.a1B2c3", "status.dat.ZZZZZZ"})
        WriteFile(game.dir / name, "killed save");
    for (const char* name :
         {"status.dat.a1B2c", "status.dat.a1B2c3d", "status.dat.a1-2c3", "xstatus.dat.a1B2c3"})
        WriteFile(game.dir / name, "kept");
    ASSERT_EQ(WaitExit(Spawn(game.Args(), home / "runs.log")), 0);
    EXPECT_FALSE(vesk::FileExists(game.dir / "status.dat.a1B2c3"));
    EXPECT_FALSE(vesk::FileExists(game.dir / "status.dat.ZZZZZZ"));
    for (const char* name :
         {"status.dat.a1B2c", "status.dat.a1B2c3d", "status.dat.a1-2c3", "xstatus.dat.a1B2c3"})
        EXPECT_EQ(ReadFile(game.dir / name), "kept") << name;
    // Patch 1 is still applied, so the sweep does not stop the run.
    EXPECT_EQ(game.Snapshot().patchID, "1");
}
