#include "SealedFolder.h"
#include "TestSupport.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "platform/ZlibUtil.h"
#include "storage/StorageFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vesk;

TEST(StorageFile, AddWritesFromTheStreamPositionAndMakesFolders) {
    vesktest::TempDir game;
    TStorageFile s;
    s.SetGameDir(game.path());
    TMemoryStream data(std::string("skip:content"));
    data.SetPosition(5);
    EXPECT_TRUE(s.Add(std::string("data\\sub\\a.txt"), data));
    EXPECT_EQ(vesktest::ReadFile(game / "data/sub/a.txt"), "content");
    // Replacing a longer file leaves nothing of it.
    TMemoryStream shorter(std::string("x"));
    EXPECT_TRUE(s.Add("data\\sub\\a.txt", shorter));
    EXPECT_EQ(vesktest::ReadFile(game / "data/sub/a.txt"), "x");
    // Names are in the 8-bit code page.
    TMemoryStream e(std::string("e"));
    EXPECT_TRUE(s.Add("caf\xE9.txt", e));
    EXPECT_EQ(vesktest::ReadFile(game / "caf\xC3\xA9.txt"), "e");
    EXPECT_TRUE(s.Refused().empty());
}

// A stored entry is written only when it inflates to exactly its recorded
// size; anything else is damaged and never replaces the file that is there.
TEST(StorageFile, AddRawWritesOnlyEntriesThatInflateToTheirSize) {
    vesktest::TempDir game;
    TStorageFile s;
    s.SetGameDir(game.path());
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + (i * 7 + (i >> 5)) % 23);
    const std::string z = DeflateBuffer(content);
    std::string flipped = z;
    flipped[flipped.size() / 2] ^= 0x55;
    struct Case {
        const char* what;
        std::string stored;
        uint32_t size;
        bool whole;
    } cases[] = {
        {"whole", z, uint32_t(content.size()), true},
        {"recorded shorter", z, 1000, false},
        {"recorded longer", z, 900000, false},
        {"stream cut in half", z.substr(0, z.size() / 2), uint32_t(content.size()), false},
        {"stream with a flipped byte", flipped, uint32_t(content.size()), false},
        {"not zlib", "garbage", 10, false},
        {"empty", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vesktest::WriteFile(game / "data/r.bin", "the old file");
        TMemoryStream d(c.stored);
        d.Seek(0, soEnd); // AddRaw reads from the start whatever the position
        EXPECT_EQ(s.AddRaw("data\\r.bin", d, c.size), c.whole);
        EXPECT_FALSE(s.WriteFailed());
        if (c.whole) {
            EXPECT_TRUE(vesktest::ReadFile(game / "data/r.bin") == content);
            EXPECT_EQ(s.DamagedEntry(), "");
        } else {
            EXPECT_EQ(vesktest::ReadFile(game / "data/r.bin"), "the old file");
            EXPECT_EQ(s.DamagedEntry(), "data\\r.bin");
            EXPECT_EQ(s.LastError(), seDataCorrupt);
            // Nothing else is left behind: no temporary file, no new name.
            EXPECT_EQ(vesktest::ListTree(game.path()), std::vector<std::string>{"data/r.bin"});
        }
        // A damaged entry under a new name leaves no file at all.
        TMemoryStream again(c.stored);
        EXPECT_EQ(s.AddNamed("fresh.bin", again, true, c.size), c.whole);
        EXPECT_EQ(vesktest::Exists(game / "fresh.bin"), c.whole);
        DeleteFile(game / "fresh.bin");
    }
}

namespace {
std::string ReadSymlink(const std::string& Path) {
    char buf[4096];
    const ssize_t n = ::readlink(Path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}
} // namespace

// Files the patcher cannot open for writing are replaced by a rename like
// every other file: one without write permission, one another process has
// locked, and a program that is running (which keeps running from the old
// file). The patch must not count as applied with any of them left old.
TEST(StorageFile, FilesInUseOrReadOnlyAreReplaced) {
    vesktest::TempDir game;
    vesktest::WriteFile(game / "locked.txt", "old");
    vesktest::WriteFile(game / "readonly.txt", "old");
    ASSERT_EQ(::chmod((game / "readonly.txt").c_str(), 0444), 0);
    vesktest::WriteFile(game / "bin/prog", vesktest::ReadFile("/bin/sleep"));
    ASSERT_EQ(::chmod((game / "bin/prog").c_str(), 0755), 0);
    TFileStream other(game / "locked.txt", fmOpenReadWrite);
    ASSERT_TRUE(other.TryLock(true));
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string prog = game / "bin/prog";
        ::execl(prog.c_str(), prog.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Wait until the program runs from the game folder: writing it in place
    // fails with ETXTBSY from then on.
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const std::string prog = std::filesystem::canonical(game / "bin/prog").string();
    for (int i = 0; i < 1000 && ReadSymlink(exe) != prog; ++i)
        ::usleep(5000);
    ASSERT_EQ(ReadSymlink(exe), prog);
    errno = 0;
    EXPECT_LT(::open((game / "bin/prog").c_str(), O_WRONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, ETXTBSY);

    TStorageFile s;
    s.SetGameDir(game.path());
    TMemoryStream a(std::string("new locked"));
    EXPECT_TRUE(s.Add("locked.txt", a));
    TMemoryStream b(DeflateBuffer("new readonly"));
    EXPECT_TRUE(s.AddRaw("readonly.txt", b, 12));
    TMemoryStream c(DeflateBuffer("#!/bin/sh\n"));
    EXPECT_TRUE(s.AddRaw("bin\\prog", c, 10));
    EXPECT_FALSE(s.WriteFailed());
    EXPECT_TRUE(s.Save());
    EXPECT_EQ(vesktest::ReadFile(game / "locked.txt"), "new locked");
    EXPECT_EQ(vesktest::ReadFile(game / "readonly.txt"), "new readonly");
    EXPECT_EQ(vesktest::ReadFile(game / "bin/prog"), "#!/bin/sh\n");
    // Replaced files keep their permissions: the program stays executable,
    // the read-only file read-only.
    struct stat st {};
    ASSERT_EQ(::stat((game / "bin/prog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((game / "readonly.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    // The running program was not disturbed.
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // No temporary file is left beside them.
    EXPECT_EQ(vesktest::ListTree(game.path()),
              (std::vector<std::string>{"bin/prog", "locked.txt", "readonly.txt"}));
}

// Where even a rename cannot replace a file (a folder nobody may write in),
// the write fails and says so; nothing is skipped in silence.
TEST(StorageFile, AFileThatCannotBeReplacedFailsTheWrite) {
    vesktest::TempDir game;
    vesktest::WriteFile(game / "sealed/a.txt", "old");
    vesktest::SealedFolder seal(game / "sealed");
    if (!seal.Sealed()) GTEST_SKIP() << seal.Why();
    TStorageFile s;
    s.SetGameDir(game.path());
    TMemoryStream d(DeflateBuffer("new"));
    EXPECT_FALSE(s.AddRaw("sealed\\a.txt", d, 3));
    EXPECT_TRUE(s.WriteFailed());
    EXPECT_EQ(s.WriteFailure().Name, "sealed/a.txt");
    EXPECT_EQ(s.WriteFailure().Code, seal.Error());
    EXPECT_EQ(s.LastError(), seWriteFailed);
    EXPECT_EQ(vesktest::ReadFile(game / "sealed/a.txt"), "old");
}

TEST(StorageFile, DeleteSaysWhetherAFileWent) {
    vesktest::TempDir game;
    vesktest::WriteFile(game / "data/a.txt", "a");
    TStorageFile s;
    s.SetGameDir(game.path());
    EXPECT_TRUE(s.Delete("data\\a.txt"));
    EXPECT_FALSE(vesktest::Exists(game / "data/a.txt"));
    EXPECT_FALSE(s.Delete("data\\a.txt"));
    EXPECT_FALSE(s.Delete(std::string("never.txt")));
}

// Batched, files wait under their temporary names and go in place together;
// the order of the patch still holds where it matters: a file written twice,
// written then deleted, deleted then written, or reached through a link to
// its folder ends as written last. More files than one batch holds all
// arrive, and Close drops what waits without a trace.
// Both kinds of temporaries: unnamed files, and named ones that share a
// name in their folder.
TEST(StorageFile, BatchedWritesKeepTheOrderOfThePatch) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporaries" : "unnamed temporaries");
        vesk::SetNamedTempFilesForTests(named);
        vesktest::TempDir game;
        vesktest::WriteFile(game / "data/gone.txt", "old");
        vesktest::WriteFile(game / "data/back.txt", "old");
        ASSERT_EQ(::symlink("data", (game / "alias").c_str()), 0);
        {
            TStorageFile s;
            s.SetGameDir(game.path());
            s.SetBatched(true);
            auto add = [&](const char* Name, const std::string& Text) {
                TMemoryStream d(Text);
                return s.Add(Name, d);
            };
            for (int i = 0; i < 600; ++i)
                ASSERT_TRUE(add(("many\\f" + std::to_string(i)).c_str(), std::to_string(i * 7)));
            EXPECT_TRUE(add("data\\twice.txt", "first"));
            EXPECT_TRUE(add("data\\twice.txt", "second"));
            EXPECT_TRUE(add("data\\gone.txt", "new"));
            EXPECT_TRUE(s.Delete("data\\gone.txt"));
            EXPECT_TRUE(s.Delete("data\\back.txt"));
            EXPECT_TRUE(add("data\\back.txt", "again"));
            EXPECT_TRUE(add("data\\via.txt", "direct"));
            EXPECT_TRUE(add("alias\\via.txt", "through the link"));
            EXPECT_TRUE(s.Save());
            EXPECT_FALSE(s.WriteFailed());
        }
        for (int i = 0; i < 600; ++i)
            ASSERT_EQ(vesktest::ReadFile(game / ("many/f" + std::to_string(i))),
                      std::to_string(i * 7));
        EXPECT_EQ(vesktest::ReadFile(game / "data/twice.txt"), "second");
        EXPECT_FALSE(vesktest::Exists(game / "data/gone.txt"));
        EXPECT_EQ(vesktest::ReadFile(game / "data/back.txt"), "again");
        EXPECT_EQ(vesktest::ReadFile(game / "data/via.txt"), "through the link");

        // Waiting files dropped by Close: neither they nor their temporaries stay.
        vesktest::WriteFile(game / "data/kept.txt", "old");
        {
            TStorageFile s;
            s.SetGameDir(game.path());
            s.SetBatched(true);
            TMemoryStream d1(std::string("new")), d2(std::string("new"));
            EXPECT_TRUE(s.Add("data\\kept.txt", d1));
            EXPECT_TRUE(s.Add("data\\fresh.txt", d2));
            s.Close();
        }
        EXPECT_EQ(vesktest::ReadFile(game / "data/kept.txt"), "old");
        EXPECT_FALSE(vesktest::Exists(game / "data/fresh.txt"));
        for (const std::string& rel : vesktest::ListTree(game.path()))
            EXPECT_EQ(rel.find(".vesk-new"), std::string::npos) << rel;
    }
    vesk::SetNamedTempFilesForTests(false);
}

TEST(StorageFile, NamesLeavingTheGameFolderAreRefusedAndRecorded) {
    vesktest::TempDir root;
    const std::string game = root / "game";
    vesktest::WriteFile(game + "/keep.txt", "k");
    vesktest::WriteFile(root / "victim.txt", "precious");
    vesktest::WriteFile(root / "elsewhere/v2.txt", "precious");
    ASSERT_EQ(::symlink((root / "elsewhere").c_str(), (game + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((root / "victim.txt").c_str(), (game + "/v.lnk").c_str()), 0);

    TStorageFile s;
    s.SetGameDir(game);
    const std::vector<std::pair<std::string, TGamePathRefusal>> names = {
        {"..\\victim.txt", gsParent},    {"..\\..\\x", gsParent},  {"\\etc\\x", gsAbsolute},
        {"/etc/x", gsAbsolute},          {"C:\\x", gsDrive},       {"C:x", gsDrive},
        {"link\\v2.txt", gsOutsideLink}, {"v.lnk", gsOutsideLink},
    };
    for (const auto& [name, why] : names) {
        TMemoryStream d(std::string("evil"));
        EXPECT_FALSE(s.Add(name, d)) << name;
        TMemoryStream z(DeflateBuffer("evil"));
        EXPECT_FALSE(s.AddRaw(name, z, 4)) << name;
        EXPECT_FALSE(s.Delete(name)) << name;
    }
    ASSERT_EQ(s.Refused().size(), names.size() * 3);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(s.Refused()[i * 3].Name, names[i].first);
        EXPECT_EQ(s.Refused()[i * 3].Reason, names[i].second) << names[i].first;
    }
    EXPECT_EQ(vesktest::ReadFile(root / "victim.txt"), "precious");
    EXPECT_EQ(vesktest::ReadFile(root / "elsewhere/v2.txt"), "precious");
    EXPECT_FALSE(vesktest::Exists("/etc/x"));
    EXPECT_TRUE(vesktest::Exists(game + "/v.lnk"));
    // The folder itself still takes safe names.
    TMemoryStream d(std::string("fine"));
    EXPECT_TRUE(s.Add("sub\\fine.txt", d));
    EXPECT_EQ(vesktest::ReadFile(game + "/sub/fine.txt"), "fine");
    s.ClearRefused();
    EXPECT_TRUE(s.Refused().empty());
}

// A write that fails is reported, never taken for a success, and leaves the
// file as it was: a new file absent, an old one whole.
TEST(StorageFile, FailedWritesAreReportedAndLeaveTheOldFile) {
    vesktest::SmallDisk disk(256 * 1024);
    if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
    vesktest::WriteFile(disk / "System/x.lua", "old lua");
    vesktest::WriteFile(disk / "taken/blocker", "b");
    TStorageFile s;
    ASSERT_TRUE(s.Open(disk.path()));

    // Bigger than the disk: ENOSPC on the way, the old file untouched.
    const std::string big(1024 * 1024, 'z');
    TMemoryStream data(big);
    EXPECT_FALSE(s.Add("System\\x.lua", data));
    EXPECT_EQ(s.LastError(), seWriteFailed);
    ASSERT_TRUE(s.WriteFailed());
    EXPECT_EQ(s.WriteFailure().Name, "System/x.lua");
    EXPECT_EQ(s.WriteFailure().Code, ENOSPC);
    EXPECT_EQ(vesktest::ReadFile(disk / "System/x.lua"), "old lua");
    TMemoryStream packed(DeflateBuffer(big));
    EXPECT_FALSE(s.AddRaw("new.bin", packed, uint32_t(big.size())));
    EXPECT_EQ(s.WriteFailure().Code, ENOSPC);
    EXPECT_FALSE(vesktest::Exists(disk / "new.bin"));

    // A folder where the file should go.
    TMemoryStream small(std::string("fits"));
    EXPECT_FALSE(s.Add("taken", small));
    EXPECT_EQ(s.WriteFailure().Code, EISDIR);
    EXPECT_EQ(vesktest::ReadFile(disk / "taken/blocker"), "b");

    // Nothing half-written is left under any name, and a file that fits
    // still goes in (the failure is not sticky).
    small.SetPosition(0);
    EXPECT_TRUE(s.Add("System\\y.lua", small));
    EXPECT_FALSE(s.WriteFailed());
    EXPECT_TRUE(s.Save());
    const auto tree = vesktest::ListTree(disk.path());
    EXPECT_EQ(tree, (std::vector<std::string>{"System/x.lua", "System/y.lua", "taken/blocker"}));
}

// The check of a name and the write used to be two lookups of one path: a
// link swapped in between sent the write wherever it pointed. Files are now
// made relative to folder handles the kernel resolved beneath the game
// folder, so the swap can only make a name refused, never followed out.
TEST(StorageFile, ALinkSwappedInWhileWritingNeverLeadsOut) {
    vesktest::TempDir root;
    const std::string game = root / "game", outside = root / "outside";
    ForceDirectories(game + "/sub");
    ForceDirectories(outside);
    ASSERT_EQ(::symlink(outside.c_str(), (game + "/swap").c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // "sub" and the link trade places, over and over.
        while (!stop)
            ::renameat2(AT_FDCWD, (game + "/sub").c_str(), AT_FDCWD, (game + "/swap").c_str(),
                        RENAME_EXCHANGE);
    });
    int written = 0, refused = 0;
    for (int i = 0; i < 3000; ++i) {
        TStorageFile s; // fresh handles each time: every name is looked up anew
        s.SetGameDir(game);
        TMemoryStream d(std::string("x"));
        if (s.Add("sub\\f" + std::to_string(i), d))
            ++written;
        else
            refused += !s.Refused().empty();
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(ListDirectory(outside).empty())
        << ListDirectory(outside).size() << " files written outside";
    EXPECT_GT(written, 0);
    EXPECT_EQ(written + refused, 3000);
}

// Written ahead, a file's content waits in an unnamed file of the game
// folder's own mount; a folder on another mount inside the game folder gets
// its files written anew, and every file lands whole either way. The other
// mount exists only in a mount namespace, so the run and a copy of what it
// wrote there happen inside it.
TEST(StorageFile, FilesWrittenAheadLandWholeAlsoInAFolderOnAnotherMount) {
    vesktest::TempDir game, aside;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 300; ++i) {
        const std::string rel = (i % 3 == 0   ? "data/mnt/f"
                                 : i % 3 == 1 ? "data/f"
                                              : "g") +
                                std::to_string(i) + ".txt";
        want[rel] = std::string(100 + i * 37, char('a' + i % 26)) + std::to_string(i);
        vesktest::WriteFile(aside / ("src/" + rel), want[rel]);
    }
    vesktest::WriteFile(game / "data/mnt/.keep", "");
    vesktest::WriteFile(game / "data/f1.txt", "old");
    const std::string patch = aside / "patch";
    const auto made = vesktest::RunTool({"mkpatch", "-o", patch, "--files", aside / "src"});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    const std::string script = "mount -t tmpfs none '" + (game / "data/mnt") + "' || exit 77; " +
                               "VESK_TEST_WRITE_AHEAD=1 '" + vesktest::ToolPath() + "' apply '" +
                               patch + "' --game-dir '" + game.path() + "' || exit 1; cp -r '" +
                               (game / "data/mnt") + "' '" + (aside / "mounted") + "'";
    const vesktest::RunResult r = vesktest::Run({"unshare", "-m", "sh", "-c", script});
    if (r.exitCode == 77 || r.err.rfind("unshare:", 0) == 0 ||
        r.err.find("unshare failed") != std::string::npos)
        GTEST_SKIP() << "mounting in a mount namespace is not permitted: " << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& [rel, content] : want) {
        const std::string at =
            rel.rfind("data/mnt/", 0) == 0 ? aside / ("mounted/" + rel.substr(9)) : game / rel;
        EXPECT_EQ(vesktest::ReadFile(at), content) << rel;
    }
    // Nothing of the mounted folder's files reached the folder beneath it.
    EXPECT_EQ(vesktest::ListTree(game / "data/mnt"), std::vector<std::string>{".keep"});
}
