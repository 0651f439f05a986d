// Power cuts during a whole patch run: every state a cut could leave must
// hold the default archive as it was after some whole number of patches, and
// the stored patch number must never be ahead of it (a number stored means
// that patch survives the cut).
#include "CrashStates.h"
#include "GameFixture.h"
#include "Servers.h"
#include "TestSupport.h"

#include "patch/Database.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vesktest;

namespace {

// The stored number of the last whole patch; 0 when there is none (or the
// status file does not read, which makes the next run start over).
int StoredPatch(const std::string& Dir) {
    if (!Exists(Dir + "/status.dat")) return 0;
    try {
        vesk::TDatabase db(Dir + "/status.dat");
        const std::string t = db.GetSysVariable("patch_id").ToText();
        return t.empty() ? 0 : std::stoi(t);
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

TEST(RunPowerCut, StoredNumberNeverAheadOfTheArchive) {
    TempDir server, game, home;
    const std::string conf = home / "game.conf";
    HttpServer http(server.path());
    RemoteIni remote;
    remote.FileURL = http.url("files/");
    ConfigIni ini;
    ini.RootURL = http.url("");
    MakeContainer(conf, ini.Text());

    // After patch k the archive holds steps[k].
    std::vector<FileMap> steps(1);
    steps[0] = {{"data\\keep.txt", "kept"}, {"data\\b.txt", "old b"}, {"data\\c.txt", "old c"}};
    MakeGRF(game / "data.grf", steps[0]);
    const std::vector<std::pair<FileMap, std::vector<std::string>>> patches = {
        {{{"data\\a.txt", std::string(5000, 'a')}, {"data\\b.txt", "B1"}}, {}},
        {{{"data\\a.txt", "A2"}}, {"data\\c.txt"}},
        {{{"data\\d.txt", std::string(70000, 'd')}, {"data\\b.txt", std::string(300, 'b')}}, {}},
    };
    std::string list;
    for (size_t k = 0; k < patches.size(); ++k) {
        const std::string name = "p" + std::to_string(k + 1) + ".vsk";
        MakeVeskPatch(server / ("files/" + name), 0x30, patches[k].first, patches[k].second);
        list += std::to_string(k + 1) + " " + name + "\n";
        FileMap next = steps.back();
        for (const auto& [n, c] : patches[k].first)
            next[n] = c;
        for (const auto& n : patches[k].second)
            next.erase(n);
        steps.push_back(next);
    }
    WriteFile(server / "remote.ini", remote.Text());
    WriteFile(server / "patchlist.txt", list);

    TCrashRecording rec(game.path());
    const std::vector<std::string> run = {ToolPath(),  "run",         "--game-dir",
                                          game.path(), "--container", conf};
    ASSERT_EQ(rec.Run(run), 0) << rec.Output();
    ASSERT_EQ(ReadGRF(game / "data.grf"), steps.back());
    ASSERT_EQ(StoredPatch(game.path()), 3);

    size_t states = 0, reruns = 0;
    const std::string fault = CheckCrashStates(
        rec, {},
        [&](const std::string& Dir) -> std::string {
            FileMap now;
            try {
                now = ReadGRF(Dir + "/data.grf");
            } catch (const std::exception& e) {
                return std::string("the archive does not read: ") + e.what();
            }
            int whole = -1;
            for (size_t k = 0; k < steps.size(); ++k)
                if (now == steps[k]) whole = static_cast<int>(k);
            if (whole < 0) return "the archive is not as after any whole patch";
            const int stored = StoredPatch(Dir);
            if (stored > whole)
                return "patch " + std::to_string(stored) + " is stored, the archive is as after " +
                       std::to_string(whole);
            // A run after the cut ends where the uninterrupted one did
            // (every twentieth state: each run is a whole run).
            if (states % 20 == 0) {
                ++reruns;
                const RunResult r =
                    vesktest::Run({ToolPath(), "run", "--game-dir", Dir, "--container", conf});
                if (r.exitCode != 0) return "the run after the cut fails: " + r.err;
                if (ReadGRF(Dir + "/data.grf") != steps.back() || StoredPatch(Dir) != 3)
                    return "the run after the cut does not reach the last patch";
            }
            return {};
        },
        states);
    EXPECT_EQ(fault, "");
    std::cout << "[ states   ] patch run of three GRF patches: " << rec.OpCount() << " operations, "
              << states << " states checked, " << reruns << " run again\n";
}

// Power cuts while a patch downloads into the kept downloads: a cut can leave
// the part longer than what reached the disk, with zeros where writes were
// lost. For every state, the next run (in another boot) ends with the game
// folder of an uninterrupted run: kept bytes are continued only as far as
// they were flushed, never a part with a hole applied.
TEST(RunPowerCut, AKeptDownloadIsContinuedOnlyAsFarAsItWasFlushed) {
    TempDir server, game, home;
    const std::string conf = home / "game.conf";
    HttpServer http(server.path());
    RemoteIni remote;
    remote.FileURL = http.url("files/");
    ConfigIni ini;
    ini.RootURL = http.url("");
    MakeContainer(conf, ini.Text());
    const std::string big = Noise(640 << 10, 24);
    MakeVeskPatch(server / "files/p1.vsk", 0x10, {{"big.bin", big}, {"a.txt", "A"}}, {}, true);
    WriteFile(server / "remote.ini", remote.Text());
    WriteFile(server / "patchlist.txt", "1 p1.vsk\n");

    // A checkpoint every 128 KiB, so the cuts fall before, between and after
    // several of them.
    ::setenv("VESK_TEST_KEEP_STEP", "131072", 1);
    ::setenv("VESK_TEST_BOOT_ID", "boot-before-the-cut", 1);
    TCrashRecording rec(game.path());
    const std::vector<std::string> run = {ToolPath(),  "run",         "--game-dir",
                                          game.path(), "--container", conf};
    ASSERT_EQ(rec.Run(run), 0) << rec.Output();
    ASSERT_EQ(StoredPatch(game.path()), 1);
    FileMap done = ReadTree(game.path());
    done.erase("status.dat");
    ASSERT_EQ(done.count("big.bin"), 1u);
    ASSERT_TRUE(done["big.bin"] == big);
    ::setenv("VESK_TEST_BOOT_ID", "boot-after-the-cut", 1);

    TCrashPlan plan;
    // Each state is a whole run again: a sample keeps the test within time.
    plan.MaxCuts = 24;
    plan.MaxSingles = 6;
    plan.RandomStates = 60;
    size_t states = 0, withPart = 0;
    const std::string fault = CheckCrashStates(
        rec, plan,
        [&](const std::string& Dir) -> std::string {
            bool kept = false;
            for (const std::string& name : vesk::ListDirectory(Dir + "/.vesk-downloads"))
                kept = kept || name.find(".part") != std::string::npos;
            // Only the states that hold a kept download are this test's.
            if (!kept) return {};
            ++withPart;
            const RunResult r =
                vesktest::Run({ToolPath(), "run", "--game-dir", Dir, "--container", conf});
            if (r.exitCode != 0) return "the run after the cut fails: " + r.err;
            FileMap now = ReadTree(Dir);
            now.erase("status.dat");
            if (StoredPatch(Dir) != 1) return "the run after the cut does not store the patch";
            if (now != done) {
                const auto it = now.find("big.bin");
                if (it == now.end()) return "the game folder differs: no big.bin";
                size_t wrong = 0;
                for (size_t i = 0; i < it->second.size() && i < big.size(); ++i)
                    wrong += it->second[i] != big[i];
                return "the game folder differs from an uninterrupted run's (" +
                       std::to_string(wrong) + " bytes of big.bin differ)";
            }
            return {};
        },
        states);
    ::unsetenv("VESK_TEST_BOOT_ID");
    ::unsetenv("VESK_TEST_KEEP_STEP");
    EXPECT_EQ(fault, "");
    EXPECT_GT(withPart, 20u);
    std::cout << "[ states   ] kept download cut by power: " << rec.OpCount() << " operations, "
              << states << " states checked, " << withPart << " with a kept part run again\n";
}
