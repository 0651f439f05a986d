// Self-update and client update modules in process, over file:// addresses.
#include "patch/ModuleUpdateClients.h"
#include "patch/ModuleUpdatePatcher.h"

#include "EngineSupport.h"
#include "GameFixture.h"
#include "TestSupport.h"

#include "config/RemoteOptions.h"
#include "patch/MainWorker.h"

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesktest;

namespace {

struct Update {
    TempDir game, server, stage;
    std::unique_ptr<TestEngine> engine;
    Update() {
        engine = std::make_unique<TestEngine>(
            game.path(), vesktest::ConfigIni("file://" + server.path() + "/", "remote.ini",
                                             "status.dat", "ClientEXE='game.sh'\n"));
        // EXPECT rather than ASSERT, since a constructor cannot return early: an unconfigured
        // engine is recorded and the test goes on.
        EXPECT_TRUE(engine->Configured);
    }
    // Replaces the engine's remote options with R, written out as text and loaded back, so each
    // case starts from a fresh configuration. An empty FileURL points downloads at the server's
    // files folder; any other value is used as it stands, as the gopher case below does.
    void Remote(RemoteIni R, const std::string& FileURL = "") {
        R.FileURL = FileURL.empty() ? "file://" + server.path() + "/files/" : FileURL;
        TMemoryStream s(R.Text());
        engine->Ctx.RemoteConfig = std::make_unique<TRemoteOptions>(s);
        engine->Ctx.RemoteConfig->Load();
    }
    // Path of a file as the server publishes it, under files/.
    std::string File(const std::string& Name) { return server / ("files/" + Name); }
    TMainWorker& Worker() { return *engine->Ctx.MainWorker; }
    // Keeps only the texts of signals named "status", in the order TakeSignals returns them.
    std::vector<std::string> Statuses() {
        std::vector<std::string> out;
        for (const auto& s : TakeSignals(*engine->Ctx.EventList))
            if (s.Name == "status") out.push_back(s.Text);
        return out;
    }
    // Sum of Content as FileSum computes it for a file, got by writing the content to the scratch
    // folder first.
    std::string Sum(const std::string& Content) {
        WriteFile(stage / "sum", Content);
        return FileSum(stage / "sum");
    }
};

// Lowercases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
// 127.
std::string Lower(std::string S) {
    for (char& c : S)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return S;
}

// Each case must succeed without a single status signal. An empty sum, a sum equal to the running
// patcher's in either letter case, or an empty archive path all mean nothing is fetched.
TEST(UpdatePatcher, WhenNothingIsDownloaded) {
    Update u;
    WriteFile(u.game / "patcher", "current patcher");
    u.engine->Ctx.PatcherExecutable = u.game / "patcher";
    struct Case {
        const char* name;
        std::string sum, path;
    };
    // Sum of the patcher in place, which the matching cases reuse.
    const std::string sum = FileSum(u.game / "patcher");
    for (const Case& c :
         {Case{"no checksum", "", "patcher.rgz"},
          Case{"same checksum in lower case", Lower(sum), "patcher.rgz"},
          Case{"same checksum", sum, "patcher.rgz"}, Case{"no archive path", "0BADC0DE", ""}}) {
        SCOPED_TRACE(c.name);
        RemoteIni r;
        r.PatcherSum = c.sum;
        r.PatcherPath = c.path;
        // No patcher.rgz exists on the server in this test, so any download attempt would fail and
        // the expectations below would catch it.
        u.Remote(r);
        EXPECT_EQ(TModuleUpdatePatcher(u.Worker()).Run(), mrrSuccess);
        EXPECT_TRUE(u.Statuses().empty());
    }
}

// Every case must return an error, report "Updating patcher" first and "Update failed" last, and
// leave only the old patcher and status.dat in the game folder.
TEST(UpdatePatcher, FailuresLeaveNothingBehind) {
    Update u;
    WriteFile(u.game / "patcher", "current patcher");
    u.engine->Ctx.PatcherExecutable = u.game / "patcher";
    const std::string newer = "new patcher";
    MakeRGZ(u.File("patcher.rgz"), {{"vesk.exe", newer}});
    WriteFile(u.File("unknown.bin"), "no archive of any known kind");
    // Sum of the archive's contents rather than of the archive. The first case drops its first
    // character to get a sum that no longer matches.
    const std::string sum = u.Sum(newer);
    struct Case {
        const char* name;
        std::string sum, path, fileURL;
    };
    for (const Case& c :
         {Case{"checksum without leading zero digits", sum.substr(1), "patcher.rgz", ""},
          Case{"archive missing", sum, "missing.rgz", ""},
          Case{"archive of no known kind", sum, "unknown.bin", ""},
          Case{"no client for the address", sum, "patcher.rgz", "gopher://example.invalid/"}}) {
        SCOPED_TRACE(c.name);
        RemoteIni r;
        r.PatcherSum = c.sum;
        r.PatcherPath = c.path;
        u.Remote(r, c.fileURL);
        EXPECT_EQ(TModuleUpdatePatcher(u.Worker()).Run(), mrrError);
        const auto st = u.Statuses();
        ASSERT_FALSE(st.empty());
        EXPECT_EQ(st.front(), "Updating patcher");
        EXPECT_EQ(st.back(), "Update failed");
        EXPECT_FALSE(Exists(u.game / "tmp.exe"));
        for (const auto& [name, data] : ReadTree(u.game.path()))
            EXPECT_TRUE(name == "patcher" || name == "status.dat") << name;
        EXPECT_EQ(ReadFile(u.game / "patcher"), "current patcher");
    }
}

// Clients are installed in list order, and the run stops at the first one whose archive is
// missing. one.bin is written; two.bin and three.bin are not, even though three.rgz is on the
// server.
TEST(UpdateClients, ClientsInOrderUntilTheFirstFailure) {
    Update u;
    WriteFile(u.game / "game.sh", "old client");
    MakeRGZ(u.File("one.rgz"), {{"x", "one v2"}});
    MakeRGZ(u.File("three.rgz"), {{"x", "three v2"}});
    RemoteIni r;
    r.ClientSum = ""; // the game client is not looked at
    r.ClientPath = "never.rgz";
    r.Stars = {{"one.bin", u.Sum("one v2"), "one.rgz"},
               {"two.bin", u.Sum("two v2"), "missing.rgz"},
               {"three.bin", u.Sum("three v2"), "three.rgz"}};
    u.Remote(r);
    EXPECT_EQ(TModuleUpdateClients(u.Worker()).Run(), mrrError);
    EXPECT_EQ(ReadFile(u.game / "one.bin"), "one v2");
    EXPECT_FALSE(Exists(u.game / "two.bin"));
    EXPECT_FALSE(Exists(u.game / "three.bin"));
    // The game client keeps its old content because its entry has an empty sum.
    EXPECT_EQ(ReadFile(u.game / "game.sh"), "old client");
    EXPECT_EQ(u.Statuses().back(), "Update failed");
    // No .tmp file may remain in the game folder after the run.
    for (const auto& [name, data] : ReadTree(u.game.path()))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// An archive of no known kind extracts nothing: that is no update. The
// old program stays, the update fails, and the failure says why.
TEST(UpdateClients, ArchiveOfNoKnownKindFailsAndTheOldFileStays) {
    Update u;
    WriteFile(u.game / "game.sh", "old client");
    WriteFile(u.File("client.bin"), "plain bytes, no archive");
    RemoteIni r;
    // The run must fail at extraction because the download is no archive. The failure text must
    // name the client and the archive path.
    r.ClientSum = u.Sum("new client");
    r.ClientPath = "client.bin";
    u.Remote(r);
    EXPECT_EQ(TModuleUpdateClients(u.Worker()).Run(), mrrError);
    EXPECT_EQ(ReadFile(u.game / "game.sh"), "old client");
    EXPECT_EQ(u.Statuses(), (std::vector<std::string>{"Updating client", "Update failed"}));
    EXPECT_EQ(u.Worker().Failure(), "client game.sh: client.bin is no archive or holds no file");
    // Afterwards the game folder holds exactly the old client and nothing else.
    EXPECT_EQ(ReadTree(u.game.path()), (FileMap{{"game.sh", "old client"}}));
}

} // namespace
