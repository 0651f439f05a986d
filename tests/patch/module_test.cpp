// The remote configuration and patch list modules against real loopback
// HTTP and FTP servers and real files.
#include "patch/ModulePatchList.h"
#include "patch/ModuleRemoteConfig.h"

#include "EngineSupport.h"
#include "Servers.h"
#include "TestSupport.h"
#include "config/RemoteOptions.h"
#include "patch/Database.h"
#include "patch/MainWorker.h"

#include <gtest/gtest.h>

using namespace vesk;
using vesktest::Sig;
using vesktest::Signal;

namespace {

// Three entries of number and name plus one comment line. The last name holds a space, so a name
// is everything after the first space, and the "// note" line is not an entry.
const std::string kList = "1 a.gpf\n2 data/b.gpf\n// note\n3 c d.gpf\n";

// Each test gets one fixture for both folders. The request log sits in the program folder rather
// than the served one, so the servers never list or serve it.
struct Served {
    vesktest::TempDir Game; // the program folder
    vesktest::TempDir Site; // what the servers serve
    std::string Log = Game / "http.log";
};

// Writes the stored patch number before any engine opens the folder, so the worker starts from it.
// The database object goes out of scope before the function returns, and so before the engine
// opens the same file.
void StorePatchID(const std::string& AppFolder, uint32_t ID) {
    TDatabase db(AppFolder + "/st.dat");
    db.SetSysVariable("patch_id", TDbValue::UInt32(ID));
}

// Drains the worker's patch list, pairing each name with the number GetNext has just reached. With
// no list, the result is empty.
std::vector<std::pair<uint32_t, std::string>> Pending(TMainWorker& w) {
    std::vector<std::pair<uint32_t, std::string>> out;
    std::string name;
    while (w.PatchList() && w.PatchList()->GetNext(name))
        out.emplace_back(w.PatchList()->LastID(), name);
    return out;
}

// Counts request lines in the server log. The leading quote and trailing space make "/list.txt"
// match neither "/sub/list.txt" nor "/list.txtx". A log that was never written counts as zero
// requests.
int RequestsFor(const std::string& LogFile, const std::string& Path) {
    if (!vesktest::Exists(LogFile)) return 0;
    const std::string log = vesktest::ReadFile(LogFile);
    int n = 0;
    for (size_t at = 0; (at = log.find("\"GET " + Path + " ", at)) != std::string::npos; ++at)
        ++n;
    return n;
}

} // namespace

// Both modules fetch over each kind of address.
TEST(ModuleTest, RemoteConfigAndPatchListOverEveryScheme) {
    Served s;
    // The list name is relative: the module fetches it from the same root as remote.ini.
    vesktest::WriteFile(s.Site / "remote.ini", "[Main]\nallow=true\n[Patch]\nPatchList=list.txt\n");
    vesktest::WriteFile(s.Site / "list.txt", kList);
    vesktest::HttpServer http(s.Site.path());
    vesktest::FtpServer ftp(s.Site.path());
    // The four roots are HTTP, anonymous FTP, a file address (which needs its trailing slash
    // because no separator is added), and FTP with a user name and password.
    const std::string roots[] = {http.url(), ftp.url(), "file://" + s.Site.path() + "/",
                                 ftp.url("", "vesk", "secret")};
    for (const auto& root : roots) {
        SCOPED_TRACE(root);
        vesktest::TempDir game;
        // With patch number 1 stored, entry 1 counts as applied. Only entries 2 and 3 should stay
        // pending.
        StorePatchID(game.path(), 1);
        vesktest::TestEngine e(game.path(), vesktest::ConfigIni(root, "remote.ini", "st.dat"));
        ASSERT_TRUE(e.Configured);
        TMainWorker& w = *e.Ctx.MainWorker;
        EXPECT_EQ(TModuleRemoteConfig(w).Run(), mrrSuccess);
        ASSERT_TRUE(e.Ctx.RemoteConfig);
        EXPECT_EQ(e.Ctx.RemoteConfig->PatchList(), "list.txt");
        EXPECT_EQ(TModulePatchList(w).Run(), mrrSuccess);
        // The list step keeps the previous status line.
        EXPECT_EQ(vesktest::TakeSignals(*e.Ctx.EventList),
                  (std::vector<Signal>{Sig("status", ueContext, "Getting info")}));
        // The comment line of the list yields nothing, and the spaced name comes through whole.
        EXPECT_EQ(Pending(w), (decltype(Pending(w)){{2, "data/b.gpf"}, {3, "c d.gpf"}}));
    }
}

// Every case reuses one server and one remote.ini path. "loaded" tells whether the module set the
// engine's remote configuration at all: a refusal still loads it, while a failed fetch does not.
TEST(ModuleTest, RemoteConfigOutcomes) {
    Served s;
    vesktest::HttpServer http(s.Site.path(), s.Log);
    struct {
        std::string remote; // empty: no file on the server
        TModuleRunResult result;
        std::vector<std::string> statuses;
        bool loaded;
    } cases[] = {
        {"[Main]\nallow=1\n", mrrSuccess, {"Getting info"}, true},
        {"", mrrError, {"Getting info", "Failed to communicate"}, false},
        {"[Main]\nallow=false\npolicy_msg=Closed; back soon\n",
         mrrError,
         {"Getting info", "Closed; back soon"},
         true},
        {"[Main]\nallow=0\n", mrrError, {"Getting info", ""}, true},
        {"[Main]\nForce_Start=true\nallow=false\n", mrrBreak, {"Getting info"}, true},
        // An error page served with 200 is no INI file: defaults, go on.
        {"<html><body>Oops</body></html>", mrrSuccess, {"Getting info"}, true},
        {"\xEF\xBB\xBF[main]\nALLOW=FALSE\npolicy_msg=Maintenance\n",
         mrrError,
         {"Getting info", "Maintenance"},
         true},
    };
    // Each case rewrites or removes the served file before a fresh engine fetches it, so no case
    // sees the previous one's file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        if (c.remote.empty())
            vesktest::RemoveTree(s.Site / "remote.ini");
        else
            vesktest::WriteFile(s.Site / "remote.ini", c.remote);
        vesktest::TempDir game;
        vesktest::TestEngine e(game.path(),
                               vesktest::ConfigIni(http.url(), "remote.ini", "st.dat"));
        EXPECT_EQ(TModuleRemoteConfig(*e.Ctx.MainWorker).Run(), c.result);
        // A refused run (allow false) still leaves the options loaded; only the missing file
        // leaves them unset.
        EXPECT_EQ(bool(e.Ctx.RemoteConfig), c.loaded);
        std::vector<Signal> expected;
        for (const auto& t : c.statuses)
            expected.push_back(Sig("status", ueContext, t));
        EXPECT_EQ(vesktest::TakeSignals(*e.Ctx.EventList), expected);
    }
}

// The module requests the root and file name joined as they stand. The space in the file name
// reaches the server percent-encoded.
TEST(ModuleTest, RemoteConfigAddressIsBuiltAsConfigured) {
    Served s;
    vesktest::WriteFile(s.Site / "sub/remote config.ini", "[Main]\n");
    vesktest::WriteFile(s.Site / "subremote.ini", "[Main]\n");
    vesktest::HttpServer http(s.Site.path(), s.Log);
    struct {
        std::string root, file, requested;
    } cases[] = {
        {http.url("sub/"), "remote config.ini", "/sub/remote%20config.ini"},
        // No separator is inserted after the root address.
        {http.url("sub"), "remote.ini", "/subremote.ini"},
    };
    for (const auto& c : cases) {
        vesktest::TempDir game;
        vesktest::TestEngine e(game.path(), vesktest::ConfigIni(c.root, c.file, "st.dat"));
        EXPECT_EQ(TModuleRemoteConfig(*e.Ctx.MainWorker).Run(), mrrSuccess) << c.requested;
        // One fetch per run: the module neither retries nor asks for the name in another form.
        EXPECT_EQ(RequestsFor(s.Log, c.requested), 1) << c.requested;
    }
}

// Unreachable servers and addresses of no known scheme end on the ordinary
// failure path of each module.
TEST(ModuleTest, NoServerAndUnknownSchemes) {
    // The port belonged to a server whose scope has ended, so it is closed by the time the modules
    // try it.
    int deadPort;
    {
        vesktest::TempDir empty;
        vesktest::HttpServer gone(empty.path());
        deadPort = gone.port();
    }
    // The roots cover an HTTP refusal, an FTP refusal, a missing folder, an unknown scheme, a
    // scheme in capitals (which gets no client) and an empty root. All must fail the same way.
    const std::string roots[] = {
        "http://127.0.0.1:" + std::to_string(deadPort) + "/",
        "ftp://127.0.0.1:" + std::to_string(deadPort) + "/",
        "file:///nonexistent-folder-for-a-test/",
        "sftp://127.0.0.1/",
        "HTTP://127.0.0.1/",
        "",
    };
    for (const auto& root : roots) {
        SCOPED_TRACE(root);
        vesktest::TempDir game;
        vesktest::TestEngine e(game.path(), vesktest::ConfigIni(root, "remote.ini", "st.dat"));
        TMainWorker& w = *e.Ctx.MainWorker;
        EXPECT_EQ(TModuleRemoteConfig(w).Run(), mrrError);
        EXPECT_FALSE(e.Ctx.RemoteConfig);
        // Run without loaded options, the list module fails with the same text and leaves the
        // worker without a list. That is why three statuses are expected.
        EXPECT_EQ(TModulePatchList(w).Run(), mrrError);
        EXPECT_EQ(w.PatchList(), nullptr);
        EXPECT_EQ(vesktest::TakeSignals(*e.Ctx.EventList),
                  (std::vector<Signal>{Sig("status", ueContext, "Getting info"),
                                       Sig("status", ueContext, "Failed to communicate"),
                                       Sig("status", ueContext, "Failed to communicate")}));
    }
}

TEST(ModuleTest, PatchListOutcomes) {
    Served s;
    vesktest::HttpServer http(s.Site.path(), s.Log);
    struct {
        std::string list; // empty name: not on the server
        uint32_t stored;
        TModuleRunResult result;
        std::string status; // empty: the status line is not touched
        std::vector<std::pair<uint32_t, std::string>> pending;
    } cases[] = {
        {kList, 0, mrrSuccess, "", {{1, "a.gpf"}, {2, "data/b.gpf"}, {3, "c d.gpf"}}},
        {kList, 2, mrrSuccess, "", {{3, "c d.gpf"}}},
        {kList, 3, mrrSuccess, "", {}},
        {"// nothing yet\n", 0, mrrSuccess, "", {}},
        {"", 0, mrrError, "Failed to communicate", {}},
        {"<!DOCTYPE html>\n<html><title>Error</title></html>",
         0,
         mrrError,
         "Patch list parsing error.",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // The list's name holds a space, so every fetch goes to the encoded path counted at the
        // end of the test.
        vesktest::WriteFile(s.Site / "remote.ini", "[Patch]\nPatchList=patch list.txt\n");
        if (c.list.empty())
            vesktest::RemoveTree(s.Site / "patch list.txt");
        else
            vesktest::WriteFile(s.Site / "patch list.txt", c.list);
        vesktest::TempDir game;
        // Zero is stored as well, so the cases with nothing applied start from an explicit number
        // rather than a missing one.
        StorePatchID(game.path(), c.stored);
        vesktest::TestEngine e(game.path(),
                               vesktest::ConfigIni(http.url(), "remote.ini", "st.dat"));
        TMainWorker& w = *e.Ctx.MainWorker;
        ASSERT_EQ(TModuleRemoteConfig(w).Run(), mrrSuccess);
        // This drops the remote configuration's own statuses, so only what the list module queues
        // is compared.
        vesktest::TakeSignals(*e.Ctx.EventList);
        EXPECT_EQ(TModulePatchList(w).Run(), c.result);
        std::vector<Signal> expected;
        if (!c.status.empty()) expected.push_back(Sig("status", ueContext, c.status));
        EXPECT_EQ(vesktest::TakeSignals(*e.Ctx.EventList), expected);
        EXPECT_EQ(Pending(w), c.pending);
    }
    // All six cases, including the missing file and the HTML page, make exactly one request for
    // the list.
    EXPECT_EQ(RequestsFor(s.Log, "/patch%20list.txt"), 6);
}

// Whole runs with the program's module table: how the remote configuration
// decides the end of the run.
TEST(ModuleTest, RunsEndAsTheServerDecides) {
    Served s;
    vesktest::HttpServer http(s.Site.path(), s.Log);
    // An empty list means a run that reaches the list module has nothing to patch and goes on to
    // complete.
    vesktest::WriteFile(s.Site / "list.txt", "");
    struct {
        std::string remote;
        std::vector<std::string> tail; // the last signals of the run
        int listRequests;
    } cases[] = {
        {"[Main]\nForce_Start=true\n[Patch]\nPatchList=list.txt\n",
         {"status:Patching complete", "complete"},
         0},
        {"[Main]\nallow=false\npolicy_msg=Closed\n[Patch]\nPatchList=list.txt\n",
         {"status:Closed", "failed"},
         0},
        {"[Patch]\nPatchList=list.txt\n", {"status:Patching complete", "complete"}, 1},
    };
    // The log is shared by all cases, so the expected count accumulates. Force_Start and a refusal
    // both end the run before the list is fetched, which adds nothing.
    int listRequests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        vesktest::WriteFile(s.Site / "remote.ini", c.remote);
        vesktest::TempDir game;
        int flashes = 0;
        TEngineHooks hooks = vesktest::TestEngine::NoDelivery();
        hooks.FlashWindow = [&] { ++flashes; };
        vesktest::TestEngine e(game.path(), vesktest::ConfigIni(http.url(), "remote.ini", "st.dat"),
                               hooks);
        e.Ctx.MainWorker->Start();
        e.Ctx.MainWorker->WaitFor();
        EXPECT_EQ(e.Ctx.MainWorker->EscapedError(), "");
        std::vector<std::string> got;
        for (const auto& x : vesktest::TakeSignals(*e.Ctx.EventList))
            got.push_back(x.Name == "status" ? "status:" + x.Text : x.Name);
        ASSERT_GE(got.size(), c.tail.size());
        // Only the end of each run is compared, since earlier statuses differ with the path the
        // run took.
        EXPECT_EQ(std::vector<std::string>(got.end() - c.tail.size(), got.end()), c.tail);
        // Whether the run completes or fails, the window is asked for attention exactly once.
        EXPECT_EQ(flashes, 1);
        listRequests += c.listRequests;
        EXPECT_EQ(RequestsFor(s.Log, "/list.txt"), listRequests);
    }
}
