// Whole runs that download several patches at once ([Main] Connections)
// from a loopback server answering every request late: the server sees as
// many answers under way as the configuration allows, the patches are
// applied one at a time in list order whatever order their downloads end in,
// and a failed download leaves the patches before it applied and none after.
#include "GameFixture.h"
#include "Servers.h"
#include "TestSupport.h"

#include "patch/Database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using namespace vesktest;

namespace {

struct Site {
    TempDir server, game, home;
    std::string conf = home / "game.conf";
    HttpServer http{server.path()};
    std::string key;

    // Patches 1..Count; each writes "same.txt" (so the last one applied
    // shows) and a file of its own. The first carries 400 KB more and the
    // server sends at 2 MB/s, so its download ends after those of the next
    // few. Every answer comes LateMs late. Faults: more of the server's
    // options (",cutevery=N").
    Site(const std::string& Key, const std::string& Connections, int Count, int LateMs,
         const std::string& Faults = "")
        : key(Key) {
        RemoteIni remote;
        remote.FileURL = http.url("__flaky/" + Key + ",late=" + std::to_string(LateMs) +
                                  ",rate=2000000" + Faults + "/files/");
        remote.Connections = Connections;
        WriteFile(server / "remote.ini", remote.Text());
        std::string list;
        for (int i = 1; i <= Count; ++i) {
            const std::string n = std::to_string(i);
            list += n + " p" + n + ".vsk\n";
            FileMap files{{"same.txt", n}, {"f" + n + ".txt", "patch " + n}};
            if (i == 1) files["big.bin"] = Noise(400000, 1);
            MakeVeskPatch(server / ("files/p" + n + ".vsk"), 0x10, files, {}, true);
        }
        WriteFile(server / "patchlist.txt", list);
        ConfigIni ini;
        ini.RootURL = http.url("");
        MakeContainer(conf, ini.Text());
    }
    RunResult Run() {
        return RunTool({"run", "--game-dir", game.path(), "--container", conf, "--verbose",
                        "--retry-wait", "20"});
    }
    std::string PatchID() const {
        vesk::TDatabase db(game / "status.dat");
        return db.GetSysVariable("patch_id").ToText();
    }
};

// The numbers of the "applied patch N" lines of a verbose run, in order.
std::vector<int> AppliedOrder(const std::string& Err) {
    std::vector<int> order;
    const std::string mark = "applied patch ";
    for (size_t p = Err.find(mark); p != std::string::npos; p = Err.find(mark, p + 1))
        order.push_back(std::stoi(Err.substr(p + mark.size())));
    return order;
}

// A verbose run's "retry ..." line for the file Name, resuming from byte From.
bool RetriedFrom(const std::string& Err, const std::string& Name, int64_t From) {
    std::istringstream lines(Err);
    const std::string resume = "resuming from byte " + std::to_string(From);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("retry ", 0) == 0 && line.find("/" + Name + " (") != std::string::npos &&
            line.find(resume) != std::string::npos)
            return true;
    return false;
}

std::vector<std::string> Leftovers(const std::string& Dir) {
    std::vector<std::string> out;
    for (const std::string& name : ListTree(Dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(name);
    return out;
}

TEST(Connections, SeveralDownloadsAtOnceAppliedInListOrder) {
    struct Case {
        const char* name;
        std::string connections; // as written in the remote configuration
        int expected;            // answers under way at once
    };
    const std::vector<Case> cases{
        {"unset", "", 3},     {"one", "1", 1},          {"two", "2", 2},
        {"above 8", "20", 8}, {"no number", "many", 3},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three rounds of the connections at least, so that all of them are
        // seen under way together even when some start late.
        const int count = std::max(10, 3 * c.expected);
        Site site("c" + std::to_string(++n), c.connections, count, 400);
        const RunResult r = site.Run();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(site.http.peak(site.key), c.expected) << r.err;
        const std::string last = std::to_string(count);
        EXPECT_EQ(site.PatchID(), last);
        EXPECT_EQ(ReadFile(site.game / "same.txt"), last);
        EXPECT_EQ(ReadFile(site.game / "big.bin").size(), 400000u);
        std::vector<int> order;
        for (int i = 1; i <= count; ++i) {
            EXPECT_EQ(ReadFile(site.game / ("f" + std::to_string(i) + ".txt")),
                      "patch " + std::to_string(i));
            order.push_back(i);
        }
        EXPECT_EQ(AppliedOrder(r.err), order) << r.err;
        if (c.expected > 1) {
            EXPECT_NE(r.err.find("connection 2: p"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(Leftovers(site.game.path()).empty());
    }
}

// A patch missing from the server: those before it are applied and their
// number stored, none after it, even when their downloads ended first; the
// next run, with the patch published, ends like an undisturbed one.
TEST(Connections, FailedDownloadStopsAtItsPatch) {
    Site site("miss", "3", 6, 200);
    const std::string p3 = ReadFile(site.server / "files/p3.vsk");
    std::remove((site.server / "files/p3.vsk").c_str());
    RunResult r = site.Run();
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("failed: Failed to get p3.vsk"), std::string::npos) << r.err;
    EXPECT_EQ(site.PatchID(), "2");
    EXPECT_EQ(ReadFile(site.game / "same.txt"), "2");
    EXPECT_EQ(AppliedOrder(r.err), (std::vector<int>{1, 2})) << r.err;
    for (int i = 3; i <= 6; ++i)
        EXPECT_FALSE(Exists(site.game / ("f" + std::to_string(i) + ".txt"))) << i;
    EXPECT_TRUE(Leftovers(site.game.path()).empty());

    WriteFile(site.server / "files/p3.vsk", p3);
    r = site.Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(site.PatchID(), "6");
    EXPECT_EQ(ReadFile(site.game / "same.txt"), "6");
    EXPECT_EQ(AppliedOrder(r.err), (std::vector<int>{3, 4, 5, 6})) << r.err;
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(ReadFile(site.game / ("f" + std::to_string(i) + ".txt")),
                  "patch " + std::to_string(i));
}

// Patches fetched while an earlier one was still coming, and queued behind
// one that then fails to apply, are kept: the next run asks each for its
// last byte only.
TEST(Connections, PatchesQueuedBehindAFailedOneAreKeptForTheNextRun) {
    TempDir server, game, home;
    HttpServer http(server.path());
    RemoteIni remote;
    // 2 MB/s for each answer: the first patch takes 0.3 s, the later ones are
    // fetched meanwhile and wait behind it.
    remote.FileURL = http.url("__flaky/kq,rate=2000000/files/");
    remote.Connections = "3";
    WriteFile(server / "remote.ini", remote.Text());
    WriteFile(server / "patchlist.txt", "1 p1.vsk\n2 p2.vsk\n3 p3.vsk\n4 p4.vsk\n");
    MakeVeskPatch(server / "files/p1.vsk", 0x10, {{"one.bin", Noise(600000, 1)}}, {}, true);
    WriteFile(server / "files/p2.vsk", "this is no archive of any kind");
    MakeVeskPatch(server / "files/p3.vsk", 0x10, {{"three.bin", Noise(100000, 3)}}, {}, true);
    MakeVeskPatch(server / "files/p4.vsk", 0x10, {{"four.bin", Noise(100000, 4)}}, {}, true);
    ConfigIni ini;
    ini.RootURL = http.url("");
    const std::string conf = home / "game.conf";
    MakeContainer(conf, ini.Text());
    auto run = [&] {
        return RunTool({"run", "--game-dir", game.path(), "--container", conf, "--verbose"});
    };

    RunResult r = run();
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(vesk::TDatabase(game / "status.dat").GetSysVariable("patch_id").ToText(), "1");
    EXPECT_FALSE(Exists(game / "three.bin"));

    MakeVeskPatch(server / "files/p2.vsk", 0x10, {{"two.txt", "two"}}, {}, true);
    r = run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(vesk::TDatabase(game / "status.dat").GetSysVariable("patch_id").ToText(), "4");
    EXPECT_EQ(ReadFile(game / "three.bin"), Noise(100000, 3));
    EXPECT_EQ(ReadFile(game / "four.bin"), Noise(100000, 4));
    EXPECT_LT(BytesOf(r.err, "p3.vsk"), 1000) << r.err;
    EXPECT_LT(BytesOf(r.err, "p4.vsk"), 1000) << r.err;
    EXPECT_FALSE(Exists(game / ".vesk-downloads"));
}

// Every answer broken off after 150,000 bytes, on three connections at once:
// each connection retries and continues its own file, and the run ends like
// an undisturbed one, fetching the large patch about once.
TEST(Connections, EachConnectionContinuesItsOwnCutFile) {
    Site site("cut", "3", 6, 100, ",cutevery=150000");
    // Patches 2 to 4 large enough to be cut too, while the first one is.
    for (int i = 2; i <= 4; ++i) {
        const std::string n = std::to_string(i);
        MakeVeskPatch(site.server / ("files/p" + n + ".vsk"), 0x10,
                      {{"same.txt", n},
                       {"f" + n + ".txt", "patch " + n},
                       {"more" + n + ".bin", Noise(200000, uint32_t(10 + i))}},
                      {}, true);
    }
    const RunResult r = site.Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(site.http.peak(site.key), 3);
    EXPECT_EQ(site.PatchID(), "6");
    EXPECT_EQ(ReadFile(site.game / "same.txt"), "6");
    EXPECT_TRUE(ReadFile(site.game / "big.bin") == Noise(400000, 1));
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(ReadFile(site.game / ("f" + std::to_string(i) + ".txt")),
                  "patch " + std::to_string(i));
    for (int i = 1; i <= 4; ++i) {
        const std::string name = "p" + std::to_string(i) + ".vsk";
        SCOPED_TRACE(name);
        if (i > 1) {
            EXPECT_TRUE(ReadFile(site.game / ("more" + std::to_string(i) + ".bin")) ==
                        Noise(200000, uint32_t(10 + i)));
        }
        // Cut, and continued from the bytes it had rather than fetched again.
        EXPECT_TRUE(RetriedFrom(r.err, name, 150000)) << r.err;
        const int64_t size = int64_t(ReadFile(site.server / ("files/" + name)).size());
        EXPECT_LE(BytesOf(r.err, name), size + 4096) << r.err;
    }
    EXPECT_TRUE(Leftovers(site.game.path()).empty());
}

} // namespace
