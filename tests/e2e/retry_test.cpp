// Whole runs against a loopback server that cuts, stalls, answers busy or
// mishandles ranges once: each run is tried again, resumes where it can, and
// ends with the game folder of an undisturbed run.
#include "GameFixture.h"
#include "Servers.h"
#include "SignSupport.h"
#include "TestSupport.h"

#include "config/ConfWriter.h"
#include "patch/Database.h"

#include <gtest/gtest.h>
#include <regex>

using namespace vesktest;

namespace {

constexpr size_t kBig = 600000;

std::string Incompressible(size_t N, uint32_t Seed) {
    std::string s(N, '\0');
    uint32_t x = Seed;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return s;
}

struct Site {
    TempDir server, game, home;
    std::string conf = home / "game.conf";
    HttpServer http{server.path()};

    // Key: when given, the configuration sets UpdateKey and every file the
    // server holds is signed.
    explicit Site(const std::string& FilePath, const TestKey* Key = nullptr) {
        RemoteIni remote;
        remote.FileURL = http.url(FilePath);
        // The faults hit the first requests of the address: one download at a
        // time makes them p1's.
        remote.Connections = "1";
        WriteFile(server / "remote.ini", remote.Text());
        WriteFile(server / "patchlist.txt", "1 p1.vsk\n2 p2.vsk\n");
        MakeVeskPatch(server / "files/p1.vsk", 0x10,
                      {{"big.bin", Incompressible(kBig, 7)}, {"a.txt", "A"}}, {}, true);
        MakeVeskPatch(server / "files/p2.vsk", 0x10, {{"b.txt", "B"}}, {}, true);
        ConfigIni ini;
        ini.RootURL = http.url("");
        if (Key) {
            ini.UpdateKey = Key->Text();
            for (const char* name : {"remote.ini", "patchlist.txt", "files/p1.vsk", "files/p2.vsk"})
                Key->Sign(server / name);
        }
        MakeContainer(conf, ini.Text());
    }
    RunResult Run(const std::string& StallSeconds = "1") {
        return RunTool({"run", "--game-dir", game.path(), "--container", conf, "--verbose",
                        "--retry-wait", "20", "--stall-seconds", StallSeconds});
    }
    std::string PatchID() const {
        vesk::TDatabase db(game / "status.dat");
        return db.GetSysVariable("patch_id").ToText();
    }
};

TEST(Retries, EachFaultEndsLikeAnUndisturbedRun) {
    Site reference("files/");
    const RunResult ref = reference.Run();
    ASSERT_EQ(ref.exitCode, 0) << ref.err;
    const std::string big = ReadFile(reference.game / "big.bin");
    ASSERT_EQ(big.size(), kBig);
    const int64_t patchSize = int64_t(ReadFile(reference.server / "files/p1.vsk").size());

    struct Case {
        std::string name, query;
        bool resumes;     // the retry asks only for the rest
        std::string said; // in the verbose output
    };
    const std::vector<Case> cases{
        {"cut once", "cut=200000", true, "resuming from byte 200000"},
        {"stall", "cut=150000&stall=3000", true, "resuming from byte 150000"},
        {"busy twice", "busy=2", false, "(server reply 503) in 320 ms"},
        {"range ignored", "cut=200000&norange=1", false, "resuming from byte 200000"},
        {"range not continuing", "cut=200000&badrange=1", false, "does not continue the file"},
        {"changed meanwhile", "cut=200000&change=1", false, "resuming from byte 200000"},
    };
    int key = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The faults hit the first requests of each file address's key: the
        // patch list and the small patch are served by other routes.
        std::string opts = tc.query;
        for (auto& c : opts)
            if (c == '&') c = ',';
        Site site("__flaky/k" + std::to_string(++key) + "," + opts + "/files/");
        const RunResult r = site.Run();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(site.PatchID(), "2");
        EXPECT_TRUE(ReadFile(site.game / "big.bin") == big);
        EXPECT_EQ(ReadFile(site.game / "a.txt"), "A");
        EXPECT_EQ(ReadFile(site.game / "b.txt"), "B");
        EXPECT_NE(r.err.find("retry 1 of 5"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(tc.said), std::string::npos) << r.err;
        const int64_t fetched = BytesOf(r.err, "p1.vsk");
        if (tc.resumes)
            EXPECT_LE(fetched, patchSize + 1024) << r.err;
        else
            EXPECT_GT(fetched, patchSize) << r.err;
    }
}

// With UpdateKey the file that was continued or sent whole again is digested
// whole: it verifies as one fetched at once, and old and new bytes of a file
// that changed meanwhile never mix into it.
TEST(Retries, SignedFilesVerifyAfterAResumeOrARestart) {
    const TestKey key;
    Site reference("files/", &key);
    ASSERT_EQ(reference.Run().exitCode, 0);
    const std::string big = ReadFile(reference.game / "big.bin");
    const int64_t patchSize = int64_t(ReadFile(reference.server / "files/p1.vsk").size());
    struct Case {
        std::string name, opts;
        bool resumes;
    };
    const std::vector<Case> cases{
        {"continued", "cut=300000", true},
        {"sent whole again", "cut=300000,norange=1", false},
        {"changed meanwhile", "cut=300000,change=1", false},
    };
    int n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Site site("__flaky/s" + std::to_string(++n) + "," + tc.opts + "/files/", &key);
        const RunResult r = site.Run();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(site.PatchID(), "2");
        EXPECT_TRUE(ReadFile(site.game / "big.bin") == big);
        EXPECT_NE(r.err.find("resuming from byte 300000"), std::string::npos) << r.err;
        const int64_t fetched = BytesOf(r.err, "p1.vsk");
        if (tc.resumes)
            EXPECT_LE(fetched, patchSize + 1024) << r.err;
        else
            EXPECT_GT(fetched, patchSize) << r.err;
    }
}

// A server that goes quiet: the status says so with a speed of 0, then the
// retry is said, and the run completes.
TEST(Retries, TheStatusTellsOfAQuietServerAndOfTheRetry) {
    Site site("__flaky/q,cut=200000,stall=4500/files/");
    const RunResult r = site.Run("10");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const size_t speed = r.err.find("Getting p1.vsk [");
    const size_t waiting = r.err.find("[0 B/S] - waiting for the server...");
    const size_t retrying = r.err.find("Connection lost, retrying (1 of 5)...");
    EXPECT_NE(speed, std::string::npos) << r.err;
    EXPECT_NE(waiting, std::string::npos) << r.err;
    EXPECT_NE(retrying, std::string::npos) << r.err;
    EXPECT_LT(waiting, retrying) << r.err;
    EXPECT_EQ(site.PatchID(), "2");
}

// The retry is said in the player's language when the language file has a
// "retrying" text, its first "%s" the retry's number and the second how many
// are allowed; a file without it keeps the English text (above).
TEST(Retries, TheRetryIsSaidInThePlayersLanguage) {
    Site site("__flaky/l,busy=1/files/");
    vesk::TConfWriter w;
    ConfigIni ini;
    ini.RootURL = site.http.url("");
    w.AddData("config.ini", ini.Text());
    w.AddData("Scripts/main.js", "\n");
    for (auto [name, data] : LanguageFiles()) {
        if (name == "Languages/Default.ini")
            data += "retrying='Verbindung verloren, Versuch %s von %s (100%%)...'\n";
        w.AddData(name, data);
    }
    w.SaveToFile(site.conf);
    const RunResult r = site.Run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Verbindung verloren, Versuch 1 von 5 (100%)..."), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Connection lost"), std::string::npos) << r.err;
    EXPECT_EQ(site.PatchID(), "2");
}

// Over FTP a retrieval that ended early is continued with REST.
TEST(Retries, FtpContinuesACutRetrievalWithRest) {
    TempDir server, game, home;
    const std::string log = home / "ftp.log";
    FtpServer ftp(server.path(), {}, log);
    const std::string big = Incompressible(kBig, 9);
    MakeVeskPatch(server / "files/p1cutonce.vsk", 0x10, {{"big.bin", big}}, {}, true);
    RemoteIni remote;
    remote.FileURL = ftp.url("files/");
    WriteFile(server / "remote.ini", remote.Text());
    WriteFile(server / "patchlist.txt", "1 p1cutonce.vsk\n");
    ConfigIni ini;
    ini.RootURL = ftp.url("");
    const std::string conf = home / "game.conf";
    MakeContainer(conf, ini.Text());
    const int64_t size = int64_t(ReadFile(server / "files/p1cutonce.vsk").size());
    const RunResult r = RunTool(
        {"run", "--game-dir", game.path(), "--container", conf, "--verbose", "--retry-wait", "20"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(game / "big.bin") == big);
    EXPECT_NE(r.err.find("resuming from byte " + std::to_string(size / 2)), std::string::npos)
        << r.err;
    EXPECT_NE(ReadFile(log).find("REST " + std::to_string(size / 2)), std::string::npos);
    EXPECT_LE(BytesOf(r.err, "p1cutonce.vsk"), size + 1024) << r.err;
}

TEST(Retries, ANotFoundIsNotTriedAgain) {
    Site site("__flaky/gone/files/");
    WriteFile(site.server / "patchlist.txt", "1 missing.vsk\n");
    const RunResult r = site.Run();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err.find("retry"), std::string::npos) << r.err;
}

} // namespace
