// Whole runs of the headless tool against an HTTPS server on 127.0.0.1 with a
// test authority, for a configuration that sets UpdateKey: every file signed
// runs through; a file with a missing, truncated or foreign signature, or
// changed after it was signed, is refused before it is used, and the game
// folder, the status file and the programs stay exactly as they were.
#include "GameFixture.h"
#include "Servers.h"
#include "SignSupport.h"
#include "TestCA.h"
#include "TestSupport.h"

#include "patch/Database.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>
#include <memory>

using namespace vesktest;

namespace {

struct SignedSite {
    TempDir server, game, home;
    TestCA ca{home.path()};
    std::unique_ptr<HttpServer> https;
    TestKey key, foreign;
    RemoteIni remote;
    std::string patchList;
    std::string conf = home / "game.conf";
    std::string log = home / "server.log";

    SignedSite() {
        https = std::make_unique<HttpServer>(server.path(), log, ca.Issue("server"));
        remote.FileURL = https->url("files/");
        ConfigIni ini;
        ini.RootURL = https->url("");
        ini.UpdateKey = key.Text();
        MakeContainer(conf, ini.Text());
    }
    std::string File(const std::string& Name) const { return server / ("files/" + Name); }
    // Writes the remote configuration and the patch list, then signs every
    // file the server holds.
    void Publish() {
        WriteFile(server / "remote.ini", remote.Text());
        WriteFile(server / "patchlist.txt", patchList);
        for (const auto& [name, data] : ReadTree(server.path()))
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".sig") != 0)
                key.Sign(server / name);
    }
    RunResult Run(bool TrustTestCA = true, const std::vector<std::string>& Extra = {}) const {
        std::vector<std::string> args{"run", "--game-dir", game.path(), "--container", conf};
        if (TrustTestCA) args.insert(args.end(), {"--ca-file", ca.CertFile()});
        args.insert(args.end(), Extra.begin(), Extra.end());
        return RunTool(args);
    }
    std::string PatchID() const {
        vesk::TDatabase db(game / "status.dat");
        return db.GetSysVariable("patch_id").ToText();
    }
    // How often the server was asked for Path.
    int Requests(const std::string& Path) const {
        const std::string text = Exists(log) ? ReadFile(log) : "";
        const std::string mark = "\"GET /" + Path + " ";
        int n = 0;
        for (size_t p = text.find(mark); p != std::string::npos; p = text.find(mark, p + 1))
            ++n;
        return n;
    }
};

TEST(SignedRun, EveryFileSignedRunsThroughOverHttps) {
    SignedSite s;
    MakeGRF(s.game / "data.grf", {{"data\\keep.txt", "kept"}});
    WriteFile(s.game / "game.sh", "#!/bin/sh\necho old\n");
    const std::string client = "#!/bin/sh\necho new\n";
    MakeGRF(s.File("client.gpf"), {{"game.sh", client}});
    MakeRGZ(s.File("helper.rgz"), {{"helper.bin", "helper v2"}});
    MakeVeskPatch(s.File("p1.vsk"), 0x30, {{"readme.txt", "read me"}}, {}, true);
    MakeVeskPatch(s.File("p2.vsk"), 0x30, {{"data\\new.txt", "new"}});
    s.remote.ClientSum = ContentSum(client);
    s.remote.ClientPath = "client.gpf";
    s.remote.Stars = {{"tools/helper.bin", ContentSum("helper v2"), "helper.rgz"}};
    s.patchList = "1 p1.vsk\n2 p2.vsk\n";
    s.Publish();

    // The test authority is trusted only on request: without it the server's
    // certificate is refused and nothing is fetched.
    const FileMap before = ReadTree(s.game.path());
    RunResult r = s.Run(false);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Failed to communicate (certificate refused: "), std::string::npos)
        << r.err;
    EXPECT_EQ(ReadTree(s.game.path()), before);
    EXPECT_EQ(s.Requests("remote.ini"), 0);

    r = s.Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Patching complete"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(s.game / "game.sh"), client);
    EXPECT_EQ(ReadFile(s.game / "tools/helper.bin"), "helper v2");
    EXPECT_EQ(ReadFile(s.game / "readme.txt"), "read me");
    EXPECT_EQ(ReadGRF(s.game / "data.grf"),
              (FileMap{{"data\\keep.txt", "kept"}, {"data\\new.txt", "new"}}));
    EXPECT_EQ(s.PatchID(), "2");
    // Each file was fetched once, its signature just before it.
    for (const char* path : {"remote.ini", "patchlist.txt", "files/client.gpf", "files/helper.rgz",
                             "files/p1.vsk", "files/p2.vsk"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(s.Requests(path), 1);
        EXPECT_EQ(s.Requests(std::string(path) + ".sig"), 1);
    }
}

TEST(SignedRun, SignedSelfUpdateHandsOver) {
    SignedSite s;
    WriteFile(s.game / "patcher", "current patcher");
    const std::string newer = "#!/bin/sh\nexit 0\n";
    MakeRGZ(s.File("patcher.rgz"), {{"vesk.exe", newer}});
    s.remote.PatcherSum = ContentSum(newer);
    s.remote.PatcherPath = "patcher.rgz";
    s.Publish();
    const RunResult r = s.Run(true, {"--patcher", s.game / "patcher"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("handed over to the new patcher"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(s.game / "tmp.exe"), newer);
}

// The file whose signature goes wrong: its name as the status text gives it,
// its place on the server, and whether the server announces a new game
// client or patcher (so that the file is fetched at all).
struct Target {
    const char* name;
    const char* path; // below the server folder
    bool client, patcher;
};

class RefusedFile : public ::testing::TestWithParam<Target> {};

TEST_P(RefusedFile, LeavesEverythingAsItWas) {
    const Target& t = GetParam();
    SignedSite s;
    MakeGRF(s.game / "data.grf", {{"data\\keep.txt", "kept"}});
    const std::string client = "#!/bin/sh\necho current\n";
    WriteFile(s.game / "game.sh", client);
    WriteFile(s.game / "patcher", "current patcher");
    MakeVeskPatch(s.File("p1.vsk"), 0x30, {{"one.txt", "1"}}, {}, true);
    s.remote.ClientSum = ContentSum(client);
    s.remote.ClientPath = "client.gpf";
    s.patchList = "1 p1.vsk\n";
    s.Publish();
    RunResult r = s.Run(true, {"--patcher", s.game / "patcher"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(s.PatchID(), "1");
    const FileMap baseline = ReadTree(s.game.path());

    // What the server would bring next: a second patch, a new game client and
    // a new patcher, each of which would change the game folder if taken.
    MakeVeskPatch(s.File("p2.vsk"), 0x30, {{"two.txt", "2"}}, {}, true);
    MakeGRF(s.File("client.gpf"), {{"game.sh", "#!/bin/sh\necho replaced\n"}});
    MakeRGZ(s.File("patcher.rgz"), {{"vesk.exe", "#!/bin/sh\nexit 0\n"}});
    s.patchList = "1 p1.vsk\n2 p2.vsk\n";
    if (t.client) s.remote.ClientSum = ContentSum("#!/bin/sh\necho replaced\n");
    if (t.patcher) {
        s.remote.PatcherSum = ContentSum("#!/bin/sh\nexit 0\n");
        s.remote.PatcherPath = "patcher.rgz";
    }

    const std::string path = s.server / t.path, sig = path + ".sig";
    enum Fault { Missing, Truncated, Foreign, Changed };
    for (Fault f : {Missing, Truncated, Foreign, Changed}) {
        SCOPED_TRACE("fault " + std::to_string(f));
        s.Publish();
        switch (f) {
        case Missing:
            ASSERT_TRUE(vesk::DeleteFile(sig));
            break;
        case Truncated:
            WriteFile(sig, ReadFile(sig).substr(0, 44) + "\n");
            break;
        case Foreign:
            s.foreign.Sign(path);
            break;
        case Changed:
            WriteFile(path, ReadFile(path) + "\n");
            break;
        }
        r = s.Run(true, {"--patcher", s.game / "patcher"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const std::string reason =
            std::string(f == Missing ? "no signature for " : "bad signature for ") + t.name;
        EXPECT_NE(r.err.find("(" + reason + ")"), std::string::npos) << r.err;
        EXPECT_EQ(ReadTree(s.game.path()), baseline);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedFile,
                         ::testing::Values(Target{"remote.ini", "remote.ini", false, false},
                                           Target{"patchlist.txt", "patchlist.txt", false, false},
                                           Target{"p2.vsk", "files/p2.vsk", false, false},
                                           Target{"client.gpf", "files/client.gpf", true, false},
                                           Target{"patcher.rgz", "files/patcher.rgz", false, true}),
                         [](const auto& I) {
                             std::string n = I.param.name;
                             for (char& c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

} // namespace
