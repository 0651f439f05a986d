// A process applies a sequence of patches (replacing entries with longer and
// shorter content, adding, deleting, renaming) into a GRF archive and is
// killed at random moments. After every kill the archive must hold exactly
// the entries of before the patch that was running or of after it, each
// byte for byte; a run started again afterwards must end where an
// uninterrupted run ends. Then the same patches applied over and over: the
// archive must stay within a bound, the space of old versions being reused.
#include "TestSupport.h"
#include "platform/Paths.h"
#include "storage/StorageGRF.h"
#include "storage/StorageManager.h"
#include "storage/VeskWriter.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>

using namespace vesk;

namespace {

using TContent = std::map<std::string, std::string>;

std::string Bytes(std::mt19937& Rng, size_t Len) {
    // Half random, half repeated: compresses to about half, so stored sizes
    // vary with the content and not only with the length.
    std::string s(Len, '\0');
    for (size_t i = 0; i < Len; ++i)
        s[i] = (i / 64) % 2 ? static_cast<char>('a' + i % 7) : static_cast<char>(Rng());
    return s;
}

// One step of the sequence: a patch archive (additions, replacements,
// deletions) applied as the patcher applies it, or renames done and saved as
// `vesk-tool grf mv` does them.
struct TPatchStep {
    std::string Archive;
    TContent Files;
    std::vector<std::string> Deletions;
};
struct TRenameStep {
    std::vector<std::pair<std::string, std::string>> Renames;
};
using TStep = std::variant<TPatchStep, TRenameStep>;

TContent Apply(TContent State, const TStep& Step) {
    if (const auto* p = std::get_if<TPatchStep>(&Step)) {
        for (const auto& d : p->Deletions)
            State.erase(d);
        for (const auto& [name, content] : p->Files)
            State[name] = content;
    } else {
        for (const auto& [from, to] : std::get<TRenameStep>(Step).Renames) {
            auto it = State.find(from);
            if (it == State.end()) continue;
            State[to] = it->second;
            State.erase(from);
        }
    }
    return State;
}

TContent Read(const std::string& Path) {
    TStorageGRF g;
    if (!g.Open(Path)) {
        ADD_FAILURE() << "the archive does not open: error " << int(g.LastError());
        return {};
    }
    TContent out;
    for (auto en = g.Files().GetEnumerator(); en.MoveNext();) {
        const PLeaf leaf = en.Current();
        std::string s;
        try {
            if (!g.ExtractToString(leaf, s)) ADD_FAILURE() << leaf->Name << ": unreadable";
        } catch (const std::exception& e) {
            ADD_FAILURE() << leaf->Name << ": " << e.what();
        }
        EXPECT_EQ(s.size(), TStorageGRF::Entry(leaf)->RealSize) << leaf->Name;
        out[leaf->Name] = s;
    }
    EXPECT_EQ(out.size(), g.FileCount());
    return out;
}

std::string Describe(const TContent& Got, const TContent& A, const TContent& B) {
    std::string d;
    for (const auto& [name, content] : Got) {
        const auto a = A.find(name), b = B.find(name);
        const bool inA = a != A.end() && a->second == content;
        const bool inB = b != B.end() && b->second == content;
        if (!inA && !inB) d += " " + name + " (" + std::to_string(content.size()) + " bytes)";
    }
    return d.empty() ? " (a mix of both)" : d;
}

// The game folder, the base archive and the steps, with every expected state.
struct TSequence {
    vesktest::TempDir Dir;
    std::string Game = Dir / "game";
    std::string Archive = Game + "/game.grf";
    std::string Base = Dir / "base.grf";
    std::string Done = Game + "/done"; // the last step applied, as the status file
    std::vector<TStep> Steps;
    std::vector<TContent> States; // States[k]: after k steps

    explicit TSequence(unsigned Seed, int Count) {
        ForceDirectories(Game);
        std::mt19937 rng(Seed);
        TContent state;
        {
            TStorageGRF g;
            EXPECT_TRUE(g.Open(Base));
            for (int i = 0; i < 40; ++i) {
                const std::string name = "data\\base\\" + std::to_string(i) + ".spr";
                state[name] = Bytes(rng, 100 + rng() % (i % 4 == 0 ? 60000 : 4000));
                TMemoryStream m(state[name]);
                EXPECT_TRUE(g.Add(name, m));
            }
            EXPECT_TRUE(g.Save());
        }
        States.push_back(state);
        for (int k = 1; k <= Count; ++k) {
            std::vector<std::string> names;
            for (const auto& [name, content] : state)
                names.push_back(name);
            TStep step;
            if (k % 3 == 0) {
                TRenameStep r;
                for (int i = 0; i < 2; ++i) {
                    const std::string from = names[rng() % names.size()];
                    if (from.find(".r") != std::string::npos) continue;
                    r.Renames.push_back({from, from + ".r" + std::to_string(k)});
                }
                step = r;
            } else {
                TPatchStep p;
                p.Archive = Dir / ("p" + std::to_string(k) + ".vsk");
                // Replacements, every other one shorter than the old content
                // (it would fit into the old entry's place) ...
                for (int i = 0; i < 4; ++i) {
                    const std::string& name = names[rng() % names.size()];
                    const size_t old = state[name].size();
                    p.Files[name] = Bytes(rng, i % 2 ? old / 2 + 1 : old + 500 + rng() % 20000);
                }
                // ... additions and deletions.
                for (int i = 0; i < 2; ++i)
                    p.Files["data\\new\\" + std::to_string(k) + "_" + std::to_string(i)] =
                        Bytes(rng, 50 + rng() % 30000);
                for (int i = 0; i < 2; ++i) {
                    const std::string& name = names[rng() % names.size()];
                    if (!p.Files.count(name)) p.Deletions.push_back(name);
                }
                std::vector<TTreeFile> files;
                const std::string src = Dir / ("src" + std::to_string(k));
                for (const auto& [name, content] : p.Files) {
                    const std::string f = src + "/" + std::to_string(files.size());
                    vesktest::WriteFile(f, content);
                    files.push_back({name, f});
                }
                TVeskWriteOptions o;
                o.Level = 1;
                WriteVeskArchive(p.Archive, o, files, p.Deletions);
                step = p;
            }
            state = Apply(state, step);
            Steps.push_back(step);
            States.push_back(state);
        }
    }

    void Reset() {
        vesktest::WriteFile(Archive, vesktest::ReadFile(Base));
        DeleteFile(Done);
    }
    int Recorded() const { return FileExists(Done) ? std::stoi(vesktest::ReadFile(Done)) : 0; }

    // What the patching process does: every step after the recorded one,
    // each recorded once applied. Returns normally only when all are done.
    void Run() const {
        TStorageManager m;
        m.SetGameDir(Game);
        m.SetDefaultGRF("game.grf");
        for (int k = Recorded() + 1; k <= static_cast<int>(Steps.size()); ++k) {
            const TStep& step = Steps[static_cast<size_t>(k - 1)];
            if (const auto* p = std::get_if<TPatchStep>(&step)) {
                if (!m.PatchFile(p->Archive)) _exit(3);
            } else {
                TStorageGRF g;
                if (!g.Open(Archive)) _exit(4);
                // Applied again after a kill between the save and the record,
                // a rename finds its work done.
                for (const auto& [from, to] : std::get<TRenameStep>(step).Renames)
                    if (!g.Rename(from, to) && !g.Find(to.c_str())) _exit(5);
                if (!g.Save()) _exit(6);
            }
            const std::string tmp = Done + ".tmp";
            vesktest::WriteFile(tmp, std::to_string(k));
            if (::rename(tmp.c_str(), Done.c_str()) != 0) _exit(7);
        }
    }
};

} // namespace

TEST(GrfKill, EveryEntryIsOldOrNewAfterAnyKillAndARerunConverges) {
    TSequence seq(2024, 12);
    // The uninterrupted run, also to learn how long one takes.
    seq.Reset();
    const auto t0 = std::chrono::steady_clock::now();
    {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            seq.Run();
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const auto whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    ASSERT_TRUE(Read(seq.Archive) == seq.States.back());

    seq.Reset();
    std::mt19937 rng(99);
    int kills = 0, midPatch = 0, rounds = 0;
    while (kills < 60 && rounds < 400) {
        ++rounds;
        const int before = seq.Recorded();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            seq.Run();
            _exit(0);
        }
        // Anywhere in a run of two or three steps.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (whole / 5 + 1)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "the patching process failed";
            ASSERT_TRUE(Read(seq.Archive) == seq.States.back());
            seq.Reset(); // all done before the kill: start over
            continue;
        }
        ++kills;
        const int k = seq.Recorded();
        ASSERT_GE(k, before);
        SCOPED_TRACE("kill " + std::to_string(kills) + " after step " + std::to_string(k));
        const TContent now = Read(seq.Archive);
        const TContent& old = seq.States[static_cast<size_t>(k)];
        const TContent& next = seq.States[std::min(static_cast<size_t>(k) + 1, seq.Steps.size())];
        ASSERT_TRUE(now == old || now == next)
            << "entries neither old nor new:" << Describe(now, old, next);
        if (now == next && now != old) ++midPatch; // killed after the save, before the record
    }
    EXPECT_GE(kills, 50);
    // The run started again picks up where the kill left it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        seq.Run();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Read(seq.Archive) == seq.States.back());
    std::printf("%d kills in %d runs; %d between a save and its record\n", kills, rounds, midPatch);
}

// The same patch applied again and again: each application writes its
// entries into space no table references and frees the previous copies once
// saved, so the archive settles at the first application plus at most two
// patches' worth of space, instead of growing by a patch each time.
TEST(GrfKill, SpaceIsBoundedWhenTheSamePatchIsAppliedManyTimes) {
    vesktest::TempDir dir;
    const std::string game = dir / "game";
    ForceDirectories(game);
    std::mt19937 rng(5);
    {
        TStorageGRF g;
        ASSERT_TRUE(g.Open(game + "/game.grf"));
        for (int i = 0; i < 30; ++i) {
            TMemoryStream m(Bytes(rng, 1000 + rng() % 50000));
            ASSERT_TRUE(g.Add("data\\base\\" + std::to_string(i), m));
        }
        ASSERT_TRUE(g.Save());
    }
    // Replacements of base entries (longer and shorter) and new entries.
    std::vector<TTreeFile> files;
    for (int i = 0; i < 24; ++i) {
        const std::string f = dir / ("src/" + std::to_string(i));
        vesktest::WriteFile(f, Bytes(rng, 2000 + rng() % 80000));
        files.push_back(
            {i % 2 ? "data\\base\\" + std::to_string(i) : "data\\new\\" + std::to_string(i), f});
    }
    TVeskWriteOptions o;
    o.Level = 1;
    WriteVeskArchive(dir / "p.vsk", o, files, {});
    const int64_t patch = FileSizeOf(dir / "p.vsk");

    TStorageManager m;
    m.SetGameDir(game);
    m.SetDefaultGRF("game.grf");
    ASSERT_TRUE(m.PatchFile(dir / "p.vsk"));
    const TContent expected = Read(game + "/game.grf");
    const int64_t first = FileSizeOf(game + "/game.grf");
    int64_t largest = first;
    for (int k = 2; k <= 40; ++k) {
        ASSERT_TRUE(m.PatchFile(dir / "p.vsk"));
        largest = std::max(largest, FileSizeOf(game + "/game.grf"));
    }
    EXPECT_LE(largest, first + 2 * patch) << "first " << first << ", patch " << patch;
    EXPECT_TRUE(Read(game + "/game.grf") == expected);
    std::printf("first application %lld bytes, largest after 40 %lld (patch %lld)\n",
                static_cast<long long>(first), static_cast<long long>(largest),
                static_cast<long long>(patch));
}
