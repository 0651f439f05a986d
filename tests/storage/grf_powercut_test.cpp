// Power cuts during GRF writes: each write path runs as the real tool with
// its file changes recorded, and every state a cut could leave (only what
// was made durable, plus seeded random subsets of what was not) must hold an
// archive that opens with every entry whole, all as before the step or all
// as after it.
#include "CrashStates.h"
#include "TestSupport.h"
#include "platform/Paths.h"
#include "storage/StorageGRF.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>

using namespace vesk;
using vesktest::NameContent;
using vesktest::Noise;
using vesktest::TCrashRecording;

namespace {

using TEntries = std::map<std::string, std::string>;

// Every entry of the archive at Path with its content; no archive holds no
// entries, as a new empty one does. Fault says why an archive that is there
// is not sound.
TEntries ReadArchive(const std::string& Path, std::string& Fault) {
    if (!FileExists(Path)) return TEntries{};
    TEntries entries;
    TStorageGRF grf;
    if (!grf.Open(Path)) {
        Fault = "the archive does not open (error " + std::to_string(int(grf.LastError())) + ", " +
                std::to_string(std::filesystem::file_size(Path)) + " bytes)";
        return entries;
    }
    for (auto en = grf.Files().GetEnumerator(); en.MoveNext();) {
        std::string content;
        bool ok = false;
        try {
            ok = grf.ExtractToString(en.Current(), content);
        } catch (const std::exception& e) {
            Fault = std::string("entry ") + en.Current()->Name + " does not read: " + e.what();
            return entries;
        }
        if (!ok || content.size() != TStorageGRF::Entry(en.Current())->RealSize) {
            Fault = std::string("entry ") + en.Current()->Name + " does not read back whole";
            return entries;
        }
        entries[en.Current()->Name] = content;
    }
    return entries;
}

std::string Describe(const TEntries& E) {
    return std::to_string(E.size()) + " entries";
}

// The game folder every case starts from: one archive of small entries (they
// go out through the write stage) and large ones (written directly).
void MakeBaseArchive(const std::string& Path) {
    TStorageGRF grf;
    ASSERT_TRUE(grf.Open(Path));
    for (int i = 0; i < 40; ++i) {
        const std::string name = "data\\item\\" + std::to_string(i) + ".spr";
        TMemoryStream m(NameContent(name, i % 8 == 0 ? 70000 + 997 * i : 40 + 31 * i));
        ASSERT_TRUE(grf.Add(name, m));
    }
    ASSERT_TRUE(grf.Save());
}

struct TPath {
    const char* what;
    // Prepares files outside the game folder; returns the tool's arguments.
    std::function<std::vector<std::string>(const std::string& Game, const std::string& Aside)> args;
    const char* archive = "data.grf"; // the archive the step writes
    bool rerun = false;               // the step can be run again over any cut
    bool changes = true;              // the entries differ after the step
};

// Files for a patch into data.grf: a replaced entry grown, one shrunk, new
// entries small and large, and deletions.
std::string MakePatch(const std::string& Aside) {
    const std::string src = Aside + "/patchsrc";
    auto put = [&](const std::string& Name, size_t Len) {
        std::string bs = Name;
        std::replace(bs.begin(), bs.end(), '/', '\\');
        vesktest::WriteFile(src + "/" + Name, NameContent(bs + "#new", Len));
    };
    put("data/item/3.spr", 9000);  // was 133 bytes: longer
    put("data/item/8.spr", 25);    // was about 78 KB: shorter
    put("data/item/11.spr", 380);  // was 381: about the same size
    put("data/new/a.txt", 500);    // added, small
    put("data/new/b.bmp", 150000); // added, large
    const std::string out = Aside + "/p.vsk";
    const auto r = vesktest::RunTool({"mkpatch", "-o", out, "--grf", "data.grf", "--delete",
                                      "data/item/5.spr", "--delete", "data/item/16.spr", src});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out;
}

const std::vector<TPath>& Paths() {
    static const std::vector<TPath> paths = {
        {"patch applied: entries replaced longer and shorter, added and deleted",
         [](const std::string& G, const std::string& A) {
             return std::vector<std::string>{"apply", MakePatch(A), "--game-dir", G};
         },
         "data.grf", true},
        {"grf add of one file over an existing entry",
         [](const std::string& G, const std::string& A) {
             vesktest::WriteFile(A + "/one", NameContent("data\\item\\9.spr", 64000));
             return std::vector<std::string>{"grf", "add", G + "/data.grf", "data/item/9.spr",
                                             A + "/one"};
         },
         "data.grf", true},
        {"grf add of a folder",
         [](const std::string& G, const std::string& A) {
             for (int i = 0; i < 12; ++i)
                 vesktest::WriteFile(
                     A + "/tree/data/added/" + std::to_string(i),
                     NameContent("data\\added\\" + std::to_string(i), i % 4 ? 200 + i : 30000));
             return std::vector<std::string>{"grf", "add", G + "/data.grf", A + "/tree"};
         },
         "data.grf", true},
        {"grf rm",
         [](const std::string& G, const std::string&) {
             return std::vector<std::string>{"grf", "rm", G + "/data.grf", "data/item/0.spr"};
         }},
        {"grf mv",
         [](const std::string& G, const std::string&) {
             return std::vector<std::string>{"grf", "mv", G + "/data.grf", "data/item/1.spr",
                                             "data/moved/with/a/much/longer/name/1.spr"};
         }},
        {"grf repack",
         [](const std::string& G, const std::string&) {
             return std::vector<std::string>{"grf", "repack", G + "/data.grf"};
         },
         "data.grf", true, false},
        {"grf add to a new archive",
         [](const std::string& G, const std::string& A) {
             vesktest::WriteFile(A + "/fresh", NameContent("data\\fresh.txt", 5000));
             return std::vector<std::string>{"grf", "add", G + "/new.grf", "data/fresh.txt",
                                             A + "/fresh"};
         },
         "new.grf", true},
        {"GRF archive applied to the default archive",
         [](const std::string& G, const std::string& A) {
             for (int i = 0; i < 30; ++i) {
                 const std::string n = "data/item/" + std::to_string(i * 3) + ".spr";
                 std::string bs = n;
                 std::replace(bs.begin(), bs.end(), '/', '\\');
                 vesktest::WriteFile(A + "/gpf/" + n,
                                     NameContent(bs + "#gpf", i % 5 ? 30 + 17 * i : 90000 + i));
             }
             const auto r = vesktest::RunTool({"grf", "add", A + "/p.gpf", A + "/gpf"});
             EXPECT_EQ(r.exitCode, 0) << r.err;
             return std::vector<std::string>{"apply", A + "/p.gpf",    "--game-dir",
                                             G,       "--default-grf", "data.grf"};
         },
         "data.grf", true},
        {"patch of many entries applied",
         [](const std::string& G, const std::string& A) {
             for (int i = 0; i < 200; ++i) {
                 const std::string n = "data/many/" + std::to_string(i) + ".txt";
                 std::string bs = n;
                 std::replace(bs.begin(), bs.end(), '/', '\\');
                 // Some do not compress: the mid-sized ones fill the write
                 // stage, the large ones are written on their own.
                 vesktest::WriteFile(A + "/many/" + n,
                                     i % 40 == 0  ? Noise(300000 + i, i)
                                     : i % 8 == 0 ? Noise(60000 + i, i)
                                                  : NameContent(bs + "#many", 100 + 7 * i));
             }
             const auto r = vesktest::RunTool({"mkpatch", "-o", A + "/many.vsk", "--grf",
                                               "data.grf", "--delete", "data/item/2.spr",
                                               "--delete", "data/item/24.spr", A + "/many"});
             EXPECT_EQ(r.exitCode, 0) << r.err;
             return std::vector<std::string>{"apply", A + "/many.vsk", "--game-dir", G};
         },
         "data.grf", true},
        {"patch applied to an archive of 64-bit offsets",
         [](const std::string& G, const std::string& A) {
             const auto r =
                 vesktest::RunTool({"grf", "repack", G + "/data.grf", "--version", "0x300"});
             EXPECT_EQ(r.exitCode, 0) << r.err;
             return std::vector<std::string>{"apply", MakePatch(A), "--game-dir", G};
         },
         "data.grf", true},
        {"patch applied to an archive it creates",
         [](const std::string& G, const std::string& A) {
             vesktest::WriteFile(A + "/other/data/o.txt", NameContent("data\\o.txt", 7000));
             const auto r = vesktest::RunTool(
                 {"mkpatch", "-o", A + "/o.vsk", "--grf", "other.grf", A + "/other"});
             EXPECT_EQ(r.exitCode, 0) << r.err;
             return std::vector<std::string>{"apply", A + "/o.vsk", "--game-dir", G};
         },
         "other.grf", true},
    };
    return paths;
}

// The check of one state: the archive all as before or all as after.
std::string CheckState(const std::string& Dir, const std::string& Archive, const TEntries& Before,
                       const TEntries& After) {
    std::string fault;
    const TEntries now = ReadArchive(Dir + "/" + Archive, fault);
    if (!fault.empty()) return fault;
    if (now != Before && now != After)
        return "the archive is neither as before (" + Describe(Before) + ") nor as after (" +
               Describe(After) + "): " + Describe(now);
    return {};
}

struct TRecorded {
    vesktest::TempDir game, aside;
    TEntries before, after;
    std::unique_ptr<TCrashRecording> rec;
    std::vector<std::string> argv;
};

// Runs a path once, recorded, in a fresh game folder.
void RecordPath(const TPath& P, TRecorded& R, int DropSync = 0) {
    MakeBaseArchive(R.game / "data.grf");
    std::string fault;
    R.before = ReadArchive(R.game / P.archive, fault);
    ASSERT_EQ(fault, "");
    R.argv = P.args(R.game.path(), R.aside.path());
    R.argv.insert(R.argv.begin(), vesktest::ToolPath());
    R.rec = std::make_unique<TCrashRecording>(R.game.path());
    ASSERT_EQ(R.rec->Run(R.argv, DropSync), 0) << R.rec->Output();
    R.after = ReadArchive(R.game / P.archive, fault);
    ASSERT_EQ(fault, "");
    // (Not printed: the contents are large.)
    ASSERT_EQ(R.before != R.after, P.changes);
}

} // namespace

class GrfPowerCut : public ::testing::TestWithParam<size_t> {};

TEST_P(GrfPowerCut, EveryCutLeavesTheArchiveAsBeforeOrAsAfter) {
    const TPath& p = Paths()[GetParam()];
    SCOPED_TRACE(p.what);
    TRecorded r;
    ASSERT_NO_FATAL_FAILURE(RecordPath(p, r));
    ASSERT_GT(r.rec->SyncCount(), 0u);
    size_t states = 0, reruns = 0;
    const std::string fault = vesktest::CheckCrashStates(
        *r.rec, {},
        [&](const std::string& Dir) {
            std::string f = CheckState(Dir, p.archive, r.before, r.after);
            // A step run again after a cut ends where the uninterrupted one
            // did, and removes what the cut left (every state with something
            // left, every tenth of the others: each run is a process).
            auto stray = [&] {
                for (const std::string& n : vesktest::ListTree(Dir))
                    if (n != "data.grf" && n != p.archive && n != ".vesk.lock") return n;
                return std::string();
            };
            if (f.empty() && p.rerun && (states % 10 == 0 || !stray().empty())) {
                std::vector<std::string> again = r.argv;
                for (auto& a : again)
                    if (a.compare(0, r.game.path().size(), r.game.path()) == 0)
                        a = Dir + a.substr(r.game.path().size());
                const auto res = vesktest::Run(again);
                ++reruns;
                std::string g;
                if (res.exitCode != 0) return "the run again fails: " + res.err;
                if (ReadArchive(Dir + "/" + p.archive, g) != r.after || !g.empty())
                    return std::string("the run again does not reach the result ") + g;
                if (const std::string left = stray(); !left.empty())
                    return "the run again leaves " + left;
            }
            return f;
        },
        states);
    EXPECT_EQ(fault, "");
    std::cout << "[ states   ] " << p.what << ": " << r.rec->OpCount() << " operations, " << states
              << " states checked" << (reruns ? ", " : "")
              << (reruns ? std::to_string(reruns) + " run again" : "") << "\n";
}

std::string PathName(const ::testing::TestParamInfo<size_t>& Info) {
    static const char* const kNames[] = {"Apply",
                                         "AddOne",
                                         "AddFolder",
                                         "Remove",
                                         "Move",
                                         "Repack",
                                         "AddToNewArchive",
                                         "ApplyGrf",
                                         "ApplyMany",
                                         "Apply64BitOffsets",
                                         "ApplyToNewArchive"};
    return kNames[Info.param];
}

INSTANTIATE_TEST_SUITE_P(Paths, GrfPowerCut, ::testing::Range<size_t>(0, 11), PathName);

// The harness itself: the same step with the flush that makes the new table
// durable before the header names it left out must be caught, through the
// tool and through the patcher.
TEST(GrfPowerCutHarness, AMissingTableFlushIsCaught) {
    for (const size_t which : {size_t{1}, size_t{0}}) {
        const TPath& p = Paths()[which];
        SCOPED_TRACE(p.what);
        // Which flush that is: the last one before the header's write.
        int drop = 0;
        {
            TRecorded clean;
            ASSERT_NO_FATAL_FAILURE(RecordPath(p, clean));
            int syncs = 0;
            for (size_t i = 0; i < clean.rec->OpCount(); ++i) {
                const char k = clean.rec->Kind(i);
                if (k == 'S' || k == 'Y' || k == 'D') ++syncs;
                if (k == 'W' && clean.rec->Offset(i) == 30 && clean.rec->Length(i) == 12) {
                    drop = syncs;
                    break;
                }
            }
        }
        ASSERT_GT(drop, 0) << "no flush before the header's write";
        TRecorded r;
        ASSERT_NO_FATAL_FAILURE(RecordPath(p, r, drop));
        size_t states = 0;
        const std::string fault = vesktest::CheckCrashStates(
            *r.rec, {},
            [&](const std::string& Dir) { return CheckState(Dir, p.archive, r.before, r.after); },
            states);
        EXPECT_NE(fault, "") << "the missing flush went unseen in " << states << " states";
        std::cout << "[ planted  ] flush " << drop << " left out, caught: " << fault << "\n";
    }
}
