// Power cuts while a patch writes files of the game folder: every state a
// cut could leave (only what was made durable, plus seeded random subsets
// of what was not) must hold every game file whole, as before or as after,
// and no file cut short under its real name.
#include "CrashStates.h"
#include "GameFixture.h"
#include "TestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <set>

using vesktest::ReadTree;
using vesktest::TCrashRecording;

namespace {

using TFiles = std::map<std::string, std::string>;

// Each game file as before or as after; files neither had may only be
// temporaries (reported by name, not a fault of the players' files).
std::string CheckTree(const std::string& Dir, const TFiles& Before, const TFiles& After) {
    const TFiles now = ReadTree(Dir);
    std::set<std::string> names;
    for (const auto& m : {Before, After})
        for (const auto& [n, c] : m)
            names.insert(n);
    for (const std::string& n : names) {
        const auto b = Before.find(n), a = After.find(n), x = now.find(n);
        const bool asBefore =
            b == Before.end() ? x == now.end() : x != now.end() && x->second == b->second;
        const bool asAfter =
            a == After.end() ? x == now.end() : x != now.end() && x->second == a->second;
        if (!asBefore && !asAfter)
            return n + " is neither as before nor as after: " +
                   (x == now.end() ? std::string("missing")
                                   : std::to_string(x->second.size()) + " bytes");
    }
    return {};
}

struct TFolderPath {
    const char* what;
    const char* tool;   // "mkpatch" or "mkrgz"
    bool ahead = false; // the walk writes every entry's content ahead
};

// Sets an environment variable for the programs a test starts.
struct TScopedEnv {
    const char* name;
    TScopedEnv(const char* Name, bool On) : name(On ? Name : nullptr) {
        if (name) ::setenv(name, "1", 1);
    }
    ~TScopedEnv() {
        if (name) ::unsetenv(name);
    }
};

class FolderPowerCut : public ::testing::TestWithParam<TFolderPath> {};

// The data of each new file must be durable before the rename that gives it
// the game file's name: a rename landing alone once left a replaced or new
// game file empty under its real name (data/f0: the rename of
// data/.f0.vesk-new landed, its 9000 bytes did not).
TEST_P(FolderPowerCut, EveryGameFileWholeAsBeforeOrAsAfter) {
    const TFolderPath& p = GetParam();
    vesktest::TempDir game, aside;
    // Files replaced longer and shorter, files added in new folders, small
    // and large.
    for (int i = 0; i < 8; ++i)
        vesktest::WriteFile(
            game / ("data/f" + std::to_string(i)),
            vesktest::NameContent("old" + std::to_string(i), i % 3 ? 300 + 50 * i : 70000));
    for (int i = 0; i < 12; ++i) {
        const std::string rel = i < 6
                                    ? "data/f" + std::to_string(i)
                                    : "data/new" + std::to_string(i % 2) + "/g" + std::to_string(i);
        vesktest::WriteFile(
            aside / ("src/" + rel),
            vesktest::NameContent("new" + std::to_string(i), i % 2 ? 40 + i : 9000 + 3000 * i));
    }
    const std::string archive = aside / "patch";
    const auto made = std::string(p.tool) == "mkrgz"
                          ? vesktest::RunTool({"mkrgz", "-o", archive, aside / "src"})
                          : vesktest::RunTool({"mkpatch", "-o", archive, "--files", aside / "src"});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    const TFiles before = ReadTree(game.path());
    // Written ahead, the new contents wait in unnamed files made on another
    // thread, linked into their folders later.
    const TScopedEnv ahead("VESK_TEST_WRITE_AHEAD", p.ahead);
    TCrashRecording rec(game.path());
    ASSERT_EQ(rec.Run({vesktest::ToolPath(), "apply", archive, "--game-dir", game.path()}), 0)
        << rec.Output();
    const TFiles after = ReadTree(game.path());
    ASSERT_TRUE(before != after);

    size_t states = 0, reruns = 0;
    std::map<std::string, int> seen;
    const std::string fault = vesktest::CheckCrashStates(
        rec, {},
        [&](const std::string& Dir) {
            std::string f = CheckTree(Dir, before, after);
            if (!f.empty()) return f;
            // The apply run again after the cut reaches the uninterrupted
            // result and leaves no temporary behind: on the first state of
            // each set of side files a cut left, and every twentieth state
            // (each is a process).
            std::string strays;
            for (const auto& [n, c] : ReadTree(Dir))
                if (!before.count(n) && !after.count(n)) strays += n + " ";
            if (seen[strays]++ < 1 || states % 20 == 0) {
                ++reruns;
                const auto r =
                    vesktest::Run({vesktest::ToolPath(), "apply", archive, "--game-dir", Dir});
                if (r.exitCode != 0) return "the apply again fails: " + r.err;
                const TFiles now = ReadTree(Dir);
                if (now != after) {
                    for (const auto& [n, c] : now)
                        if (!after.count(n)) return "the apply again leaves " + n;
                    return std::string("the apply again does not reach the result");
                }
            }
            return std::string();
        },
        states);
    EXPECT_EQ(fault, "");
    std::cout << "[ states   ] " << p.what << ": " << rec.OpCount() << " operations, " << states
              << " states checked, " << reruns << " applied again\n";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FolderPowerCut,
    ::testing::Values(TFolderPath{"patch archive into the game folder", "mkpatch"},
                      TFolderPath{"patch archive, written ahead", "mkpatch", true},
                      TFolderPath{"RGZ archive", "mkrgz"}),
    [](const ::testing::TestParamInfo<TFolderPath>& I) {
        if (I.param.ahead) return std::string("PatchWrittenAhead");
        return std::string(I.param.tool == std::string("mkrgz") ? "Rgz" : "Patch");
    });

} // namespace
