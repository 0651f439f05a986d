// The patcher program as separate processes: start-up, the self-update
// hand-off through "tmp.exe" with its copy and cleanup modes.
#include "GameFixture.h"
#include "RunControl.h"
#include "Servers.h"
#include "TestSupport.h"

#include "patch/Database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vesktest;

namespace {

// Runs Program in Dir with Args; standard error is captured.
RunResult RunIn(const std::string& Dir, const std::string& Program,
                const std::vector<std::string>& Args = {}) {
    // Without a display the patcher runs in the terminal, whatever the
    // session running the tests has.
    // (Unset by the shell: env would take a path with "=" for a variable.)
    std::string cmd = "cd '" + Dir + "' && unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM && " +
                      "exec '" + Program + "'";
    for (const auto& a : Args)
        cmd += " '" + a + "'";
    return Run({"/bin/sh", "-c", cmd});
}

// A patch site on the file system (file:// addresses) with one patch.
struct Site {
    TempDir server, game, stage;
    RemoteIni remote;
    ConfigIni ini;
    Site() {
        MakeVeskPatch(server / "files/a.vsk", 0x30, {{"a.txt", "patched"}}, {}, true);
        remote.FileURL = "file://" + server.path() + "/files/";
        ini.RootURL = "file://" + server.path() + "/";
        WriteFile(server / "patchlist.txt", "1 a.vsk\n");
        Publish();
    }
    void Publish() { WriteFile(server / "remote.ini", remote.Text()); }
    // The patcher with a container appended, written to Out.
    void Embed(const std::string& ConfigText, const std::string& Out) {
        MakeContainer(stage / "c.conf", ConfigText);
        const RunResult r = RunTool({"embed", PatcherPath(), stage / "c.conf", "-o", Out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
};

TEST(StartUp, ConfigurationSources) {
    Site s;
    const std::string prog = s.game / "patcher";
    WriteFile(prog, ReadFile(PatcherPath()));
    ::chmod(prog.c_str(), 0755);

    // Nothing at all: the message, exit code 0, nothing written.
    RunResult r = RunIn(s.game.path(), prog);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("Vesk Patcher cannot launch without configuration data."),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(s.game / "status.dat"));

    // "config.ini" in Tools is found only with "@vesk_dbg" as first argument.
    WriteFile(s.game / "Tools/config.ini", s.ini.Text());
    r = RunIn(s.game.path(), prog, {"x", "@vesk_dbg"});
    EXPECT_NE(r.err.find("cannot launch"), std::string::npos) << r.err;
    // Every start runs "main.js": without it the patcher says so and stops.
    r = RunIn(s.game.path(), prog, {"@vesk_dbg"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("Script error in main.js: Vesk Patcher: Could not load file \"main.js\""),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(s.game / "status.dat"));
    WriteFile(s.game / "Tools/Scripts/main.js", "var started = true;\n");
    r = RunIn(s.game.path(), prog, {"@vesk_dbg"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err.find("cannot launch"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(s.game / "a.txt"), "patched");
    RemoveTree(s.game / "Tools");
    ::unlink((s.game / "a.txt").c_str());
    ::unlink((s.game / "status.dat").c_str());

    // The ".conf" beside a program without extension; a parse error names
    // its line.
    MakeContainer(s.game / "patcher.conf", "[Config:Main]\nRootURL==1\n");
    r = RunIn(s.game.path(), prog);
    EXPECT_NE(r.err.find("Config parsing error around line 2"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(s.game / "status.dat"));
    MakeContainer(s.game / "patcher.conf", s.ini.Text());
    r = RunIn(s.game.path(), prog, {"@idunno"}); // no name: normal mode
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(ReadFile(s.game / "a.txt"), "patched");
    EXPECT_NE(r.err.find("Patching complete"), std::string::npos) << r.err;
}

TEST(StartUp, EmbeddedContainerWinsOverTheConfFile) {
    Site s;
    s.Embed(s.ini.Text(), s.game / "patcher");
    // A broken ".conf" beside it is not read.
    MakeContainer(s.game / "patcher.conf", "[Config:Main]\nRootURL==1\n");
    const RunResult r = RunIn(s.game.path(), s.game / "patcher");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err.find("parsing error"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(s.game / "a.txt"), "patched");
}

TEST(StartUp, CleanupModeDeletesTmpExeOnlyWithTheExactSwitch) {
    Site s;
    s.Embed(s.ini.Text(), s.game / "patcher");
    WriteFile(s.game / "tmp.exe", "leftover");
    RunResult r = RunIn(s.game.path(), s.game / "patcher", {"@UCU"}); // not a switch
    EXPECT_TRUE(Exists(s.game / "tmp.exe"));
    EXPECT_TRUE(Exists(s.game / "a.txt")); // ran in normal mode
    r = RunIn(s.game.path(), s.game / "patcher", {"@ucu"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(Exists(s.game / "tmp.exe"));
    // Nothing to delete: ends as well.
    r = RunIn(s.game.path(), s.game / "patcher", {"@ucu"});
    EXPECT_EQ(r.exitCode, 0);
}

// The whole hand-off in a folder whose name a command line would trip over:
// the new patcher replaces the old one, cleans up and carries on with the
// player's run by itself, once.
TEST(SelfUpdate, HandOffEndsWithTheNewPatcherInPlaceCarryingOnWithTheRun) {
    Site s;
    const std::string game = s.game / "my \"game\" a=b";
    const std::string patcher = game + "/patcher";
    ASSERT_EQ(::mkdir(game.c_str(), 0755), 0);
    s.Embed(s.ini.Text(), patcher);
    // The new version: the same program carrying another container, so its
    // checksum differs.
    ConfigIni newer = s.ini;
    newer.ClientParameter = "-new";
    s.Embed(newer.Text(), s.stage / "new");
    const std::string newBytes = ReadFile(s.stage / "new");
    ASSERT_NE(FileSum(patcher), FileSum(s.stage / "new"));
    MakeRGZ(s.server / "files/patcher.rgz", {{"vesk.exe", newBytes}});
    s.remote.PatcherSum = FileSum(s.stage / "new");
    s.remote.PatcherPath = "patcher.rgz";
    s.Publish();

    // The programs started by the hand-off write to the same standard
    // error: the run returns once the last of them has ended.
    const RunResult r = RunIn(game, patcher);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const size_t updating = r.err.find("Updating patcher");
    const size_t restarting = r.err.find("Patcher updated, restarting...");
    ASSERT_NE(updating, std::string::npos) << r.err;
    ASSERT_NE(restarting, std::string::npos) << r.err;
    EXPECT_LT(updating, restarting);
    // Once: the new patcher finds its own checksum announced and patches.
    EXPECT_EQ(r.err.find("Updating patcher", updating + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Patching complete", restarting), std::string::npos) << r.err;
    ASSERT_TRUE(WaitUntil([&] { return Exists(game + "/a.txt"); }, 60)) << r.err;
    EXPECT_EQ(ReadFile(game + "/a.txt"), "patched");
    EXPECT_FALSE(Exists(game + "/tmp.exe"));
    EXPECT_TRUE(ReadFile(patcher) == newBytes) << "the patcher was not replaced";
    EXPECT_EQ(::access(patcher.c_str(), X_OK), 0);
    // No temporary file of the hand-off is left in the folder.
    for (const auto& name : ListTree(game))
        EXPECT_TRUE(name.find("tmp") == std::string::npos &&
                    name.find("vesk-new") == std::string::npos)
            << name;
}

// A new patcher that cannot be started is a failed update: the run says so
// and leaves no "tmp.exe", and the old patcher stays.
TEST(SelfUpdate, ANewPatcherThatCannotBeStartedIsAFailedUpdate) {
    Site s;
    const std::string patcher = s.game / "patcher";
    s.Embed(s.ini.Text(), patcher);
    const std::string oldBytes = ReadFile(patcher);
    // Bytes with the announced checksum that no system can run.
    const std::string junk = std::string("\x01\x02\x03 no program at all", 21);
    WriteFile(s.stage / "junk", junk);
    MakeRGZ(s.server / "files/patcher.rgz", {{"vesk.exe", junk}});
    s.remote.PatcherSum = FileSum(s.stage / "junk");
    s.remote.PatcherPath = "patcher.rgz";
    s.Publish();
    const RunResult r = RunIn(s.game.path(), patcher);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("Update failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("restarting"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(s.game / "tmp.exe"));
    EXPECT_FALSE(Exists(s.game / "a.txt"));
    EXPECT_TRUE(ReadFile(patcher) == oldBytes) << "the old patcher was changed";
}

TEST(SelfUpdate, ArchiveWithAnotherChecksumFailsAndLeavesNoTmpExe) {
    Site s;
    const std::string patcher = s.game / "patcher";
    s.Embed(s.ini.Text(), patcher);
    MakeRGZ(s.server / "files/patcher.rgz", {{"vesk.exe", "not the announced program"}});
    s.remote.PatcherSum = "0BADC0DE";
    s.remote.PatcherPath = "patcher.rgz";
    s.Publish();
    const RunResult r = RunIn(s.game.path(), patcher);
    EXPECT_NE(r.err.find("Update failed"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(s.game / "tmp.exe"));
    EXPECT_FALSE(Exists(s.game / "a.txt"));
    EXPECT_TRUE(ReadTree(s.game.path()).count("patcher"));
}

TEST(CopyMode, RetriesWhileTheTargetCannotBeReplaced) {
    Site s;
    s.Embed(s.ini.Text(), s.game / "tmp.exe");
    const std::string newBytes = ReadFile(s.game / "tmp.exe");
    // A folder in the target's place cannot be deleted or written over.
    ::mkdir((s.game / "patcher").c_str(), 0755);
    WriteFile(s.game / "patcher/blocker", "x");
    const pid_t pid =
        Spawn({"/bin/sh", "-c",
               "cd '" + s.game.path() +
                   "' && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./tmp.exe "
                   "@idunno patcher"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(Exists(s.game / "tmp.exe"));
    RemoveTree(s.game / "patcher");
    EXPECT_EQ(WaitExit(pid), 0);
    ASSERT_TRUE(WaitUntil([&] { return !Exists(s.game / "tmp.exe"); }, 30));
    EXPECT_TRUE(ReadFile(s.game / "patcher") == newBytes) << "the patcher was not replaced";
    // Not asked to, the new patcher does not start a run of its own.
    EXPECT_FALSE(Exists(s.game / "a.txt"));
}

// Copy mode on a disk too full for the new program: the old program stays
// whole and is started to clean up (not to carry on, which would only hand
// over again); with room again the copy goes through.
TEST(CopyMode, AFullDiskLeavesTheOldProgramWhole) {
    Site s;
    s.Embed(s.ini.Text(), s.stage / "tmp.exe");
    const std::string newBytes = ReadFile(s.stage / "tmp.exe");
    // The old program: a script that notes how it was started.
    TempDir notes;
    const std::string oldBytes = "#!/bin/sh\necho \"$@\" >> '" + notes / "started" + "'\n";
    SmallDisk disk(newBytes.size() + (1u << 20));
    if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
    WriteFile(disk / "tmp.exe", newBytes);
    ::chmod((disk / "tmp.exe").c_str(), 0755);
    WriteFile(disk / "patcher", oldBytes);
    ::chmod((disk / "patcher").c_str(), 0755);
    ASSERT_LT(disk.Free(), newBytes.size());
    const auto copyMode = [&] {
        return vesktest::Run(
            {"/bin/sh", "-c",
             "cd '" + disk.path() +
                 "' && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./tmp.exe "
                 "@idunno patcher restart"});
    };
    RunResult r = copyMode();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(disk / "patcher") == oldBytes) << "the old program was changed";
    EXPECT_EQ(::access((disk / "patcher").c_str(), X_OK), 0);
    ASSERT_TRUE(WaitUntil([&] { return Exists(notes / "started"); }, 30));
    EXPECT_EQ(ReadFile(notes / "started"), "@ucu\n");
    EXPECT_EQ(ListTree(disk.path()), (std::vector<std::string>{"patcher", "tmp.exe"}));

    // Room again: the new program takes the old one's place, executable,
    // and is started to clean up and carry on.
    ASSERT_TRUE(disk.Resize(3 * newBytes.size() + (8u << 20)));
    r = copyMode();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(disk / "patcher") == newBytes) << "the program was not replaced";
    EXPECT_EQ(::access((disk / "patcher").c_str(), X_OK), 0);
    ASSERT_TRUE(WaitUntil([&] { return !Exists(disk / "tmp.exe"); }, 30)) << r.err;
    ASSERT_TRUE(WaitUntil([&] { return Exists(disk / "a.txt"); }, 60)) << r.err;
    EXPECT_EQ(ReadFile(disk / "a.txt"), "patched");
}

} // namespace
