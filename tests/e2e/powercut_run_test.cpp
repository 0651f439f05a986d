// Power cuts during a whole patch run: every state a cut could leave must
// hold the default archive as it was after some whole number of patches, and
// the stored patch number must never be ahead of it (a number stored means
// that patch survives the cut).
#include "CrashStates.h"
#include "GameFixture.h"
#include "RunControl.h"
#include "Servers.h"
#include "TestSupport.h"

#include "patch/Database.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>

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

// A loopback server and a game folder: the remote configuration names the
// server's "files/" folder, and the container "game.conf" names the server.
struct RunSite {
    TempDir server, game, home;
    std::string conf = home / "game.conf";
    HttpServer http{server.path()};
    RemoteIni remote;
    RunSite() {
        remote.FileURL = http.url("files/");
        ConfigIni ini;
        ini.RootURL = http.url("");
        MakeContainer(conf, ini.Text());
    }
};

} // namespace

TEST(RunPowerCut, StoredNumberNeverAheadOfTheArchive) {
    RunSite site;
    auto& [server, game, home, conf, http, remote] = site;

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

namespace {

// What a player's game folder holds: the plain files (the status file, the
// lock and the patcher's side files aside) and the entries of the default
// archive, one map: archive entries under "data.grf:" and their names.
FileMap GameState(const std::string& Dir, std::string& Fault) {
    FileMap state;
    for (const auto& [name, content] : ReadTree(Dir)) {
        if (name == "status.dat" || name == "data.grf") continue;
        state[name] = content;
    }
    if (Exists(Dir + "/data.grf")) {
        try {
            for (const auto& [name, content] : ReadGRF(Dir + "/data.grf"))
                state["data.grf:" + name] = content;
        } catch (const std::exception& e) {
            Fault = std::string("the archive does not read: ") + e.what();
        }
    }
    return state;
}

// Whether the file at Path holds exactly Want, read in pieces (programs are
// large).
bool SameContent(const std::string& Path, const std::string& Want) {
    std::ifstream in(Path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    size_t at = 0;
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        const size_t n = size_t(in.gcount());
        if (at + n > Want.size() || Want.compare(at, n, buf.data(), n) != 0) return false;
        at += n;
    }
    return at == Want.size();
}

std::string ModeText(mode_t Mode) {
    char s[8];
    std::snprintf(s, sizeof s, "%04o", unsigned(Mode & 07777));
    return s;
}

} // namespace

// Power cuts during a whole run that updates the game client and then
// applies patches of every kind: into the game folder, RGZ archives and into
// the default archive. Every state a cut could leave must hold the client
// whole and runnable (old or new), every file and archive entry as after
// some patch not before the stored number (a stored number means its patch
// and every earlier one survived), and a run after the cut must reach the
// uninterrupted result and leave no side file behind.
TEST(RunPowerCut, StoredNumberNeverAheadOfTheFolderAndTheClientStaysRunnable) {
    RunSite site;
    auto& [server, game, home, conf, http, remote] = site;
    const std::string oldClient = "#!/bin/sh\necho old client\n" + std::string(3000, 'o') + "\n";
    const std::string newClient = "#!/bin/sh\necho new client\n" + std::string(9000, 'n') + "\n";
    WriteFile(home / "client", newClient);
    remote.ClientSum = FileSum(home / "client");
    remote.ClientPath = "client.rgz";
    MakeRGZ(server / "files/client.rgz", {{"game.sh", newClient}});

    WriteFile(game / "game.sh", oldClient);
    ASSERT_EQ(::chmod((game / "game.sh").c_str(), 0755), 0);
    for (int i = 0; i < 6; ++i)
        WriteFile(game / ("data/f" + std::to_string(i)),
                  std::string(i % 2 ? 200 + i : 20000 + i, char('a' + i)));
    MakeGRF(game / "data.grf", {{"data\\keep.txt", "kept"}, {"data\\b.txt", "old b"}});

    struct TPatch {
        const char* kind; // "folder", "rgz" or "grf"
        FileMap files;
        std::vector<std::string> deletions;
    };
    const std::vector<TPatch> patches = {
        {"folder",
         {{"data\\f0", std::string(30000, 'A')},
          {"data\\f1", "short"},
          {"data\\new\\g1", std::string(5000, 'g')}},
         {"data\\f2"}},
        {"grf", {{"data\\a.txt", std::string(5000, 'a')}, {"data\\b.txt", "B1"}}, {}},
        {"rgz", {{"data/f3", std::string(12000, 'R')}, {"data/new/g2", "g2"}}, {}},
        {"folder", {{"data\\f0", "f0 again"}, {"data\\f4", std::string(700, 'F')}}, {}},
        {"grf", {{"data\\a.txt", "A2"}}, {"data\\keep.txt"}},
    };
    std::string fault;
    std::vector<FileMap> steps{GameState(game.path(), fault)};
    ASSERT_EQ(fault, "");
    steps[0].erase("game.sh");
    std::string list;
    for (size_t k = 0; k < patches.size(); ++k) {
        const TPatch& p = patches[k];
        const std::string kind = p.kind;
        const std::string name = "p" + std::to_string(k + 1) +
                                 (kind == "rgz"   ? ".rgz"
                                  : kind == "grf" ? ".gpf"
                                                  : ".vsk");
        if (kind == "rgz")
            MakeRGZ(server / ("files/" + name), p.files);
        else
            MakeVeskPatch(server / ("files/" + name), 0x30, p.files, p.deletions, kind == "folder");
        list += std::to_string(k + 1) + " " + name + "\n";
        FileMap next = steps.back();
        for (const auto& [n, c] : p.files) {
            std::string key = n;
            std::replace(key.begin(), key.end(), '\\', '/');
            if (kind == "grf") key = "data.grf:" + n;
            next[key] = c;
        }
        for (const auto& n : p.deletions) {
            std::string key = n;
            std::replace(key.begin(), key.end(), '\\', '/');
            next.erase(kind == "grf" ? "data.grf:" + n : key);
        }
        steps.push_back(next);
    }
    WriteFile(server / "remote.ini", remote.Text());
    WriteFile(server / "patchlist.txt", list);
    const int last = static_cast<int>(patches.size());

    TCrashRecording rec(game.path());
    const std::vector<std::string> run = {ToolPath(),  "run",         "--game-dir",
                                          game.path(), "--container", conf};
    ASSERT_EQ(rec.Run(run), 0) << rec.Output();
    {
        FileMap now = GameState(game.path(), fault);
        ASSERT_EQ(fault, "");
        ASSERT_EQ(now["game.sh"], newClient);
        now.erase("game.sh");
        ASSERT_EQ(now, steps.back());
        ASSERT_EQ(StoredPatch(game.path()), last);
    }

    // Every name a state may hold once a run has ended.
    std::set<std::string> allowed = {"status.dat", "data.grf", "game.sh", ".vesk.lock"};
    for (const FileMap& s : steps)
        for (const auto& [n, c] : s)
            if (n.compare(0, 9, "data.grf:") != 0) allowed.insert(n);

    size_t states = 0, reruns = 0;
    std::map<std::string, int> seen;
    fault = CheckCrashStates(
        rec, {},
        [&](const std::string& Dir) -> std::string {
            std::string f;
            FileMap now = GameState(Dir, f);
            if (!f.empty()) return f;
            // The client: whole, old or new, and runnable.
            const auto client = now.find("game.sh");
            if (client == now.end()) return "the client is gone";
            if (client->second != oldClient && client->second != newClient)
                return "the client is neither old nor new: " +
                       std::to_string(client->second.size()) + " bytes";
            struct stat st {};
            if (::stat((Dir + "/game.sh").c_str(), &st) != 0 || (st.st_mode & 0111) != 0111)
                return "the client is not runnable (mode " + ModeText(st.st_mode) + ")";
            now.erase(client);
            // Each file and entry as after a patch not before the stored one.
            const int stored = StoredPatch(Dir);
            std::set<std::string> names;
            for (const FileMap& s : steps)
                for (const auto& [n, c] : s)
                    names.insert(n);
            for (const auto& [n, c] : now)
                if (allowed.count(n) || n.compare(0, 9, "data.grf:") == 0) names.insert(n);
            for (const std::string& n : names) {
                const auto x = now.find(n);
                bool ok = false;
                for (int k = stored; k <= last && !ok; ++k) {
                    const auto e = steps[size_t(k)].find(n);
                    ok = e == steps[size_t(k)].end() ? x == now.end()
                                                     : x != now.end() && x->second == e->second;
                }
                if (!ok)
                    return "patch " + std::to_string(stored) + " is stored, " + n +
                           (x == now.end()
                                ? " is missing"
                                : " holds " + std::to_string(x->second.size()) + " bytes") +
                           ", as after no patch since";
            }
            // The archive is as after one whole patch.
            FileMap archive;
            for (const auto& [n, c] : now)
                if (n.compare(0, 9, "data.grf:") == 0) archive[n] = c;
            bool whole = false;
            for (int k = stored; k <= last && !whole; ++k) {
                FileMap want;
                for (const auto& [n, c] : steps[size_t(k)])
                    if (n.compare(0, 9, "data.grf:") == 0) want[n] = c;
                whole = want == archive;
            }
            if (!whole) return "the archive is as after no whole patch since the stored one";
            // A run after the cut ends where the uninterrupted one did and
            // leaves nothing of its own behind: run on the first state of
            // each set of side files a cut left, and on every thirtieth state
            // (each run is a process).
            std::string stray, strays;
            for (const std::string& n : ListTree(Dir))
                if (!allowed.count(n)) {
                    if (stray.empty()) stray = n;
                    // Numbered and randomly named ones count as one kind.
                    strays += n.compare(0, 11, "status.dat.") == 0
                                  ? "status.dat.* "
                                  : n.substr(0, n.find_first_of("0123456789")) + " ";
                }
            if (seen[strays]++ < 1 || states % 30 == 0) {
                ++reruns;
                const RunResult r =
                    vesktest::Run({ToolPath(), "run", "--game-dir", Dir, "--container", conf});
                if (r.exitCode != 0) return "the run after the cut fails: " + r.err;
                FileMap after = GameState(Dir, f);
                if (!f.empty()) return "after the run after the cut: " + f;
                if (after["game.sh"] != newClient)
                    return "the run after the cut keeps the old client";
                after.erase("game.sh");
                if (after != steps.back() || StoredPatch(Dir) != last) {
                    std::string diff;
                    for (const auto& [n, c] : steps.back())
                        if (!after.count(n) || after[n] != c) diff += " " + n;
                    for (const auto& [n, c] : after)
                        if (!steps.back().count(n)) diff += " " + n;
                    return "the run after the cut does not reach the last patch (patch " +
                           std::to_string(StoredPatch(Dir)) + " stored; differing:" + diff + ")\n" +
                           r.err;
                }
                for (const std::string& n : ListTree(Dir))
                    if (!allowed.count(n))
                        return "the run after the cut leaves " + n +
                               (stray.empty() ? std::string() : " (the cut left " + stray + ")");
            }
            return {};
        },
        states);
    EXPECT_EQ(fault, "");
    std::cout << "[ states   ] run updating the client, then folder, RGZ and GRF patches: "
              << rec.OpCount() << " operations, " << states << " states checked, " << reruns
              << " run again\n";
}

// Power cuts during a self-update: the tool downloads the new patcher,
// extracts it as "tmp.exe" and hands over to it; the new patcher copies
// itself over the old one and a cleanup removes "tmp.exe" (three processes,
// one log). Every state a cut could leave must hold a patcher, old or new,
// whole and runnable; a run after the cut must end with the new patcher and
// nothing of the update beside it.
TEST(RunPowerCut, SelfUpdateLeavesAWholeRunnablePatcher) {
    TempDir server, game, home;
    HttpServer http(server.path());
    ConfigIni ini;
    ini.RootURL = http.url("");
    MakeContainer(home / "game.conf", ini.Text());
    ini.ClientParameter = "-new";
    MakeContainer(home / "new.conf", ini.Text());
    // The old patcher is never started by the update: a small program does.
    const std::string patcher = game / "patcher";
    const std::string oldBytes = "#!/bin/sh\necho the old patcher\n";
    WriteFile(patcher, oldBytes);
    ASSERT_EQ(::chmod(patcher.c_str(), 0755), 0);
    ASSERT_EQ(RunTool({"embed", PatcherPath(), home / "new.conf", "-o", home / "new"}).exitCode, 0);
    const std::string newBytes = ReadFile(home / "new");
    MakeRGZ(server / "files/patcher.rgz", {{"vesk.exe", newBytes}});
    RemoteIni remote;
    remote.FileURL = http.url("files/");
    remote.PatcherSum = FileSum(home / "new");
    remote.PatcherPath = "patcher.rgz";
    WriteFile(server / "remote.ini", remote.Text());
    WriteFile(server / "patchlist.txt", "");
    auto runArgs = [&](const std::string& Dir) {
        return std::vector<std::string>{ToolPath(),  "run",           "--game-dir",
                                        Dir,         "--container",   home / "game.conf",
                                        "--patcher", Dir + "/patcher"};
    };
    // The names a folder holds once an update has ended.
    auto strays = [](const std::string& Dir) {
        std::string left;
        for (const std::string& n : ListTree(Dir))
            if (n != "patcher" && n != "status.dat" && n != ".vesk.lock") left += n + " ";
        return left;
    };
    // Ended: the new patcher in place and "tmp.exe" gone (the tool does not
    // wait for the programs it hands over to).
    auto updated = [&](const std::string& Dir) {
        return !Exists(Dir + "/tmp.exe") && SameContent(Dir + "/patcher", newBytes);
    };

    TCrashRecording rec(game.path());
    ASSERT_EQ(rec.Run(runArgs(game.path())), 0) << rec.Output();
    ASSERT_TRUE(WaitUntil([&] { return updated(game.path()); }, 120)) << rec.Output();
    // The cleanup's removal of "tmp.exe" is the last change of the update.
    ASSERT_TRUE(WaitUntil(
        [&] {
            rec.Reload();
            return rec.OpCount() > 0 && rec.Describe(rec.OpCount() - 1) == "remove tmp.exe";
        },
        60));
    ASSERT_EQ(strays(game.path()), "");

    // The programs are large: fewer cut points, states built in memory.
    TCrashPlan plan;
    plan.MaxCuts = 60;
    plan.MaxSingles = 60;
    plan.RandomStates = 200;
    plan.Scratch = "/dev/shm";
    size_t states = 0, reruns = 0;
    std::map<std::string, int> seen;
    const std::string fault = CheckCrashStates(
        rec, plan,
        [&](const std::string& Dir) -> std::string {
            if (!Exists(Dir + "/patcher")) return "the patcher is gone";
            if (!SameContent(Dir + "/patcher", oldBytes) &&
                !SameContent(Dir + "/patcher", newBytes))
                return "the patcher is neither old nor new: " +
                       std::to_string(std::filesystem::file_size(Dir + "/patcher")) + " bytes";
            struct stat st {};
            if (::stat((Dir + "/patcher").c_str(), &st) != 0 || (st.st_mode & 0111) != 0111)
                return "the patcher is not runnable (mode " + ModeText(st.st_mode) + ")";
            // The update run again: on the first state of each set of side
            // files a cut left (each is an update).
            const std::string left = strays(Dir);
            if (seen[left]++ < 1) {
                ++reruns;
                const RunResult r = vesktest::Run(runArgs(Dir));
                if (r.exitCode != 0) return "the run after the cut fails: " + r.err;
                if (!WaitUntil([&] { return updated(Dir); }, 120))
                    return "the run after the cut does not end with the new patcher";
                // The hand-over's last programs may still be ending.
                std::string after;
                WaitUntil([&] { return (after = strays(Dir)).empty(); }, 10);
                if (!after.empty())
                    return "the run after the cut leaves " + after +
                           (left.empty() ? std::string() : "(the cut left " + left + ")");
            }
            return {};
        },
        states);
    EXPECT_EQ(fault, "");
    std::cout << "[ states   ] self-update through the hand-over: " << rec.OpCount()
              << " operations, " << states << " states checked, " << reruns << " run again\n";
}

// Power cuts while a patch downloads into the kept downloads: a cut can leave
// the part longer than what reached the disk, with zeros where writes were
// lost. For every state, the next run (in another boot) ends with the game
// folder of an uninterrupted run: kept bytes are continued only as far as
// they were flushed, never a part with a hole applied.
TEST(RunPowerCut, AKeptDownloadIsContinuedOnlyAsFarAsItWasFlushed) {
    RunSite site;
    auto& [server, game, home, conf, http, remote] = site;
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
    plan.RandomStates = 200;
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
