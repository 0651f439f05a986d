// Whole runs of the headless tool against two loopback HTTP hosts that serve
// the same files (RootURL and RootURL2, file_url and file_url2). When the
// first host is down, failing, serving a badly signed file or missing one
// file, the run goes on from the other and leaves the game folder exactly as
// a run against a sound host does; when every host fails, the run fails and
// says why for each.
#include "GameFixture.h"
#include "Servers.h"
#include "SignSupport.h"
#include "TestSupport.h"

#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <memory>

using namespace vesktest;

namespace {

const std::string kClient = "#!/bin/sh\necho new\n";

// The files of a site: the remote configuration (with the given hosts), the
// patch list, a game client archive and two patches, signed with Key when
// given.
void PublishSite(const std::string& Dir, const std::vector<std::string>& FileHosts,
                 const TestKey* Key) {
    RemoteIni remote;
    remote.FileURL = FileHosts[0];
    remote.ClientSum = ContentSum(kClient);
    remote.ClientPath = "client.gpf";
    // One download at a time, so that which host is asked for p2 follows
    // from p1's trouble alone (with several, p2 may be under way already).
    remote.Connections = "1";
    std::string text = remote.Text();
    std::string more;
    for (size_t i = 1; i < FileHosts.size(); ++i)
        more += "file_url" + std::to_string(i + 1) + "=" + FileHosts[i] + "\n";
    text.insert(text.find("[Patch]"), more);
    WriteFile(Dir + "/remote.ini", text);
    WriteFile(Dir + "/patchlist.txt", "1 p1.vsk\n2 p2.vsk\n");
    MakeGRF(Dir + "/files/client.gpf", {{"game.sh", kClient}});
    MakeVeskPatch(Dir + "/files/p1.vsk", 0x30, {{"readme.txt", "read me"}}, {}, true);
    MakeVeskPatch(Dir + "/files/p2.vsk", 0x30, {{"data\\new.txt", "new"}});
    if (Key)
        for (const auto& [name, data] : ReadTree(Dir))
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".sig") != 0)
                Key->Sign(Dir + "/" + name);
}

void MakeGame(const std::string& Dir) {
    MakeGRF(Dir + "/data.grf", {{"data\\keep.txt", "kept"}});
    WriteFile(Dir + "/game.sh", "#!/bin/sh\necho old\n");
}

// A container whose config.ini names the given root hosts.
void MakeConf(const std::string& Path, const std::vector<std::string>& Roots,
              const std::string& UpdateKey) {
    ConfigIni ini;
    ini.RootURL = Roots[0];
    ini.UpdateKey = UpdateKey;
    std::string text = ini.Text();
    for (size_t i = 1; i < Roots.size(); ++i)
        text += "RootURL" + std::to_string(i + 1) + "='" + Roots[i] + "'\n";
    MakeContainer(Path, text);
}

int Count(const std::string& Text, const std::string& Mark) {
    int n = 0;
    for (size_t p = Text.find(Mark); p != std::string::npos; p = Text.find(Mark, p + 1))
        ++n;
    return n;
}

// How the first host misbehaves.
enum class Trouble { Down, Status503, BadSignature, MissingFile };

struct Case {
    const char* name;
    Trouble trouble;
    // Whether the first host is still asked for the second patch (only a
    // host that merely lacked a file stays in use).
    bool firstServesP2;
};

class MirrorRun : public ::testing::TestWithParam<Case> {};

TEST_P(MirrorRun, RunEndsAsWithASoundHost) {
    const Case c = GetParam();
    TempDir first, second, home, game, reference;
    const std::string log1 = home / "first.log", log2 = home / "second.log";
    HttpServer one(first.path(), log1), two(second.path(), log2);
    TestKey key, foreign;
    const bool signedRun = c.trouble == Trouble::BadSignature;
    const TestKey* k = signedRun ? &key : nullptr;

    // Where the first host's files are asked for.
    const std::string root1 =
        c.trouble == Trouble::Status503 ? one.url("__status/503/") : one.url("");
    const std::vector<std::string> roots{root1, two.url("")};
    const std::vector<std::string> files{root1 + "files/", two.url("files/")};
    PublishSite(first.path(), files, k);
    PublishSite(second.path(), files, k);
    if (c.trouble == Trouble::BadSignature) foreign.Sign(first / "files/p1.vsk");
    if (c.trouble == Trouble::MissingFile) {
        std::remove((first / "files/p1.vsk").c_str());
    }

    // The reference: a run against the second host alone.
    const std::string refConf = home / "ref.conf";
    MakeConf(refConf, {two.url("")}, signedRun ? key.Text() : "");
    MakeGame(reference.path());
    RunResult r = RunTool({"run", "--game-dir", reference.path(), "--container", refConf});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    if (c.trouble == Trouble::Down) one.stop();
    WriteFile(log1, "");
    WriteFile(log2, "");
    const std::string conf = home / "game.conf";
    MakeConf(conf, roots, signedRun ? key.Text() : "");
    MakeGame(game.path());
    r = RunTool({"run", "--game-dir", game.path(), "--container", conf, "--verbose"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadTree(game.path()), ReadTree(reference.path()));
    EXPECT_EQ(ReadFile(game / "game.sh"), kClient);

    // Each switch is told in the verbose run.
    if (c.trouble == Trouble::MissingFile) {
        EXPECT_NE(r.err.find("p1.vsk is not on " + files[0] + " (status 404): trying " + files[1]),
                  std::string::npos)
            << r.err;
    } else if (c.trouble == Trouble::BadSignature) {
        EXPECT_NE(r.err.find("host " + files[0] +
                             " failed for p1.vsk (bad signature for p1.vsk): trying " + files[1] +
                             " from now on"),
                  std::string::npos)
            << r.err;
    } else {
        EXPECT_NE(r.err.find("host " + root1 + " failed for remote.ini"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("trying " + two.url("") + " from now on"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("host " + files[0] + " failed for client.gpf"), std::string::npos)
            << r.err;
    }

    // A host left is not asked again in the run; one that only lacked a
    // file still serves the next.
    const std::string asked = ReadFile(log1);
    if (c.trouble != Trouble::Down) {
        EXPECT_EQ(Count(asked, "/p2.vsk "), c.firstServesP2 ? 1 : 0) << asked;
    }
    EXPECT_EQ(Count(ReadFile(log2), "/p2.vsk "), c.firstServesP2 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Trouble, MirrorRun,
                         ::testing::Values(Case{"Down", Trouble::Down, false},
                                           Case{"Status503", Trouble::Status503, false},
                                           Case{"BadSignature", Trouble::BadSignature, false},
                                           Case{"MissingFile", Trouble::MissingFile, true}),
                         [](const ::testing::TestParamInfo<Case>& I) {
                             return std::string(I.param.name);
                         });

// Hosts of different kinds: an FTP host that lacks one patch (550) stays in
// use for the next, the HTTP host beside it serves the missing one.
TEST(MirrorRun, FtpHostMissingAFileAndAnHttpHost) {
    TempDir first, second, home, game, reference;
    FtpServer ftp(first.path());
    HttpServer http(second.path());
    const std::vector<std::string> files{ftp.url("files/"), http.url("files/")};
    PublishSite(first.path(), files, nullptr);
    PublishSite(second.path(), files, nullptr);
    std::remove((first / "files/p1.vsk").c_str());

    const std::string refConf = home / "ref.conf";
    MakeConf(refConf, {http.url("")}, "");
    MakeGame(reference.path());
    RunResult r = RunTool({"run", "--game-dir", reference.path(), "--container", refConf});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const std::string conf = home / "game.conf";
    MakeConf(conf, {ftp.url(""), http.url("")}, "");
    MakeGame(game.path());
    r = RunTool({"run", "--game-dir", game.path(), "--container", conf, "--verbose"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadTree(game.path()), ReadTree(reference.path()));
    EXPECT_NE(r.err.find("p1.vsk is not on " + files[0] + " (reply 550): trying " + files[1]),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("fetched " + files[0] + "p2.vsk"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("failed for"), std::string::npos) << r.err;
}

// Remote configuration and patch list from the second root, then patches
// from hosts that all fail: the run fails, names every host and why, and
// the game folder stays as it was.
TEST(MirrorRun, EveryHostFailingFailsWithEachReason) {
    TempDir first, second, home, game;
    HttpServer one(first.path()), two(second.path());
    HttpServer gone(home.path());
    const std::string down = gone.url("");
    gone.stop();
    const std::vector<std::string> files{down + "files/", one.url("__status/503/files/")};
    PublishSite(second.path(), files, nullptr);
    const std::string conf = home / "game.conf";
    MakeConf(conf, {one.url("__status/503/"), two.url("")}, "");
    MakeGame(game.path());
    const FileMap before = ReadTree(game.path());

    const RunResult r = RunTool({"run", "--game-dir", game.path(), "--container", conf});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The client archive is the first file fetched from the file hosts.
    EXPECT_NE(r.err.find(down + "files/: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(one.url("__status/503/files/") + ": status 503"), std::string::npos)
        << r.err;
    EXPECT_EQ(ReadTree(game.path()), before);
}

} // namespace
