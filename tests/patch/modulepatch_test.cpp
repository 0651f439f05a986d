// The patching module in process: temporary names, size texts, the order
// of status texts and signals, progress throttling and the apply thread's
// failure paths.
#include "patch/ModulePatch.h"

#include "EngineSupport.h"
#include "GameFixture.h"
#include "Servers.h"
#include "TestSupport.h"

#include "config/RemoteOptions.h"
#include "patch/Database.h"
#include "patch/MainWorker.h"
#include "patch/ModuleUpdatePatcher.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

using namespace vesk;
using namespace vesktest;

namespace {

TEST(PatchNames, TempNames) {
    const std::regex shape(R"(^(.+)_[0-9A-F]{4}\.tmp$)");
    struct Case {
        std::string file, lead;
    };
    for (const Case& c : {Case{"data/x.gpf", "d"}, Case{"x.gpf", "x"}, Case{"/abs.gpf", "p"},
                          Case{"\\win.gpf", "p"}, Case{".hidden", "p"}, Case{"-rf.gpf", "p"},
                          Case{" blank.gpf", "p"}, Case{"\xC3\xA9t\xC3\xA9.gpf", "\xC3\xA9"},
                          Case{"\xC3", "p"}, Case{"", "p"}}) {
        SCOPED_TRACE(c.file);
        const std::string name = PatchTempName(c.file);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
        EXPECT_EQ(m[1].str(), c.lead);
        EXPECT_TRUE(IsPatchTempName(name));
    }
    for (const char* other : {"a_12345.tmp", "a_abcd.tmp", "#_1234.tmp", "ab_1234.tmp",
                              "a_1234.tmpx", "a-1234.tmp", "tmp.exe"})
        EXPECT_FALSE(IsPatchTempName(other)) << other;
    // What an interrupted run can leave: downloads and an RGZ's inflated side
    // file, nothing else.
    for (const char* left : {"a_1234.tmp", "a_1234.tmp.temp", "p_FFFE.tmp.temp"})
        EXPECT_TRUE(IsPatchLeftoverName(left)) << left;
    for (const char* other :
         {"a_1234.temp", ".temp", "data.grf.temp", "a_1234.tmp.temp.temp", "a_12345.tmp.temp"})
        EXPECT_FALSE(IsPatchLeftoverName(other)) << other;
}

TEST(PatchNames, UpdateTempNamesAndHash) {
    EXPECT_EQ(UpdateTempName("a"), "a_0061.tmp");
    EXPECT_EQ(UpdateTempName("ab"), "a_62187F.tmp");
    EXPECT_EQ(UpdateTempName("update.gpf"), "u_750A91A8.tmp");
    // The names stay what they are across versions: a run removes the
    // download an earlier one left under that name. A name from the server
    // that would lead elsewhere gives a plain file name of the folder.
    for (const auto& [name, temp] : {std::pair{"../x", "p_E684BDB7.tmp"},
                                     {"/abs", "p_1732CD3D.tmp"},
                                     {"..\\x", "p_FCAD7764.tmp"}})
        EXPECT_EQ(UpdateTempName(name), temp) << name;
    // A character beyond one byte counts once, by its code point.
    EXPECT_EQ(NameHash65599("\xC3\xA9"), 0xE9u);
}

TEST(PatchNames, SizeAndStatusTexts) {
    struct Case {
        uint64_t size;
        const char* text;
    };
    for (const Case& c :
         {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1 KiB"}, Case{1536, "1 KiB"},
          Case{1048575, "1023 KiB"}, Case{1048576, "1 MiB"}, Case{3221225472u, "3 GiB"},
          // only the low 32 bits count
          Case{(uint64_t(1) << 32) + 2048, "2 KiB"}})
        EXPECT_EQ(SizeToText(c.size), c.text) << c.size;
    EXPECT_EQ(FormatStatusText("Getting %s", "a b.gpf"), "Getting a b.gpf");
    EXPECT_EQ(FormatStatusText("100%% of %s", "x"), "100% of x");
    EXPECT_EQ(FormatStatusText("%d and %", "x"), "%d and %");
}

// A patch run in process: engine, remote options, patch list.
struct PatchRun {
    TempDir game, server;
    std::unique_ptr<HttpServer> http;
    std::unique_ptr<TestEngine> engine;
    // MainLines: further lines of the remote configuration's [Main].
    explicit PatchRun(const std::string& List, uint32_t StoredID = 0,
                      const std::string& MainLines = "") {
        http = std::make_unique<HttpServer>(server.path());
        engine = std::make_unique<TestEngine>(
            game.path(), vesktest::ConfigIni(http->url(""), "remote.ini", "status.dat",
                                             "DefaultGRF='data.grf'\n"));
        EXPECT_TRUE(engine->Configured);
        TMemoryStream remote("[Main]\nfile_url=" + http->url("files/") + "\n" + MainLines);
        engine->Ctx.RemoteConfig = std::make_unique<TRemoteOptions>(remote);
        engine->Ctx.RemoteConfig->Load();
        if (StoredID) Worker().SetPatchID(StoredID);
        auto list = std::make_unique<TPatchList>([this] { return Worker().PatchID(); });
        EXPECT_TRUE(list->LoadFromText(List) || List.empty());
        Worker().SetPatchList(std::move(list));
    }
    TMainWorker& Worker() { return *engine->Ctx.MainWorker; }
    std::string File(const std::string& Name) { return server / ("files/" + Name); }
    TModuleRunResult Go() { return TModulePatch(Worker()).Run(); }
    std::vector<Signal> Signals() { return TakeSignals(*engine->Ctx.EventList); }
    std::string PatchID() {
        return TDatabase(game / "status.dat").GetSysVariable("patch_id").ToText();
    }
};

std::vector<std::string> Statuses(const std::vector<Signal>& S) {
    std::vector<std::string> out;
    for (const auto& s : S)
        if (s.Name == "status") out.push_back(s.Text);
    return out;
}

size_t CountOf(const std::vector<Signal>& S, const std::string& Name) {
    size_t n = 0;
    for (const auto& s : S)
        n += s.Name == Name;
    return n;
}

TEST(ModulePatch, NoPendingPatch) {
    PatchRun r("1 a.vsk\n", 1);
    r.Signals();
    EXPECT_EQ(r.Go(), mrrSuccess);
    const auto s = r.Signals();
    EXPECT_EQ(CountOf(s, "LockUI"), 0u);
    EXPECT_GE(CountOf(s, "UnlockUI"), 1u); // the idle worker's passes
    EXPECT_TRUE(Statuses(s).empty());
}

TEST(ModulePatch, ThreePatchesAppliedInOrderWithTheirNumbers) {
    PatchRun r("3 a.vsk\n7 b.vsk\n9 c.vsk\n");
    // Each patch overwrites the same file: the order shows in the result.
    MakeVeskPatch(r.File("a.vsk"), 0x30, {{"x.txt", "a"}, {"a.txt", "a"}}, {}, true);
    MakeVeskPatch(r.File("b.vsk"), 0x30, {{"x.txt", "b"}}, {"a.txt"}, true);
    MakeVeskPatch(r.File("c.vsk"), 0x30, {{"x.txt", "c"}}, {}, true);
    r.Signals();
    EXPECT_EQ(r.Go(), mrrSuccess);
    EXPECT_EQ(ReadFile(r.game / "x.txt"), "c");
    EXPECT_FALSE(Exists(r.game / "a.txt"));
    EXPECT_EQ(r.PatchID(), "9");
    for (const auto& name : ListDirectory(r.game.path()))
        EXPECT_FALSE(IsPatchTempName(name)) << name;
    const auto s = r.Signals();
    EXPECT_EQ(CountOf(s, "LockUI"), 3u);
    const auto st = Statuses(s);
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.front(), "Getting a.vsk");
    EXPECT_EQ(st.back(), "Saving resources");
}

// The run ends on the failure that happened: the apply thread's texts for
// the patches queued before it come meanwhile but do not bury it.
TEST(ModulePatch, SecondDownloadFailingEndsOnItsFailure) {
    PatchRun r("1 a.vsk\n2 missing.vsk\n3 c.vsk\n");
    MakeVeskPatch(r.File("a.vsk"), 0x30, {{"a.txt", "a"}}, {}, true);
    MakeVeskPatch(r.File("c.vsk"), 0x30, {{"c.txt", "c"}}, {}, true);
    r.Signals();
    EXPECT_EQ(r.Go(), mrrError);
    EXPECT_EQ(r.PatchID(), "1");
    EXPECT_EQ(ReadFile(r.game / "a.txt"), "a");
    EXPECT_FALSE(Exists(r.game / "c.txt"));
    const auto st = Statuses(r.Signals());
    const auto failed = std::find(st.begin(), st.end(), "Failed to get missing.vsk");
    ASSERT_NE(failed, st.end());
    // Nothing is downloaded after the failure.
    EXPECT_EQ(std::find(failed, st.end(), "Getting c.vsk"), st.end());
    EXPECT_EQ(st.back(), "Failed to get missing.vsk");
    EXPECT_EQ(r.Worker().Status(), "Failed to get missing.vsk");
}

// A patch that fails to apply ends the run with its own name in the text
// (never the download's temporary name); the patches behind it are never
// applied and no download is left behind.
TEST(ModulePatch, FirstApplicationFailingNamesThePatchAndLeavesNoDownloads) {
    PatchRun r("1 a.vsk\n2 b.vsk\n3 c.vsk\n");
    WriteFile(r.File("a.vsk"), "GRAT but not really an archive");
    MakeVeskPatch(r.File("b.vsk"), 0x30, {{"b.txt", "b"}}, {}, true);
    MakeVeskPatch(r.File("c.vsk"), 0x30, {{"c.txt", "c"}}, {}, true);
    r.Signals();
    EXPECT_EQ(r.Go(), mrrError);
    EXPECT_EQ(r.PatchID(), "");
    EXPECT_FALSE(Exists(r.game / "b.txt"));
    EXPECT_FALSE(Exists(r.game / "c.txt"));
    for (const auto& name : ListDirectory(r.game.path()))
        EXPECT_FALSE(IsPatchLeftoverName(name)) << name;
    const auto st = Statuses(r.Signals());
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back(), "a.vsk is an invalid file");
    EXPECT_EQ(r.Worker().Failure(), "a.vsk is an invalid file");
    for (const auto& text : st)
        EXPECT_EQ(text.find(".tmp"), std::string::npos) << text;
}

TEST(ModulePatch, DamagedEntryStopsTheRunAsCorrupted) {
    // An RGZ archive whose body is damaged after a valid header: reading it
    // raises inside the storage, which must end the run in an orderly way.
    PatchRun r("1 a.rgz\n2 b.vsk\n");
    MakeRGZ(r.File("good.rgz"), {{"a.txt", std::string(100000, 'a')}});
    std::string bytes = ReadFile(r.File("good.rgz"));
    for (size_t i = 20; i < bytes.size() - 8; i += 7)
        bytes[i] = char(bytes[i] ^ 0x5A);
    WriteFile(r.File("a.rgz"), bytes);
    MakeVeskPatch(r.File("b.vsk"), 0x30, {{"b.txt", "b"}}, {}, true);
    r.Signals();
    EXPECT_EQ(r.Go(), mrrError);
    EXPECT_FALSE(Exists(r.game / "b.txt"));
    const auto st = Statuses(r.Signals());
    ASSERT_FALSE(st.empty());
    EXPECT_NE(st.back().find(" is corrupted"), std::string::npos) << st.back();
    EXPECT_NE(st.back().find("a.rgz"), std::string::npos) << st.back();
    EXPECT_EQ(st.back().find(".tmp"), std::string::npos) << st.back();
}

TEST(ModulePatch, NoClientForTheFileAddress) {
    PatchRun r("1 a.vsk\n");
    TMemoryStream remote(std::string("[Main]\nfile_url=gopher://example.invalid/\n"));
    r.engine->Ctx.RemoteConfig = std::make_unique<TRemoteOptions>(remote);
    r.engine->Ctx.RemoteConfig->Load();
    r.Signals();
    EXPECT_EQ(r.Go(), mrrError);
    const auto st = Statuses(r.Signals());
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back(), "Failed to get a.vsk");
}

TEST(ModulePatch, ProgressIsThrottledButTheEndIsAlwaysSignalled) {
    PatchRun r("1 big.vsk\n");
    // Data that does not compress, so the transfer takes many reads.
    std::string data(6 << 20, '\0');
    uint32_t seed = 12345;
    for (char& c : data) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 24);
    }
    MakeVeskPatch(r.File("big.vsk"), 0x30, {{"big.bin", data}}, {}, true);
    const int64_t size = FileSizeOf(r.File("big.vsk"));
    r.Signals();
    ASSERT_EQ(r.Go(), mrrSuccess);
    const auto s = r.Signals();
    std::vector<int64_t> parts;
    size_t maxes = 0, reports = 0;
    for (const auto& x : s) {
        if (x.Name == "status" && x.Text.rfind("Getting big.vsk [", 0) == 0) ++reports;
        if (x.Name != "progress") continue;
        if (x.Type == uePart) parts.push_back(std::stoll(x.Text));
        if (x.Type == ueMax) {
            ++maxes;
            EXPECT_EQ(x.Text, std::to_string(size));
        }
    }
    EXPECT_EQ(maxes, 1u);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts.front(), 0);
    // The client's running count may include the protocol's own bytes.
    EXPECT_GE(parts.back(), size);
    // Every report sets the status; only some make a progress signal.
    ASSERT_GT(reports, 20u);
    EXPECT_LT(parts.size(), reports);
    EXPECT_EQ(ReadFile(r.game / "big.bin"), data);
}

} // namespace

namespace {

// An error that leaves Run early, while the apply thread is running, must not
// destroy the module's members under that thread: the module stops it first.
TEST(ModulePatch, AnErrorLeavingRunStopsTheApplyThreadFirst) {
    PatchRun r("");
    auto list = std::make_unique<TPatchList>(
        []() -> uint32_t { throw std::runtime_error("the stored number is gone"); });
    ASSERT_TRUE(list->LoadFromText("1 a.vsk\n"));
    r.Worker().SetPatchList(std::move(list));
    EXPECT_THROW(r.Go(), std::runtime_error);
}

} // namespace

namespace {

// The bar of each file starts afresh and only climbs, also when a later file
// is smaller than the one before.
// One download at a time: each file's bar starts at 0, only climbs and ends
// full. Several at once: the bar follows the first patch not yet fetched, so
// a patch fetched meanwhile gets no bar of its own, and every bar shown
// still only climbs and ends full.
TEST(ModulePatch, TheBarOfEachFileStartsAtZeroAndOnlyClimbs) {
    for (const int connections : {1, 3}) {
        SCOPED_TRACE(connections);
        PatchRun r("1 big.vsk\n2 small.vsk\n", 0,
                   "Connections=" + std::to_string(connections) + "\n");
        std::string big(900000, '\0');
        uint32_t x = 3;
        for (auto& c : big) {
            x = x * 1664525u + 1013904223u;
            c = char(x >> 24);
        }
        MakeVeskPatch(r.File("big.vsk"), 0x10, {{"big.bin", big}}, {}, true);
        MakeVeskPatch(r.File("small.vsk"), 0x10, {{"s.txt", "small"}}, {}, true);
        r.Signals();
        ASSERT_EQ(r.Go(), mrrSuccess);
        // The parts signalled for each file, in order: a ueMax opens a file.
        std::vector<int64_t> maxes;
        std::vector<std::vector<int64_t>> parts;
        for (const auto& s : r.Signals()) {
            if (s.Name != "progress" || !s.HasValue) continue;
            const int64_t v = std::stoll(s.Text);
            if (s.Type == ueMax) {
                maxes.push_back(v);
                parts.emplace_back();
            } else if (s.Type == uePart && v != 0 && !parts.empty()) {
                // (A 0 resets the bar just before the next file's maximum.)
                parts.back().push_back(v);
            }
        }
        if (connections == 1)
            ASSERT_EQ(maxes.size(), 2u);
        else
            ASSERT_GE(maxes.size(), 1u);
        // The big file's bar comes first in either case.
        EXPECT_GT(maxes[0], 900000);
        for (size_t f = 0; f < maxes.size(); ++f) {
            SCOPED_TRACE(f);
            ASSERT_FALSE(parts[f].empty());
            for (size_t i = 1; i < parts[f].size(); ++i)
                EXPECT_GT(parts[f][i], parts[f][i - 1]);
            // Each file's bar ends full (the count includes the answer's head).
            EXPECT_GE(parts[f].back(), maxes[f]);
            EXPECT_LT(parts[f].back(), maxes[f] + 1024);
        }
    }
}

} // namespace
