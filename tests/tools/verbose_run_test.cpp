// vesk-tool run --verbose against an HTTPS server with a test authority, for
// a configuration that sets UpdateKey: the verbose lines only add to what a
// plain run shows, --ca-file is trusted as in a plain run, a signed download
// keeps its progress, and a refused certificate is named in every mode.
#include "GameFixture.h"
#include "Servers.h"
#include "SignSupport.h"
#include "TestCA.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <memory>

using namespace vesktest;

namespace {

struct SignedSite {
    TempDir server, home;
    TestCA ca{home.path()};
    std::unique_ptr<HttpServer> https;
    TestKey key;
    std::string conf = home / "game.conf";

    SignedSite() {
        https = std::make_unique<HttpServer>(server.path(), "", ca.Issue("server"));
        RemoteIni remote;
        remote.FileURL = https->url("files/");
        ConfigIni ini;
        ini.RootURL = https->url("");
        ini.UpdateKey = key.Text();
        MakeContainer(conf, ini.Text());
        // A patch large enough for several progress reports.
        std::string body;
        for (long long i = 0; body.size() < 3000000; ++i)
            body += std::to_string(i * 7919) + ",";
        MakeVeskPatch(server / "files/p1.vsk", 0x30, {{"big.txt", body}}, {}, true);
        WriteFile(server / "remote.ini", remote.Text());
        WriteFile(server / "patchlist.txt", "1 p1.vsk\n");
        for (const char* name : {"remote.ini", "patchlist.txt", "files/p1.vsk"})
            key.Sign(server / name);
    }
    RunResult Run(const std::string& Game, bool Verbose, bool TrustTestCA) const {
        std::vector<std::string> args{"run", "--game-dir", Game, "--container", conf};
        if (Verbose) args.push_back("--verbose");
        if (TrustTestCA) args.insert(args.end(), {"--ca-file", ca.CertFile()});
        return RunTool(args);
    }
};

// The lines of Text that begin with Prefix.
std::vector<std::string> LinesStarting(const std::string& Text, const std::string& Prefix) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find('\n', start);
        if (end == std::string::npos) end = Text.size();
        const std::string line = Text.substr(start, end - start);
        if (line.rfind(Prefix, 0) == 0) out.push_back(line);
        start = end + 1;
    }
    return out;
}

} // namespace

TEST(VerboseRun, TrustsTheCertificateFileAndKeepsTheProgressOfSignedDownloads) {
    SignedSite s;
    TempDir plainGame, verboseGame;
    const RunResult plain = s.Run(plainGame.path(), false, true);
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const RunResult verbose = s.Run(verboseGame.path(), true, true);
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_EQ(ReadTree(verboseGame.path()).count("big.txt"), 1u);

    // Every file and its signature, fetched once each.
    const std::string root = s.https->url("");
    for (const std::string path : {"remote.ini", "patchlist.txt", "files/p1.vsk"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(
            LinesStarting(verbose.err, "fetched " + root + path + ".sig: status 200, ").size(), 1u)
            << verbose.err;
        EXPECT_EQ(LinesStarting(verbose.err, "fetched " + root + path + ": status 200, ").size(),
                  1u)
            << verbose.err;
    }
    // The download's progress shows as the status with its speed, as in the
    // plain run: the verbose lines add to those and take nothing away.
    EXPECT_FALSE(LinesStarting(plain.err, "Getting p1.vsk [").empty()) << plain.err;
    EXPECT_FALSE(LinesStarting(verbose.err, "Getting p1.vsk [").empty()) << verbose.err;
    for (const auto& line : LinesStarting(plain.err, "")) {
        if (line.rfind("Getting p1.vsk [", 0) != 0) {
            EXPECT_NE(verbose.err.find(line + "\n"), std::string::npos) << line;
        }
    }
}

TEST(VerboseRun, ARefusedCertificateIsNamedInEveryMode) {
    SignedSite s;
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "plain");
        TempDir game;
        const RunResult r = s.Run(game.path(), verbose, false);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(
            LinesStarting(r.err, "failed: Failed to communicate (certificate refused: ").size(), 1u)
            << r.err;
        const auto lines =
            LinesStarting(r.err, "failed to fetch " + s.https->url("remote.ini.sig") + ": ");
        if (verbose) {
            ASSERT_EQ(lines.size(), 1u) << r.err;
            EXPECT_NE(lines[0].find("(certificate refused: "), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << r.err;
        }
    }
}
