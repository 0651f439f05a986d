// A process that saves an archive in a loop is killed at random moments; the
// archive must open every time, and every entry of whichever table the header
// names must extract whole.
#include "TestSupport.h"
#include "platform/Paths.h"
#include "storage/StorageGRF.h"

#include <csignal>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using namespace vesk;

namespace {

// Content is its original name repeated, so any entry can be checked
// whatever it has been renamed to since.
std::string ContentFor(const std::string& Name, size_t Len) {
    std::string s;
    while (s.size() < Len)
        s += Name + '|';
    s.resize(Len);
    return s;
}

bool LooksWhole(const std::string& Content) {
    const size_t bar = Content.find('|');
    if (bar == std::string::npos) return Content.size() < 40;
    return Content == ContentFor(Content.substr(0, bar), Content.size());
}

[[noreturn]] void SaveForever(const std::string& Path, unsigned Seed) {
    std::mt19937 rng(Seed);
    for (unsigned iter = 0;; ++iter) {
        TStorageGRF grf;
        if (!grf.Open(Path)) _exit(3);
        std::vector<std::string> names;
        for (auto en = grf.Files().GetEnumerator(); en.MoveNext();)
            names.push_back(en.Current()->Name);
        // Every other save only deletes and renames, so the new table would
        // fall where the live one is.
        for (int k = 0; k < (iter % 2 ? 0 : 3); ++k) {
            const std::string name = "s" + std::to_string(Seed) + "\\n" + std::to_string(iter) +
                                     "_" + std::to_string(k) + ".dat";
            TMemoryStream m(ContentFor(name, 10 + rng() % 6000));
            if (!grf.Add(name, m)) _exit(4);
        }
        if (!names.empty()) {
            const std::string victim = names[rng() % names.size()];
            if (!grf.Delete(victim)) _exit(5);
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
        const pid_t child = fork();
        ASSERT_GE(child, 0);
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
        EXPECT_EQ(grf.Files().Count(), grf.FileCount());
        for (auto en = grf.Files().GetEnumerator(); en.MoveNext();) {
            std::string content;
            ASSERT_NO_THROW(ASSERT_TRUE(grf.ExtractToString(en.Current(), content)))
                << en.Current()->Name;
            EXPECT_EQ(content.size(), TStorageGRF::Entry(en.Current())->RealSize);
            EXPECT_TRUE(LooksWhole(content)) << en.Current()->Name;
        }
        lastCount = grf.FileCount();
    }
    EXPECT_GT(lastCount, 0u); // the loops did get work saved
}
