// A process that saves an archive in a loop is killed at random moments; the
// archive must open every time, and every entry of whichever table the header
// names must extract whole.
#include "TestSupport.h"
#include "platform/Paths.h"
#include "storage/StorageGRF.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vesk;
using vesktest::NameContent;

namespace {

// Content made by NameContent starts with a name and a '|'; it counts as whole only if rebuilding
// from that name at the same length gives it back exactly. Content with no '|' passes only when
// under 40 bytes.
bool LooksWhole(const std::string& Content) {
    const size_t bar = Content.find('|');
    if (bar == std::string::npos) return Content.size() < 40;
    return Content == NameContent(Content.substr(0, bar), Content.size());
}

// Runs only in the forked child and never returns. Each failing step exits with its own code (3 to
// 7), so the parent can read which step failed from WEXITSTATUS when the child was not killed.
[[noreturn]] void SaveForever(const std::string& Path, unsigned Seed) {
    std::mt19937 rng(Seed);
    for (unsigned iter = 0;; ++iter) {
        // The archive is reopened from disk on every pass, so each save starts from whatever the
        // previous save left.
        TStorageGRF grf;
        if (!grf.Open(Path)) _exit(3);
        std::vector<std::string> names;
        // Names are taken before the adds, so the delete and the rename only pick entries that an
        // earlier save wrote.
        for (auto en = grf.Files().GetEnumerator(); en.MoveNext();)
            names.push_back(en.Current()->Name);
        // Every other save only deletes and renames, so the new table would
        // fall where the live one is.
        for (int k = 0; k < (iter % 2 ? 0 : 3); ++k) {
            // Seed, pass and k together make each name unique across rounds, so this Add always
            // creates a new entry.
            const std::string name = "s" + std::to_string(Seed) + "\\n" + std::to_string(iter) +
                                     "_" + std::to_string(k) + ".dat";
            // Sizes run from 10 to 6015 bytes.
            TMemoryStream m(NameContent(name, 10 + rng() % 6000));
            if (!grf.Add(name, m)) _exit(4);
        }
        if (!names.empty()) {
            const std::string victim = names[rng() % names.size()];
            if (!grf.Delete(victim)) _exit(5);
            // The second pick is drawn on its own. It is skipped when it hits the entry just
            // deleted, and an entry renamed again gains one more "r" each time.
            const std::string other = names[rng() % names.size()];
            if (other != victim && !grf.Rename(other, other + "r")) _exit(6);
        }
        if (!grf.Save()) _exit(7);
    }
}

} // namespace

TEST(GrfCrash, KilledSaveLeavesAnArchiveThatOpens) {
    vesktest::TempDir dir;
    const std::string path = dir / "crash.grf";
    std::mt19937 rng(12345);
    size_t lastCount = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every round forks a new child, seeded with the round number, that keeps working on the
        // same file. Later rounds therefore open what earlier kills left behind.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // SaveForever does not return, so only the parent runs the checks below.
        if (child == 0) SaveForever(path, static_cast<unsigned>(round));
        usleep(20000 + rng() % 200000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // Dying of anything but the kill means the loop itself failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
        if (!FileExists(path)) continue; // killed before the archive was created

        TStorageGRF grf;
        ASSERT_TRUE(grf.Open(path)) << "error " << int(grf.LastError());
        // The table read from the file must hold as many entries as the header claims.
        EXPECT_EQ(grf.Files().Count(), grf.FileCount());
        for (auto en = grf.Files().GetEnumerator(); en.MoveNext();) {
            std::string content;
            ASSERT_NO_THROW(ASSERT_TRUE(grf.ExtractToString(en.Current(), content)))
                << en.Current()->Name;
            EXPECT_EQ(content.size(), TStorageGRF::Entry(en.Current())->RealSize);
            EXPECT_TRUE(LooksWhole(content)) << en.Current()->Name;
        }
        // Only the last round that found an archive sets this. It stays 0 if no round ever found
        // one.
        lastCount = grf.FileCount();
    }
    EXPECT_GT(lastCount, 0u); // the loops did get work saved
}

namespace {

// Runs Work in a traced child and kills it on entry to its StopAt-th
// file-changing system call (before the call takes effect). Returns true
// when the child finished before reaching that call.
bool RunUntilNthWrite(const std::function<void()>& Work, int StopAt) {
    const pid_t child = fork();
    if (child == 0) {
        // The child stops itself after PTRACE_TRACEME, so the tracer can set its options before
        // Work makes any system call.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        Work();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // TRACESYSGOOD adds 0x80 to the signal of system-call stops, so they can be told apart from a
    // real SIGTRAP. EXITKILL kills the child if the tracer dies.
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int writes = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
        if (waitpid(child, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status))
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        __ptrace_syscall_info info{};
        ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info);
        // Each call stops once on entry and once on exit; only the entry is counted. A kill there
        // means the call never takes effect.
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        switch (info.entry.nr) {
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
        case SYS_pwritev:
        case SYS_ftruncate:
        case SYS_fdatasync:
        case SYS_fsync:
        case SYS_rename:
        case SYS_renameat:
        case SYS_renameat2:
            // With StopAt 1, the child dies before its first counted call, so the file stays
            // exactly as it was copied.
            if (++writes == StopAt) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                return false;
            }
            break;
        default:
            break;
        }
    }
}

// Every entry with its content, each checked to be whole.
std::map<std::string, std::string> NamesIn(const std::string& Path) {
    // EXPECT rather than ASSERT, so a bad state still returns a map the caller can compare.
    TStorageGRF grf;
    std::map<std::string, std::string> names;
    EXPECT_TRUE(grf.Open(Path)) << "error " << int(grf.LastError());
    for (auto en = grf.Files().GetEnumerator(); en.MoveNext();) {
        std::string content;
        EXPECT_NO_THROW(EXPECT_TRUE(grf.ExtractToString(en.Current(), content)));
        EXPECT_TRUE(LooksWhole(content)) << en.Current()->Name;
        names[en.Current()->Name] = content;
    }
    // Duplicate names would collapse into one map key and make this count differ.
    EXPECT_EQ(names.size(), grf.FileCount());
    return names;
}

} // namespace

// Stops a change and its save at each of their writes in turn: the archive
// must then hold exactly the entries of before or of after, each with its
// content of before or after.
TEST(GrfCrash, EveryStepOfASaveLeavesOldOrNewTable) {
    vesktest::TempDir dir;
    const std::string base = dir / "base.grf";
    {
        TStorageGRF grf;
        ASSERT_TRUE(grf.Open(base));
        for (int i = 0; i < 300; ++i) {
            const std::string name = "data\\item\\" + std::to_string(i) + ".spr";
            TMemoryStream m(NameContent(name, 50 + i));
            ASSERT_TRUE(grf.Add(name, m));
        }
        ASSERT_TRUE(grf.Save());
    }
    const std::map<std::string, std::string> before = NamesIn(base);

    const struct {
        const char* what;
        std::function<void(TStorageGRF&)> change;
    } scenarios[] = {
        {"shrinking table over its own place",
         [](TStorageGRF& g) {
             // Deleting entries makes the table smaller than the one in place.
             for (int i = 0; i < 40; ++i)
                 g.Delete("data\\item\\" + std::to_string(i) + ".spr");
         }},
        {"growing table",
         [](TStorageGRF& g) {
             for (int i = 0; i < 40; ++i) {
                 const std::string n = "data\\item\\" + std::to_string(i) + ".spr";
                 // Longer names make the new table larger than the space it had.
                 g.Rename(n, n + ".renamed.with.a.longer.name");
             }
         }},
        {"entries replaced by shorter and longer content",
         [](TStorageGRF& g) {
             for (int i = 100; i < 112; ++i) {
                 const std::string n = "data\\item\\" + std::to_string(i) + ".spr";
                 // Odd numbers get 20 bytes and even ones 4000, so existing names are replaced
                 // with both shorter and longer content.
                 TMemoryStream m(NameContent(n, i % 2 ? 20 : 4000));
                 g.Add(n, m);
             }
         }},
        {"appended entries",
         [](TStorageGRF& g) {
             for (int i = 0; i < 5; ++i) {
                 const std::string n = "new\\" + std::to_string(i);
                 TMemoryStream m(NameContent(n, 3000));
                 g.Add(n, m);
             }
             g.Delete(std::string("data\\item\\7.spr"));
         }},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        const std::string path = dir / "work.grf";
        // Runs inside the traced child. Exits 2 and 3 make RunUntilNthWrite return false.
        auto work = [&] {
            TStorageGRF grf;
            if (!grf.Open(path)) _exit(2);
            s.change(grf);
            if (!grf.Save()) _exit(3);
        };
        // Every run begins again from the same base archive.
        vesktest::WriteFile(path, vesktest::ReadFile(base));
        // A count of 1 << 30 is never reached, so the save runs to the end. This gives the after
        // state and must exit cleanly.
        ASSERT_TRUE(RunUntilNthWrite(work, 1 << 30));
        const std::map<std::string, std::string> after = NamesIn(path);
        ASSERT_NE(after, before);

        bool finished = false;
        // The stop point moves forward until a run finishes before reaching it. If a save makes 12
        // counted calls, stop 13 finishes and ends the loop.
        for (int stop = 1; !finished && stop < 200; ++stop) {
            SCOPED_TRACE("stopped at write " + std::to_string(stop));
            vesktest::WriteFile(path, vesktest::ReadFile(base));
            finished = RunUntilNthWrite(work, stop);
            const std::map<std::string, std::string> now = NamesIn(path);
            EXPECT_TRUE(now == before || now == after);
            if (finished) {
                EXPECT_TRUE(now == after);
            }
        }
        // Stays false only if the save needs 199 or more counted calls.
        EXPECT_TRUE(finished);
    }
}
