// Whole patching runs of the headless tool against real loopback servers:
// archives of every kind, failures on the way, the server's policy switches
// and the client update.
#include "GameFixture.h"
#include "Servers.h"
#include "TestSupport.h"

#include "patch/Database.h"
#include "patch/ModulePatch.h"
#include "platform/Paths.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

using namespace vesktest;

namespace {

enum class Proto { Http, Ftp };

// A patch server folder, a game folder and the configuration container.
struct World {
    TempDir server, game, home;
    std::string conf = home / "game.conf";
    std::string log = home / "server.log";
    std::unique_ptr<HttpServer> http;
    std::unique_ptr<FtpServer> ftp;
    RemoteIni remote;
    std::string patchList;

    explicit World(Proto P) {
        if (P == Proto::Http)
            http = std::make_unique<HttpServer>(server.path(), log);
        else
            ftp = std::make_unique<FtpServer>(server.path(), std::vector<FtpUser>{}, log);
        remote.FileURL = Url("files/");
        ConfigIni ini;
        ini.RootURL = Url("");
        MakeContainer(conf, ini.Text());
    }
    std::string Url(const std::string& Path) const {
        return http ? http->url(Path) : ftp->url(Path);
    }
    std::string File(const std::string& Name) const { return server / ("files/" + Name); }
    void Publish() {
        WriteFile(server / "remote.ini", remote.Text());
        WriteFile(server / "patchlist.txt", patchList);
    }
    RunResult Run(const std::vector<std::string>& Extra = {}) {
        std::vector<std::string> args{"run", "--game-dir", game.path(), "--container", conf};
        args.insert(args.end(), Extra.begin(), Extra.end());
        return RunTool(args);
    }
    std::string PatchID() const {
        vesk::TDatabase db(game / "status.dat");
        return db.GetSysVariable("patch_id").ToText();
    }
    // Requests for files under "files/" since the log was last cleared.
    int Downloads() const {
        int n = 0;
        if (!Exists(log)) return 0;
        // One request line per download: "GET /files/..." or the FTP "RETR".
        const std::string text = ReadFile(log);
        const std::string mark = http ? "GET /files/" : "] RETR " + server.path() + "/files/";
        for (size_t p = text.find(mark); p != std::string::npos; p = text.find(mark, p + 1))
            ++n;
        return n;
    }
    void ClearLog() const { WriteFile(log, ""); }
    std::vector<std::string> TempFiles() const {
        std::vector<std::string> out;
        for (const auto& name : vesk::ListDirectory(game.path()))
            if (vesk::IsPatchLeftoverName(name) || name == "tmp.exe" ||
                (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0))
                out.push_back(name);
        return out;
    }
};

// One patch of every kind, applied in list order.
void PublishEveryKind(World& W) {
    MakeGRF(W.game / "data.grf", {{"data\\keep.txt", "kept"}, {"data\\b.txt", "old b"}});
    WriteFile(W.game / "old.txt", "to be deleted");
    MakeGRF(W.File("p1.gpf"), {{"data\\a.txt", "A1"}, {"data\\b.txt", "B1"}});
    MakeVeskPatch(W.File("p2.vsk"), 0x10, {{"data\\c.txt", "C from 0x10"}});
    MakeVeskPatch(W.File("p3.vsk"), 0x20, {{"data\\d.txt", "D from 0x20"}});
    MakeVeskPatch(W.File("p4.vsk"), 0x21, {{"data\\a.txt", "A2"}}, {"data\\b.txt"});
    MakeVeskPatch(W.File("sub/p5.vsk"), 0x30, {{"readme.txt", "read me"}}, {"old.txt"}, true);
    MakeRGZ(W.File("p6.rgz"), {{"bgm\\theme.txt", "music"}, {"System\\conf.lua", "lua"}});
    MakeVeskPatch(W.File("p 7.vsk"), 0x30, {{"data\\e.txt", "E"}}, {}, false, "other.grf");
    W.patchList = "1 p1.gpf\n2 p2.vsk\n// a comment line\n3 p3.vsk\n4 p4.vsk\n"
                  "5 sub/p5.vsk\n6 p6.rgz\n7 p 7.vsk\n";
    W.Publish();
}

class EveryKind : public ::testing::TestWithParam<Proto> {};

TEST_P(EveryKind, FreshFolderEndsWithExactlyTheExpectedFilesAndSecondRunDownloadsNothing) {
    World w(GetParam());
    PublishEveryKind(w);

    RunResult r = w.Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Patching complete"), std::string::npos) << r.err;
    EXPECT_EQ(w.Downloads(), 7) << ReadFile(w.log);

    const FileMap expectedGRF{{"data\\keep.txt", "kept"},
                              {"data\\a.txt", "A2"},
                              {"data\\c.txt", "C from 0x10"},
                              {"data\\d.txt", "D from 0x20"}};
    EXPECT_EQ(ReadGRF(w.game / "data.grf"), expectedGRF);
    EXPECT_EQ(ReadGRF(w.game / "other.grf"), (FileMap{{"data\\e.txt", "E"}}));
    FileMap tree = ReadTree(w.game.path());
    tree.erase("data.grf");
    tree.erase("other.grf");
    ASSERT_EQ(tree.count("status.dat"), 1u);
    tree.erase("status.dat");
    EXPECT_EQ(tree, (FileMap{{"readme.txt", "read me"},
                             {"bgm/theme.txt", "music"},
                             {"System/conf.lua", "lua"}}));
    EXPECT_EQ(w.PatchID(), "7");
    EXPECT_TRUE(w.TempFiles().empty());

    const FileMap before = ReadTree(w.game.path());
    w.ClearLog();
    r = w.Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(w.Downloads(), 0);
    EXPECT_EQ(ReadTree(w.game.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Protocols, EveryKind, ::testing::Values(Proto::Http, Proto::Ftp),
                         [](const auto& I) { return I.param == Proto::Http ? "Http" : "Ftp"; });

TEST(PatchRun, SecondOfThreeDownloadsFailing) {
    // With one connection the patch after the failed one is never asked
    // for; with several it may be fetched meanwhile, and is never applied.
    for (const std::string connections : {"1", "3"}) {
        SCOPED_TRACE("Connections=" + connections);
        World w(Proto::Http);
        w.remote.Connections = connections;
        MakeVeskPatch(w.File("a.vsk"), 0x30, {{"a.txt", "a"}}, {}, true);
        MakeVeskPatch(w.File("c.vsk"), 0x30, {{"c.txt", "c"}}, {}, true);
        w.patchList = "1 a.vsk\n2 missing.vsk\n3 c.vsk\n";
        w.Publish();

        const RunResult r = w.Run();
        EXPECT_EQ(r.exitCode, 1);
        // The run ends on its failure, not on the text of the patch applied
        // before it.
        EXPECT_EQ(LastLine(r.err), "failed: Failed to get missing.vsk") << r.err;
        EXPECT_EQ(w.PatchID(), "1");
        EXPECT_TRUE(Exists(w.game / "a.txt"));
        EXPECT_FALSE(Exists(w.game / "c.txt"));
        if (connections == "1") {
            EXPECT_EQ(ReadFile(w.log).find("c.vsk"), std::string::npos);
        }
        EXPECT_TRUE(w.TempFiles().empty());
    }
}

// A patch that fails to apply ends the downloads: the one running breaks off
// (the server paces it over many seconds), later ones are never asked for,
// and no download is left behind. The run says which patch failed.
TEST(PatchRun, ApplicationFailingStopsTheRunAndTheNextRunRecovers) {
    World w(Proto::Http);
    MakeVeskPatch(w.File("a.vsk"), 0x30, {{"a.txt", "a"}}, {}, true);
    WriteFile(w.File("b.vsk"), "this is no archive of any kind");
    std::string big(600000, '\0');
    uint32_t seed = 5;
    for (char& ch : big) {
        seed = seed * 1103515245u + 12345u;
        ch = char(seed >> 24);
    }
    MakeVeskPatch(w.File("c.vsk"), 0x30, {{"c.txt", big}}, {}, true);
    MakeVeskPatch(w.File("d.vsk"), 0x30, {{"d.txt", "d"}}, {}, true);
    w.patchList = "1 a.vsk\n2 b.vsk\n3 c.vsk\n4 d.vsk\n";
    w.remote.FileURL = w.Url("__slow/files/");
    // One download at a time, so that what is asked for after the failure
    // shows; several at once are the connections tests' part.
    w.remote.Connections = "1";
    w.Publish();

    RunResult r = w.Run();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(LastLine(r.err), "failed: b.vsk is an invalid file") << r.err;
    EXPECT_EQ(r.err.find(".tmp"), std::string::npos) << r.err;
    EXPECT_EQ(w.PatchID(), "1");
    EXPECT_FALSE(Exists(w.game / "c.txt"));
    EXPECT_EQ(ReadFile(w.log).find("d.vsk"), std::string::npos); // never asked for
    EXPECT_TRUE(w.TempFiles().empty());

    w.remote.FileURL = w.Url("files/");
    w.Publish();
    MakeVeskPatch(w.File("b.vsk"), 0x30, {{"b.txt", "b"}}, {}, true);
    // What a run killed while inflating an RGZ download leaves beside it.
    WriteFile(w.game / "r_0BAD.tmp.temp", "inflated content");
    r = w.Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(w.PatchID(), "4");
    EXPECT_EQ(ReadFile(w.game / "b.txt"), "b");
    EXPECT_EQ(ReadFile(w.game / "c.txt"), big);
    EXPECT_TRUE(w.TempFiles().empty()) << "leftovers of the failed run were not swept";
}

TEST(PatchRun, ServerPolicy) {
    struct Case {
        const char* name;
        bool allow, force;
        int exit;
        const char* text;
    };
    for (const Case& c :
         {Case{"refused", false, false, 1, "Closed; back soon"},
          Case{"force start", true, true, 0, "Patching complete"},
          Case{"force start wins over refusal", false, true, 0, "Patching complete"}}) {
        SCOPED_TRACE(c.name);
        World w(Proto::Http);
        MakeVeskPatch(w.File("a.vsk"), 0x30, {{"a.txt", "a"}}, {}, true);
        w.patchList = "1 a.vsk\n";
        w.remote.Allow = c.allow;
        w.remote.ForceStart = c.force;
        w.remote.PolicyMsg = "Closed; back soon";
        w.Publish();
        const RunResult r = w.Run();
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_EQ(w.Downloads(), 0);
        EXPECT_FALSE(Exists(w.game / "a.txt"));
    }
}

bool IsExecutable(const std::string& Path) {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

TEST(PatchRun, ClientUpdateOfTheGameClientAndFurtherClients) {
    World w(Proto::Http);
    const std::string client = "#!/bin/sh\necho new client\n";
    const std::string helper = "helper v2";
    WriteFile(w.game / "game.sh", "#!/bin/sh\necho old client\n");
    TempDir stage;
    WriteFile(stage / "client", client);
    WriteFile(stage / "helper", helper);
    MakeGRF(w.File("client.gpf"), {{"game.sh", client}});
    MakeRGZ(w.File("helper.rgz"), {{"whatever.bin", helper}});
    w.remote.ClientSum = FileSum(stage / "client");
    w.remote.ClientPath = "client.gpf";
    // A program missing so far is fetched; one already current is not.
    WriteFile(w.game / "current.bin", "current");
    w.remote.Stars = {{"tools/helper.bin", FileSum(stage / "helper"), "helper.rgz"},
                      {"current.bin", FileSum(w.game / "current.bin"), "never.rgz"}};
    w.patchList = "";
    w.Publish();

    RunResult r = w.Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(w.game / "game.sh"), client);
    EXPECT_EQ(ReadFile(w.game / "tools/helper.bin"), helper);
    EXPECT_TRUE(IsExecutable(w.game / "game.sh"));
    EXPECT_EQ(ReadFile(w.log).find("never.rgz"), std::string::npos);
    EXPECT_TRUE(w.TempFiles().empty());

    // Up to date now: nothing is fetched again.
    w.ClearLog();
    r = w.Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(w.Downloads(), 0);
}

// An archive that brings no client with the announced checksum is a failed
// update: the old client stays, the run fails and says why, and nothing of
// the attempt is left in the folder.
TEST(PatchRun, ClientUpdateThatBringsNoSuchClientFails) {
    const std::string wanted = "#!/bin/sh\necho new client\n";
    struct Case {
        const char* what;
        std::function<void(const std::string& Path)> make;
    } cases[] = {
        {"no archive", [](const std::string& P) { WriteFile(P, "just some text, no archive"); }},
        {"an empty archive", [](const std::string& P) { MakeGRF(P, {}); }},
        {"another file",
         [](const std::string& P) {
             MakeGRF(P, {{"game.sh", "other"}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w(Proto::Http);
        WriteFile(w.game / "game.sh", "#!/bin/sh\necho old client\n");
        TempDir stage;
        WriteFile(stage / "client", wanted);
        c.make(w.File("client.gpf"));
        w.remote.ClientSum = FileSum(stage / "client");
        w.remote.ClientPath = "client.gpf";
        MakeVeskPatch(w.File("a.vsk"), 0x30, {{"a.txt", "a"}}, {}, true);
        w.patchList = "1 a.vsk\n";
        w.Publish();

        const RunResult r = w.Run();
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(LastLine(r.err), "failed: Update failed") << r.err;
        EXPECT_EQ(ReadFile(w.game / "game.sh"), "#!/bin/sh\necho old client\n");
        EXPECT_FALSE(Exists(w.game / "a.txt")); // no patch after a failed update
        EXPECT_TRUE(w.TempFiles().empty());
        for (const auto& name : vesk::ListDirectory(w.game.path()))
            EXPECT_EQ(name.find("vesk-part"), std::string::npos) << name;
    }
}

// The remote configuration and the patch list are held in memory whole: a
// file beyond the bound (4 MiB) ends the run with a clear error instead of
// taking the memory, whether the server announces its length or not.
TEST(PatchRun, RemoteFilesBeyondTheBoundAreRefused) {
    const std::string huge(5 << 20, '#');
    struct Case {
        const char* what;
        bool hugeRemote; // else the patch list
        bool chunked;
        const char* want;
    } cases[] = {
        {"remote configuration", true, false,
         "failed: Failed to communicate (remote.ini is larger than 4 MiB)"},
        {"remote configuration, chunked", true, true,
         "failed: Failed to communicate (remote.ini is larger than 4 MiB)"},
        {"patch list", false, false,
         "failed: Failed to communicate (patchlist.txt is larger than 4 MiB)"},
        {"patch list, chunked", false, true,
         "failed: Failed to communicate (patchlist.txt is larger than 4 MiB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w(Proto::Http);
        w.patchList = c.hugeRemote ? "" : huge;
        w.Publish();
        if (c.hugeRemote) WriteFile(w.server / "remote.ini", w.remote.Text() + huge);
        if (c.chunked) {
            ConfigIni ini;
            ini.RootURL = w.Url("__chunked/");
            MakeContainer(w.conf, ini.Text());
        }
        const RunResult r = w.Run();
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(LastLine(r.err), c.want) << r.err;
    }
}

TEST(PatchRun, ClientNamesFromTheServerNeverLeaveTheGameFolder) {
    struct Case {
        const char* name;
    };
    for (const char* name : {"../evil.sh", "/tmp/vesk-evil.sh", "a/../../evil.sh"}) {
        SCOPED_TRACE(name);
        World w(Proto::Http);
        TempDir stage;
        WriteFile(stage / "x", "evil");
        MakeGRF(w.File("evil.gpf"), {{"x", "evil"}});
        w.remote.Stars = {{name, FileSum(stage / "x"), "evil.gpf"},
                          {"after.bin", "12345678", "evil.gpf"}};
        w.Publish();
        const RunResult r = w.Run();
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("Update failed"), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(w.game / "../evil.sh"));
        EXPECT_FALSE(Exists("/tmp/vesk-evil.sh"));
        EXPECT_FALSE(Exists(w.game / "after.bin")); // later clients are not tried
    }
}

TEST(PatchRun, FileAddressRootAndConfigFileInsteadOfContainer) {
    // RootURL as a "file://" address, configuration as a loose "config.ini".
    TempDir server, game, confDir;
    MakeVeskPatch(server / "files/a.vsk", 0x30, {{"a.txt", "from file"}}, {}, true);
    RemoteIni remote;
    remote.FileURL = "file://" + server.path() + "/files/";
    WriteFile(server / "remote.ini", remote.Text());
    WriteFile(server / "patchlist.txt", "5 a.vsk\n");
    ConfigIni ini;
    ini.RootURL = "file://" + server.path() + "/";
    WriteFile(confDir / "config.ini", ini.Text());
    for (const auto& [name, data] : LanguageFiles())
        WriteFile(confDir / name, data);
    const RunResult r =
        RunTool({"run", "--game-dir", game.path(), "--conf", confDir / "config.ini"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(game / "a.txt"), "from file");
    EXPECT_NE(r.err.find("Patching complete"), std::string::npos) << r.err;
}

TEST(PatchRun, UsageErrors) {
    TempDir game;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run"},
          {"run", "--game-dir", game.path()},
          {"run", "--game-dir", game.path(), "--conf", "a", "--container", "b"},
          {"run", "--game-dir", game.path(), "--conf", "a", "--bogus"}}) {
        const RunResult r = RunTool(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
    }
    const RunResult missing =
        RunTool({"run", "--game-dir", game.path(), "--container", game / "no.conf"});
    EXPECT_EQ(missing.exitCode, 1);
}

} // namespace
