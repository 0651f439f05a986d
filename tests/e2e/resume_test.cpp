// Downloads kept across runs: a run that ends while a patch is downloading
// leaves its bytes in ".vesk-downloads" with a record of what they are, and
// the next run continues them, unless the server's file is another one by
// then or the kept bytes cannot be vouched for; then the file comes whole.
// Every run ends with the game folder of an undisturbed run.
#include "GameFixture.h"
#include "RunControl.h"
#include "Servers.h"
#include "SignSupport.h"
#include "TestSupport.h"

#include "patch/Database.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <utime.h>

using namespace vesktest;

namespace {

constexpr size_t kBig = 3u << 20;
constexpr const char* kRate = "1048576"; // bytes a second of the paced patch

std::string Kept(const std::string& Game) {
    return vesk::JoinPath(Game, ".vesk-downloads");
}

// The kept files of a game folder by their ending (".part", ".rec").
std::vector<std::string> KeptFiles(const std::string& Game, const std::string& Ending) {
    std::vector<std::string> out;
    for (const std::string& name : vesk::ListDirectory(Kept(Game)))
        if (name.size() > Ending.size() &&
            name.compare(name.size() - Ending.size(), Ending.size(), Ending) == 0)
            out.push_back(Kept(Game) + "/" + name);
    return out;
}

int64_t KeptBytes(const std::string& Game) {
    int64_t n = 0;
    for (const std::string& part : KeptFiles(Game, ".part"))
        n += std::max<int64_t>(0, vesk::FileSizeOf(part));
    return n;
}

struct Site {
    TempDir server, game, home;
    std::string conf = home / "game.conf";
    std::unique_ptr<HttpServer> http;
    std::unique_ptr<FtpServer> ftp;
    std::string big = Noise(kBig, 11);

    // Ftp: the files come over FTP at kRate; otherwise over HTTP through a
    // route that paces them (FilePath names it).
    explicit Site(bool Ftp = false, const TestKey* Key = nullptr,
                  const std::string& FilePath = std::string("__flaky/k,rate=") + kRate +
                                                "/files/") {
        RemoteIni remote;
        ConfigIni ini;
        if (Ftp) {
            ftp = std::make_unique<FtpServer>(server.path(), std::vector<FtpUser>{},
                                              home / "ftp.log", std::stoi(kRate));
            remote.FileURL = ftp->url("files/");
            ini.RootURL = ftp->url("");
        } else {
            http = std::make_unique<HttpServer>(server.path());
            remote.FileURL = http->url(FilePath);
            ini.RootURL = http->url("");
        }
        // One download at a time: each kill finds p1 alone under way. The
        // killed runs below download several at once.
        remote.Connections = "1";
        WriteFile(server / "remote.ini", remote.Text());
        WriteFile(server / "patchlist.txt", "1 p1.vsk\n2 p2.vsk\n");
        MakeVeskPatch(server / "files/p1.vsk", 0x10, {{"big.bin", big}, {"a.txt", "A"}}, {}, true);
        MakeVeskPatch(server / "files/p2.vsk", 0x10, {{"b.txt", "B"}}, {}, true);
        if (Key) {
            ini.UpdateKey = Key->Text();
            for (const char* name : {"remote.ini", "patchlist.txt", "files/p1.vsk", "files/p2.vsk"})
                Key->Sign(server / name);
        }
        MakeContainer(conf, ini.Text());
    }
    std::vector<std::string> Args() const {
        return {ToolPath(), "run",          "--game-dir", game.path(), "--container",
                conf,       "--retry-wait", "20",         "--verbose"};
    }
    RunResult Run() const {
        const auto a = Args();
        return vesktest::Run(a);
    }
    // Starts a run and kills it once at least Bytes of the patch are kept.
    void KillAfter(int64_t Bytes) {
        const pid_t pid = Spawn(Args(), home / "killed.log");
        const bool reached = WaitUntil([&] { return KeptBytes(game.path()) >= Bytes; }, 60);
        KillAndReap(pid);
        ASSERT_TRUE(reached) << ReadFile(home / "killed.log");
        ASSERT_EQ(KeptFiles(game.path(), ".rec").size(), 1u) << ReadFile(home / "killed.log");
    }
    int64_t Served() const { return http ? http->served() : -1; }
    std::string PatchID() const {
        return vesk::TDatabase(game / "status.dat").GetSysVariable("patch_id").ToText();
    }
    // The game folder of an undisturbed run, nothing kept.
    void ExpectDone(const RunResult& R, const std::string& Big) const {
        EXPECT_EQ(R.exitCode, 0) << R.err;
        EXPECT_EQ(PatchID(), "2");
        EXPECT_TRUE(ReadFile(game / "big.bin") == Big);
        EXPECT_EQ(ReadFile(game / "a.txt"), "A");
        EXPECT_EQ(ReadFile(game / "b.txt"), "B");
        EXPECT_FALSE(vesk::PathExists(Kept(game.path()))) << "kept downloads left behind";
    }
};

int64_t PatchSize(const Site& S) {
    return vesk::FileSizeOf(S.server / "files/p1.vsk");
}

// A run killed during a download and a run after it: the second continues
// the kept bytes when they are still the server's file, and otherwise
// fetches the file whole, also when what was kept cannot be vouched for.
TEST(KeptDownloads, TheNextRunContinuesOnlyWhatIsStillTheServersFile) {
    struct Case {
        std::string name;
        // Between the runs: the server's file or the kept files change.
        std::function<void(Site&)> between;
        bool continues;
        std::string newBig; // the big file the run must end with ("": the old one)
    };
    const std::string changed = Noise(kBig, 12);
    auto firstOf = [](const std::vector<std::string>& Files) {
        return Files.empty() ? std::string() : Files.front();
    };
    const std::vector<Case> cases{
        {"nothing changed", [](Site&) {}, true, ""},
        {"the file changed on the server",
         [&](Site& S) {
             MakeVeskPatch(S.server / "files/p1.vsk", 0x10, {{"big.bin", changed}, {"a.txt", "A"}},
                           {}, true);
         },
         false, changed},
        {"kept bytes larger than the file",
         [&](Site& S) {
             const std::string part = firstOf(KeptFiles(S.game.path(), ".part"));
             std::ofstream(part, std::ios::app | std::ios::binary)
                 << std::string(size_t(PatchSize(S)), 'x');
         },
         false, ""},
        {"record missing",
         [&](Site& S) { vesk::DeleteFile(firstOf(KeptFiles(S.game.path(), ".rec"))); }, false, ""},
        {"record damaged",
         [&](Site& S) {
             const std::string rec = firstOf(KeptFiles(S.game.path(), ".rec"));
             std::string text = ReadFile(rec);
             text[text.find("size=") + 5] ^= 1;
             WriteFile(rec, text);
         },
         false, ""},
        {"kept for more than 14 days",
         [&](Site& S) {
             const std::string part = firstOf(KeptFiles(S.game.path(), ".part"));
             struct utimbuf old;
             old.actime = old.modtime = ::time(nullptr) - 15 * 24 * 3600;
             ::utime(part.c_str(), &old);
         },
         false, ""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Site site;
        site.KillAfter(1 << 20);
        if (HasFatalFailure()) return;
        tc.between(site);
        const int64_t kept = std::min(KeptBytes(site.game.path()), PatchSize(site));
        const int64_t before = site.Served();
        const RunResult r = site.Run();
        site.ExpectDone(r, tc.newBig.empty() ? site.big : tc.newBig);
        const int64_t served = site.Served() - before;
        const int64_t size = PatchSize(site);
        if (tc.continues) {
            EXPECT_NE(r.err.find("resuming p1.vsk from byte " + std::to_string(kept) +
                                 " (kept from an earlier run)"),
                      std::string::npos)
                << r.err;
            EXPECT_LE(served, size - kept + 64 * 1024) << r.err;
        } else {
            EXPECT_GE(served, size) << r.err;
        }
    }
}

// Patches no longer pending leave nothing kept behind: a run whose list no
// longer names the patch removes its bytes at the start.
TEST(KeptDownloads, BytesOfPatchesNoLongerPendingAreRemoved) {
    Site site;
    site.KillAfter(256 << 10);
    if (HasFatalFailure()) return;
    WriteFile(site.server / "patchlist.txt", "2 p2.vsk\n");
    const RunResult r = site.Run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(site.game / "b.txt"), "B");
    EXPECT_FALSE(vesk::PathExists(site.game / "big.bin"));
    EXPECT_FALSE(vesk::PathExists(Kept(site.game.path())));
}

// Over FTP the kept bytes are continued with REST when the file's size and
// time are those of the record, and fetched whole when the file changed
// (same size, another time).
TEST(KeptDownloads, FtpContinuesWithRestOnlyTheSameFile) {
    for (const bool change : {false, true}) {
        SCOPED_TRACE(change ? "changed" : "same");
        Site site(true);
        site.KillAfter(1 << 20);
        if (HasFatalFailure()) return;
        const int64_t kept = KeptBytes(site.game.path());
        std::string big = site.big;
        const int64_t size = PatchSize(site);
        if (change) {
            big[kBig / 2] ^= 0x55; // the same size, other bytes, a later time
            MakeVeskPatch(site.server / "files/p1.vsk", 0x10, {{"big.bin", big}, {"a.txt", "A"}},
                          {}, true);
            struct utimbuf later;
            later.actime = later.modtime = ::time(nullptr) + 120;
            ::utime((site.server / "files/p1.vsk").c_str(), &later);
            // Only the time tells this file from the kept one.
            ASSERT_EQ(PatchSize(site), size);
        }
        const RunResult r = site.Run();
        site.ExpectDone(r, big);
        const std::string log = ReadFile(site.home / "ftp.log");
        if (!change) {
            EXPECT_NE(r.err.find("resuming p1.vsk from byte " + std::to_string(kept)),
                      std::string::npos)
                << r.err;
            EXPECT_NE(log.find("REST " + std::to_string(kept)), std::string::npos);
            EXPECT_LE(BytesOf(r.err, "p1.vsk"), size - kept + 1024) << r.err;
        } else {
            EXPECT_GE(BytesOf(r.err, "p1.vsk"), size) << r.err;
        }
    }
}

// With UpdateKey a continued file is digested whole, kept bytes read back;
// kept bytes damaged while they waited fail the signature, and the file is
// then fetched whole once more instead of the host being given up.
TEST(KeptDownloads, ASignedFileThatFailsAfterAResumeIsFetchedWholeOnceMore) {
    const TestKey key;
    for (const bool damage : {false, true}) {
        SCOPED_TRACE(damage ? "damaged" : "intact");
        Site site(false, &key);
        site.KillAfter(1 << 20);
        if (HasFatalFailure()) return;
        if (damage) {
            const std::string part = KeptFiles(site.game.path(), ".part").front();
            std::string bytes = ReadFile(part);
            bytes[bytes.size() / 2] ^= 0x01;
            WriteFile(part, bytes);
        }
        const RunResult r = site.Run();
        site.ExpectDone(r, site.big);
        EXPECT_NE(r.err.find("(kept from an earlier run)"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("fetching it whole once more") != std::string::npos, damage) << r.err;
    }
}

// Runs killed at random moments during the downloads and started again end
// like an uninterrupted run, and fetch little more than one run does.
TEST(KeptDownloads, KilledRunsEndLikeAnUninterruptedRunWithFewerBytes) {
    TempDir server, home;
    // Plain files, paced for all connections together, as a real server's.
    HttpServer http(server.path(), "", {}, "2M");
    const std::string files = server.path() + "/files/";
    MakeVeskPatch(files + "p1.vsk", 0x10, {{"one.bin", Noise(2 << 20, 21)}}, {}, true);
    MakeGRF(files + "p2.gpf", {{"data\\two.bin", Noise(2 << 20, 22)}});
    MakeRGZ(files + "p3.rgz", {{"three/three.bin", Noise(2 << 20, 23)}});
    MakeVeskPatch(files + "p4.vsk", 0x10, {{"one.bin", "small"}}, {}, true);
    WriteFile(server / "patchlist.txt", "1 p1.vsk\n2 p2.gpf\n3 p3.rgz\n4 p4.vsk\n");
    RemoteIni remote;
    remote.FileURL = http.url("files/");
    WriteFile(server / "remote.ini", remote.Text());
    ConfigIni ini;
    ini.RootURL = http.url("");
    MakeContainer(home / "game.conf", ini.Text());
    MakeGRF(home / "data.grf", {{"data\\base.txt", "base"}});

    auto args = [&](const std::string& Game) {
        return std::vector<std::string>{ToolPath(), "run",         "--game-dir",
                                        Game,       "--container", home / "game.conf"};
    };
    TempDir reference, game;
    vesk::CopyFileReplace(home / "data.grf", reference / "data.grf");
    vesk::CopyFileReplace(home / "data.grf", game / "data.grf");
    const int64_t start = http.served();
    ASSERT_EQ(WaitExit(Spawn(args(reference.path()), home / "runs.log")), 0);
    const int64_t once = http.served() - start;
    FileMap expected = ReadTree(reference.path());
    const FileMap expectedGRF = ReadGRF(reference / "data.grf");
    expected.erase("status.dat");
    expected.erase("data.grf");

    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    // Each kill lands while a patch is downloading: after a random part of
    // the bytes a run brings has come.
    std::uniform_int_distribution<int64_t> share(once / 10, once * 9 / 10);
    constexpr int kKills = 5;
    const int64_t before = http.served();
    for (int round = 0; round < kKills; ++round) {
        const int64_t at = http.served() + share(gen) / kKills;
        const pid_t pid = Spawn(args(game.path()), home / "runs.log");
        WaitUntil([&] { return http.served() >= at; }, 60);
        KillAndReap(pid);
    }
    ASSERT_EQ(WaitExit(Spawn(args(game.path()), home / "runs.log")), 0);
    const int64_t fetched = http.served() - before;
    FileMap got = ReadTree(game.path());
    got.erase("status.dat");
    got.erase("data.grf");
    EXPECT_EQ(got, expected);
    EXPECT_EQ(ReadGRF(game / "data.grf"), expectedGRF);
    EXPECT_EQ(vesk::TDatabase(game / "status.dat").GetSysVariable("patch_id").ToText(), "4");
    // Kept bytes are never fetched twice: what the kills cost is at most what
    // was in flight on each of the three connections when each came (and the
    // small files every run reads).
    EXPECT_LE(fetched, once + kKills * 3 * (256 << 10)) << "one run fetches " << once;
}

} // namespace
