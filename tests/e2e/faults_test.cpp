// What a player meets when things go wrong: two patchers on one game folder,
// a disk that fills up, a status file that cannot be written, kills while
// game files are replaced, names beyond ASCII, and a failed run that must
// say why.
#include "GameFixture.h"
#include "RunControl.h"
#include "Servers.h"
#include "TestSupport.h"

#include "patch/Database.h"
#include "patch/ModulePatch.h"
#include "patch/ModuleUpdatePatcher.h"
#include "platform/FolderLock.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

using namespace vesktest;

namespace {

// A patch server (HTTP), a game folder (anywhere, a small disk too) and the
// configuration container.
struct Site {
    TempDir server, home;
    std::string game;
    std::string log = home / "server.log";
    HttpServer http{server.path(), log};
    RemoteIni remote;
    std::string conf = home / "game.conf";

    explicit Site(const std::string& Game, const std::string& FilesRoute = "files/") : game(Game) {
        remote.FileURL = http.url(FilesRoute);
        ConfigIni ini;
        ini.RootURL = http.url("");
        MakeContainer(conf, ini.Text());
    }
    std::string File(const std::string& Name) const { return server / ("files/" + Name); }
    void Publish(const std::string& List) {
        WriteFile(server / "remote.ini", remote.Text());
        WriteFile(server / "patchlist.txt", List);
    }
    std::vector<std::string> RunArgs() const {
        return {"run", "--game-dir", game, "--container", conf};
    }
    RunResult Run() const { return RunTool(RunArgs()); }
    std::string PatchID() const {
        return vesk::TDatabase(game + "/status.dat").GetSysVariable("patch_id").ToText();
    }
    int Requests(const std::string& Name) const {
        if (!Exists(log)) return 0;
        const std::string text = ReadFile(log);
        int n = 0;
        for (size_t p = text.find(Name); p != std::string::npos; p = text.find(Name, p + 1))
            ++n;
        return n;
    }
};

// Files of the game folder that are no game files: temporary names of a
// replacement, downloads, the status file.
std::vector<std::string> Strays(const std::string& Game) {
    std::vector<std::string> out;
    for (const auto& name : ListTree(Game)) {
        const std::string base = name.substr(name.rfind('/') + 1);
        if (base.find(".vesk-new") != std::string::npos || vesk::IsPatchLeftoverName(base))
            out.push_back(name);
    }
    return out;
}

// Two patchers on one folder: the second one (a double click, or the tool
// beside an open window) used to sweep the first one's queued downloads as
// leftovers; the first then met a missing file and recorded a number whose
// patch it never applied.
TEST(Faults, TwoRunsAtOnceOnOneGameFolder) {
    TempDir game, reference;
    Site site(game.path(), "__slow/files/");
    for (int i = 1; i <= 3; ++i)
        MakeVeskPatch(site.File("p" + std::to_string(i) + ".vsk"), 0x30,
                      {{"data\\f" + std::to_string(i) + ".bin", Noise(40000, uint32_t(i))}}, {},
                      true);
    MakeVeskPatch(site.File("p4.vsk"), 0x30, {{"data\\f1.bin", "replaced"}}, {"data\\f2.bin"},
                  true);
    site.Publish("1 p1.vsk\n2 p2.vsk\n3 p3.vsk\n4 p4.vsk\n");

    std::vector<std::string> args = site.RunArgs();
    args.insert(args.begin(), ToolPath());
    const pid_t first = Spawn(args, site.home / "first.log");
    // The first run is downloading: a queued or growing download is there
    // (kept in ".vesk-downloads" while it comes).
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& name : vesk::ListDirectory(game.path()))
                if (vesk::IsPatchTempName(name)) return true;
            for (const auto& name : vesk::ListDirectory(game / ".vesk-downloads"))
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) return true;
            return false;
        },
        30));
    EXPECT_TRUE(vesk::TFolderLock::IsHeld(game.path()));
    const RunResult second = site.Run();
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_EQ(LastLine(second.err), "failed: Another patcher is updating this game.") << second.err;
    ASSERT_EQ(WaitExit(first), 0) << ReadFile(site.home / "first.log");
    EXPECT_EQ(site.PatchID(), "4");

    // A third run finds nothing to do, and the folder is what one run makes.
    const int before = site.Requests("GET /__slow/files/");
    const RunResult third = site.Run();
    EXPECT_EQ(third.exitCode, 0) << third.err;
    EXPECT_EQ(site.Requests("GET /__slow/files/"), before);
    Site once(reference.path(), "__slow/files/");
    for (int i = 1; i <= 4; ++i)
        WriteFile(once.File("p" + std::to_string(i) + ".vsk"),
                  ReadFile(site.File("p" + std::to_string(i) + ".vsk")));
    once.Publish("1 p1.vsk\n2 p2.vsk\n3 p3.vsk\n4 p4.vsk\n");
    ASSERT_EQ(once.Run().exitCode, 0);
    FileMap got = ReadTree(game.path()), want = ReadTree(reference.path());
    got.erase("status.dat");
    want.erase("status.dat");
    EXPECT_EQ(got, want);
    EXPECT_TRUE(Strays(game.path()).empty());
}

enum class Kind { Folder, RGZ, GRF };

class FullDisk : public ::testing::TestWithParam<Kind> {};

// The game folder lies on a file system that fills up while the second of
// two patches is applied. The run must fail with the real cause, leave no
// game file cut short under its real name, keep the number of the last patch
// wholly applied, and complete once there is space again.
TEST_P(FullDisk, TheRunFailsWithTheCauseAndRecoversWithSpace) {
    SmallDisk disk(6 << 20);
    if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
    Site site(disk.path());
    WriteFile(disk / "System/x.lua", "old lua");
    MakeGRF(disk / "data.grf", {{"data\\kept.txt", "kept"}});
    MakeVeskPatch(site.File("p1.vsk"), 0x30, {{"readme.txt", "r1"}}, {}, true);
    const size_t free = disk.Free();
    std::string big, cause;
    switch (GetParam()) {
    case Kind::Folder:
        // Compresses to almost nothing, fills far more than the disk.
        big = std::string(free * 3 / 2, 'L');
        MakeVeskPatch(site.File("p2.vsk"), 0x30, {{"System\\x.lua", big}, {"after.txt", "a"}}, {},
                      true);
        cause = "Cannot write System/x.lua: No space left on device";
        break;
    case Kind::RGZ:
        // The archive is inflated beside the download first (that fits),
        // then the file written (that does not).
        big = std::string(free * 6 / 10, 'R');
        MakeRGZ(site.File("p2.vsk"), {{"System\\x.lua", big}, {"after.txt", "a"}});
        cause = "Cannot write System/x.lua: No space left on device";
        break;
    case Kind::GRF:
        // Stored as it comes: the download fits, the archive's copy does not.
        big = Noise(free * 6 / 10, 7);
        MakeGRF(site.File("p2.vsk"), {{"data\\big.bin", big}});
        cause = "No space left on device";
        break;
    }
    site.Publish("1 p1.vsk\n2 p2.vsk\n");

    RunResult r = site.Run();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(LastLine(r.err).find(cause), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("is corrupted"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Patching complete"), std::string::npos) << r.err;
    EXPECT_EQ(site.PatchID(), "1");
    EXPECT_EQ(ReadFile(disk / "readme.txt"), "r1");
    EXPECT_EQ(ReadFile(disk / "System/x.lua"), "old lua");
    EXPECT_EQ(ReadGRF(disk / "data.grf"), (FileMap{{"data\\kept.txt", "kept"}}));
    for (const auto& name : ListTree(disk.path()))
        EXPECT_EQ(name.find(".vesk-new"), std::string::npos) << name;

    // Space again: the next run completes, every file right.
    ASSERT_TRUE(disk.Resize(64 << 20));
    r = site.Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(site.PatchID(), "2");
    if (GetParam() == Kind::GRF) {
        EXPECT_EQ(ReadGRF(disk / "data.grf"),
                  (FileMap{{"data\\kept.txt", "kept"}, {"data\\big.bin", big}}));
    } else {
        EXPECT_EQ(ReadFile(disk / "System/x.lua"), big);
        EXPECT_EQ(ReadFile(disk / "after.txt"), "a");
    }
    EXPECT_TRUE(Strays(disk.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Patches, FullDisk, ::testing::Values(Kind::Folder, Kind::RGZ, Kind::GRF),
                         [](const auto& I) {
                             return I.param == Kind::Folder ? "Folder"
                                    : I.param == Kind::RGZ  ? "RGZ"
                                                            : "GRF";
                         });

// The tool alone on a full disk says what the run says, and leaves no file
// of 0 bytes or cut short where the patcher used to leave several.
TEST(Faults, ApplyOnAFullDiskNamesTheCause) {
    SmallDisk disk(1 << 20);
    if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
    TempDir src;
    FileMap files;
    for (int i = 0; i < 8; ++i)
        files["System\\f" + std::to_string(i) + ".lua"] = std::string(200000, char('a' + i));
    for (const auto& [name, data] : files)
        WriteFile(disk / vesk::ToDiskPath(name), "old");
    MakeVeskPatch(src / "p.vsk", 0x30, files, {}, true);
    const RunResult r = RunTool({"apply", src / "p.vsk", "--game-dir", disk.path()});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.err.substr(0, 14), "Cannot write S") << r.err;
    EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << r.err;
    for (const auto& [name, data] : files) {
        const std::string got = ReadFile(disk / vesk::ToDiskPath(name));
        EXPECT_TRUE(got == "old" || got == data) << name << ": " << got.size() << " bytes";
    }
}

// The status file cannot be written: the run used to say "complete" and
// apply every patch again on the next start.
TEST(Faults, StatusFileThatCannotBeSavedFailsTheRun) {
    TempDir game;
    Site site(game.path());
    MakeVeskPatch(site.File("a.vsk"), 0x30, {{"a.txt", "a"}}, {}, true);
    site.Publish("1 a.vsk\n");
    WriteFile(game / "status.dat/blocker", "");
    const RunResult r = site.Run();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(LastLine(r.err).find("Cannot save the status file"), std::string::npos) << r.err;
    EXPECT_NE(LastLine(r.err).find("Is a directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Patching complete"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(game / "a.txt"), "a"); // what was applied stays applied
    EXPECT_TRUE(Strays(game.path()).empty());
}

// Files of the game folder are replaced whole: killed at any moment, the
// apply leaves each file with its old content or its new one, nothing else.
TEST(Faults, KilledApplyLeavesEveryFileOldOrNew) {
    TempDir game, src;
    FileMap oldFiles, newFiles;
    for (int i = 0; i < 16; ++i) {
        const std::string name = "data\\f" + std::to_string(i) + ".bin";
        oldFiles[name] = Noise(160000, uint32_t(i));
        newFiles[name] = Noise(160000, uint32_t(1000 + i));
    }
    for (const auto& [name, data] : oldFiles)
        WriteFile(game / vesk::ToDiskPath(name), data);
    MakeVeskPatch(src / "p.vsk", 0x30, newFiles, {}, true);
    const std::vector<std::string> args{ToolPath(), "apply", src / "p.vsk", "--game-dir",
                                        game.path()};

    TempDir timing;
    for (const auto& [name, data] : oldFiles)
        WriteFile(timing / vesk::ToDiskPath(name), data);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(WaitExit(Spawn({ToolPath(), "apply", src / "p.vsk", "--game-dir", timing.path()})),
              0);
    const long duration = long(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());

    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    std::uniform_int_distribution<long> delay(0, std::max(duration, 2000L));
    for (int round = 0; round < 30; ++round) {
        const pid_t pid = Spawn(args);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(gen)));
        KillAndReap(pid);
        for (const auto& [name, data] : oldFiles) {
            const std::string got = ReadFile(game / vesk::ToDiskPath(name));
            ASSERT_TRUE(got == data || got == newFiles.at(name))
                << "round " << round << ": " << name << " holds " << got.size() << " bytes";
        }
    }
    ASSERT_EQ(WaitExit(Spawn(args)), 0);
    for (const auto& [name, data] : newFiles)
        EXPECT_EQ(ReadFile(game / vesk::ToDiskPath(name)), data) << name;
    EXPECT_TRUE(Strays(game.path()).empty());
}

// Names above 127 in every place a file is written by a configured name: a
// client, the game client, the status file, the default GRF archive. They
// enter as UTF-8 once (the configuration files are in the 8-bit code page)
// and must not be converted again on the way to the disk.
TEST(Faults, ConfiguredNamesBeyondAsciiAreWrittenAsGiven) {
    TempDir game, stage;
    Site site(game.path());
    const std::string cafe = "caf\xC3\xA9.sh", demo = "d\xC3\xA9mo.sh";
    WriteFile(stage / "c", "cafe client");
    WriteFile(stage / "d", "demo client");
    MakeRGZ(site.File("cafe.rgz"), {{"x", "cafe client"}});
    MakeRGZ(site.File("demo.rgz"), {{"x", "demo client"}});
    MakeGRF(site.File("p1.gpf"), {{"data\\a.txt", "A"}});
    site.remote.ClientSum = FileSum(stage / "d");
    site.remote.ClientPath = "demo.rgz";
    site.remote.Stars = {{"caf\xE9.sh", FileSum(stage / "c"), "cafe.rgz"}};
    site.Publish("1 p1.gpf\n");
    ConfigIni ini;
    ini.RootURL = site.http.url("");
    ini.StatusFile = "\xE9tat.dat";
    ini.DefaultGRF = "donn\xE9"
                     "es.grf";
    ini.ClientEXE = "d\xE9mo.sh";
    MakeContainer(site.conf, ini.Text());

    RunResult r = site.Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    FileMap tree = ReadTree(game.path());
    EXPECT_EQ(tree.at(cafe), "cafe client");
    EXPECT_EQ(tree.at(demo), "demo client");
    EXPECT_EQ(ReadGRF(game / "donn\xC3\xA9"
                             "es.grf"),
              (FileMap{{"data\\a.txt", "A"}}));
    EXPECT_EQ(vesk::TDatabase(game / "\xC3\xA9tat.dat").GetSysVariable("patch_id").ToText(), "1");
    EXPECT_EQ(tree.size(), 4u) << "names written twice converted?";

    // Checksums of the right names match now: nothing is fetched again.
    WriteFile(site.log, "");
    r = site.Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(site.Requests("GET /files/"), 0) << ReadFile(site.log);
}

// The tool has no patcher of its own to replace: without --patcher the
// self-update is skipped with a line saying so (it used to compare the
// tool's own checksum and fetch the patcher on every run).
TEST(Faults, ToolWithoutPatcherSkipsTheSelfUpdate) {
    TempDir game;
    Site site(game.path());
    MakeRGZ(site.File("patcher.rgz"), {{"vesk.exe", "a newer patcher"}});
    MakeVeskPatch(site.File("a.vsk"), 0x30, {{"a.txt", "a"}}, {}, true);
    site.remote.PatcherSum = "0BADC0DE";
    site.remote.PatcherPath = "patcher.rgz";
    site.Publish("1 a.vsk\n");
    const RunResult r = site.Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("self-update skipped"), std::string::npos) << r.err;
    EXPECT_EQ(site.Requests("patcher.rgz"), 0);
    EXPECT_EQ(ReadFile(game / "a.txt"), "a");
    EXPECT_FALSE(Exists(game / "tmp.exe"));
}

// With --patcher the tool updates that file as the patcher itself would:
// "tmp.exe" beside it, then the hand-over.
TEST(Faults, ToolWithPatcherUpdatesThatFile) {
    TempDir game, stage;
    Site site(game.path());
    const std::string patcher = game / "p\xC3\xA4tcher";
    ConfigIni ini;
    ini.RootURL = site.http.url("");
    MakeContainer(stage / "old.conf", ini.Text());
    ini.ClientParameter = "-new";
    MakeContainer(stage / "new.conf", ini.Text());
    ASSERT_EQ(RunTool({"embed", PatcherPath(), stage / "old.conf", "-o", patcher}).exitCode, 0);
    ASSERT_EQ(RunTool({"embed", PatcherPath(), stage / "new.conf", "-o", stage / "new"}).exitCode,
              0);
    const std::string newBytes = ReadFile(stage / "new");
    MakeRGZ(site.File("patcher.rgz"), {{"vesk.exe", newBytes}});
    site.remote.PatcherSum = FileSum(stage / "new");
    site.remote.PatcherPath = "patcher.rgz";
    site.Publish("");
    std::vector<std::string> args = site.RunArgs();
    args.insert(args.end(), {"--patcher", patcher});
    const RunResult r = RunTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("handed over to the new patcher"), std::string::npos) << r.err;
    EXPECT_TRUE(
        WaitUntil([&] { return !Exists(game / "tmp.exe") && ReadFile(patcher) == newBytes; }, 60));
}

// What a power cut can keep of updates whose new programs already had their
// names (the deletions after the rename never reached the disk): "tmp.exe"
// and the patcher's download beside the patcher, the client's download and
// its extracted copy. The next run finds both programs up to date and must
// remove them, or nothing ever would.
TEST(Faults, WhatACutKeptOfFinishedUpdatesIsRemovedByTheNextRun) {
    TempDir game, stage;
    Site site(game.path());
    const std::string patcher = game / "patcher";
    WriteFile(patcher, "the new patcher");
    WriteFile(game / "game.sh", "the new client");
    site.remote.PatcherSum = FileSum(patcher);
    site.remote.PatcherPath = "patcher.rgz";
    site.remote.ClientSum = FileSum(game / "game.sh");
    site.remote.ClientPath = "client.rgz";
    site.Publish("");
    const std::vector<std::string> left = {"tmp.exe", vesk::UpdateTempName("patcher.rgz"),
                                           "game.sh.vesk-part", vesk::UpdateTempName("game.sh")};
    for (const std::string& n : left)
        WriteFile(game / n, "kept by a cut");
    std::vector<std::string> args = site.RunArgs();
    args.insert(args.end(), {"--patcher", patcher});
    const RunResult r = RunTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(site.Requests("GET /files/"), 0) << ReadFile(site.log);
    for (const std::string& n : left)
        EXPECT_FALSE(Exists(game / n)) << n;
    EXPECT_EQ(ReadFile(patcher), "the new patcher");
    EXPECT_EQ(ReadFile(game / "game.sh"), "the new client");
}

// Without language texts every status line is empty; a failed run still
// ends with one line that says what failed.
TEST(Faults, AFailedRunSaysWhyWithoutLanguageTexts) {
    struct Case {
        const char* what;
        std::string list;   // published patch list; "-" for none
        bool rootReachable; // RootURL points at the server
        std::string want;   // in the last line of standard error
    } cases[] = {
        {"remote configuration", "1 a.vsk\n", false, "remote configuration not fetched from "},
        {"patch list", "-", true, "patch list not fetched from "},
        {"download", "1 missing.vsk\n", true, "missing.vsk could not be downloaded from "},
        {"application", "1 bad.vsk\n", true, "is an invalid file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir game;
        Site site(game.path());
        WriteFile(site.File("bad.vsk"), "no archive");
        site.Publish(c.list == "-" ? "" : c.list);
        if (c.list == "-") ::unlink((site.server / "patchlist.txt").c_str());
        ConfigIni ini;
        ini.RootURL = c.rootReachable ? site.http.url("") : "http://127.0.0.1:1/";
        MakeContainer(site.conf, ini.Text(), /*Language=*/false);
        const RunResult r = site.Run();
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const std::string last = LastLine(r.err);
        EXPECT_EQ(last.substr(0, 8), "failed: ") << r.err;
        EXPECT_NE(last.find(c.want), std::string::npos) << r.err;
    }
}

} // namespace
