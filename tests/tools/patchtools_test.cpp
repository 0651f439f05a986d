// Patches made from two GRF versions and applied with the patcher's own
// apply, patch listings of every kind, names typed with "/" in GRF archives,
// and a verbose headless run against a real HTTP server.
#include "GameFixture.h"
#include "Servers.h"
#include "TestSupport.h"

#include "platform/Paths.h"
#include "storage/StorageGRF.h"
#include "storage/VeskWriter.h"

#include <algorithm>
#include <map>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vesktest;

namespace {

// Every file entry of a GRF archive, flags included, so a comparison also
// sees entries that lost their file flag.
std::map<std::string, std::string> Entries(const std::string& Path) {
    std::map<std::string, std::string> out;
    vesk::TStorageGRF g;
    EXPECT_TRUE(g.Open(Path)) << Path;
    for (auto en = g.Files().GetEnumerator(); en.MoveNext();) {
        const vesk::TGRFEntry& e = *vesk::TStorageGRF::Entry(en.Current());
        if (e.Deleted || !(e.Flags & 0x01)) continue;
        std::string content;
        EXPECT_TRUE(g.ExtractToString(en.Current(), content)) << en.Current()->Name;
        out[en.Current()->Name] = content;
    }
    return out;
}

void Copy(const std::string& From, const std::string& To) {
    WriteFile(To, ReadFile(From));
}

} // namespace

TEST(MkPatchFromTo, TurnsOldIntoNewWhenAppliedByThePatcher) {
    struct Case {
        std::string name;
        std::string oldFixture, newFixture; // third-party archives, or empty
        FileMap oldFiles, newFiles;         // otherwise built here
        std::vector<std::string> newEdits;  // "add NAME CONTENT" / "rm NAME" on the new archive
        std::vector<std::string> options;
        std::string summary;
        std::string targetGRF; // where the patch goes
    };
    const Case cases[] = {
        // The same nine files stored enciphered (0x103) and plain (0x200):
        // equal content, different bytes on disk, so nothing to patch.
        {"cipher and layout differ, content equal",
         "grf-csharp/test103.grf",
         "grf-csharp/test200.grf",
         {},
         {},
         {},
         {},
         "0 added or changed, 0 deleted, 9 unchanged",
         "data.grf"},
        {"changes",
         "grf-csharp/test200.grf",
         "grf-csharp/test200.grf",
         {},
         {},
         {"add data\\11001.txt 0123456789", "add data\\new\\fresh.txt fresh", "rm data\\balls.wav"},
         {},
         "2 added or changed, 1 deleted, 7 unchanged",
         "data.grf"},
        // A change that keeps the size is found by content.
        {"same size, other content",
         "",
         "",
         {{"data\\a.txt", "aaaa"}, {"data\\b.txt", "bbbb"}, {"data\\gone.txt", "x"}},
         {{"data\\a.txt", "aaaa"}, {"data\\b.txt", "BBBB"}, {"data\\c.txt", "c"}},
         {},
         {"--version", "0x21", "--grf", "other.grf"},
         "2 added or changed, 1 deleted, 1 unchanged",
         "other.grf"},
    };
    for (const auto& c : cases) {
        TempDir t;
        const std::string oldGrf = t / "old.grf", newGrf = t / "new.grf";
        if (!c.oldFixture.empty()) {
            if (!Exists(FixturePath("thirdparty/" + c.oldFixture))) GTEST_SKIP() << "no fixtures";
            Copy(FixturePath("thirdparty/" + c.oldFixture), oldGrf);
            Copy(FixturePath("thirdparty/" + c.newFixture), newGrf);
        } else {
            MakeGRF(oldGrf, c.oldFiles);
            MakeGRF(newGrf, c.newFiles);
        }
        for (const auto& edit : c.newEdits) {
            const size_t sp = edit.find(' '), sp2 = edit.find(' ', sp + 1);
            if (edit.rfind("add", 0) == 0) {
                WriteFile(t / "content", edit.substr(sp2 + 1));
                ASSERT_EQ(RunTool({"grf", "add", newGrf, edit.substr(sp + 1, sp2 - sp - 1),
                                   t / "content"})
                              .exitCode,
                          0);
            } else {
                ASSERT_EQ(RunTool({"grf", "rm", newGrf, edit.substr(sp + 1)}).exitCode, 0);
            }
        }
        std::vector<std::string> args = {"mkpatch", "--from", oldGrf,     "--to",
                                         newGrf,    "-o",     t / "p.vsk"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult made = RunTool(args);
        ASSERT_EQ(made.exitCode, 0) << c.name << made.err;
        EXPECT_NE(made.out.find(c.summary), std::string::npos) << c.name << made.out;

        // The patcher's own apply, onto a game folder holding OLD.
        Copy(oldGrf, t / ("game/" + c.targetGRF));
        const RunResult applied =
            RunTool({"apply", t / "p.vsk", "--game-dir", t / "game", "--default-grf", "data.grf"});
        ASSERT_EQ(applied.exitCode, 0) << c.name << applied.err;
        const auto want = Entries(newGrf);
        const auto got = Entries(t / ("game/" + c.targetGRF));
        EXPECT_EQ(got.size(), want.size()) << c.name;
        for (const auto& [name, content] : want) {
            auto it = got.find(name);
            ASSERT_NE(it, got.end()) << c.name << ": " << name;
            EXPECT_EQ(it->second, content) << c.name << ": " << name;
        }
    }
}

TEST(MkPatchFromTo, RefusesWhatItCannotDo) {
    TempDir t;
    MakeGRF(t / "a.grf", {{"x", "1"}});
    const std::vector<std::vector<std::string>> usage = {
        {"mkpatch", "--from", t / "a.grf", "-o", t / "p"},
        {"mkpatch", "--from", t / "a.grf", "--to", t / "a.grf", "-o", t / "p", t.path()},
        {"mkpatch", "--from", t / "a.grf", "--to", t / "a.grf", "-o", t / "p", "--files"},
    };
    for (const auto& a : usage)
        EXPECT_EQ(RunTool(a).exitCode, 2);
    RunResult r =
        RunTool({"mkpatch", "--from", t / "a.grf", "--to", t / "none.grf", "-o", t / "p"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no such file"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(t / "none.grf")); // not created by opening it
    // Deletions cannot go into version 0x20: no partial output is left.
    MakeGRF(t / "b.grf", {});
    r = RunTool({"mkpatch", "--from", t / "a.grf", "--to", t / "b.grf", "-o", t / "p", "--version",
                 "0x20"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(Exists(t / "p"));
}

TEST(PatchLs, ListsEveryKindInApplyOrder) {
    TempDir t;
    WriteFile(t / "src/data/a.txt", "alpha");
    WriteFile(t / "src/data/sub/b.txt", "bb");
    struct Case {
        std::vector<std::string> make;
        std::string listing;
    };
    const Case cases[] = {
        {{"mkpatch", "--version", "0x10", "-o", t / "p"},
         "kind: patch archive 0x10\ntarget: default GRF\nentries: 2\n"
         "add\tdata\\a.txt\t5\t13\nadd\tdata\\sub\\b.txt\t2\t10\n"},
        {{"mkpatch", "--version", "0x20", "--grf", "other.grf", "-o", t / "p"},
         "kind: patch archive 0x20\ntarget: GRF other.grf\nentries: 2\n"
         "add\tdata\\a.txt\t5\t13\nadd\tdata\\sub\\b.txt\t2\t10\n"},
        {{"mkpatch", "--version", "0x21", "--files", "--delete", "old.txt", "-o", t / "p"},
         "kind: patch archive 0x21\ntarget: game folder\nentries: 3\n"
         "delete\told.txt\t-\t-\nadd\tdata\\a.txt\t5\t13\nadd\tdata\\sub\\b.txt\t2\t10\n"},
        {{"mkrgz", "-o", t / "p"},
         "kind: RGZ archive\ntarget: game folder\nentries: 4\n"
         "folder\tdata\t-\t-\nadd\tdata\\a.txt\t5\t-\nfolder\tdata\\sub\t-\t-\n"
         "add\tdata\\sub\\b.txt\t2\t-\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.make;
        args.push_back(t / "src");
        ASSERT_EQ(RunTool(args).exitCode, 0);
        const RunResult r = RunTool({"patch", "ls", t / "p"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.listing);
    }
    // Version 0x30 lists its table in the order the patcher walks it, which
    // follows the names' hashes: compare as a set, deletion included.
    ASSERT_EQ(RunTool({"mkpatch", "--delete", "data\\old.txt", "-o", t / "p", t / "src"}).exitCode,
              0);
    RunResult r = RunTool({"patch", "ls", t / "p"});
    EXPECT_EQ(r.out.rfind("kind: patch archive 0x30\ntarget: default GRF\nentries: 3\n", 0), 0u)
        << r.out;
    for (const char* line : {"\ndelete\tdata\\old.txt\t-\t-\n", "\nadd\tdata\\a.txt\t5\t13\n",
                             "\nadd\tdata\\sub\\b.txt\t2\t10\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;

    // A GRF/GPF archive: file entries are added, folder entries listed.
    if (Exists(FixturePath("thirdparty/grf-loader/with-files.grf"))) {
        Copy(FixturePath("thirdparty/grf-loader/with-files.grf"), t / "w.grf");
        r = RunTool({"patch", "ls", t / "w.grf"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out.rfind("kind: GRF archive 0x200\ntarget: default GRF\nentries: 7\n", 0), 0u)
            << r.out;
        EXPECT_NE(r.out.find("\nadd\tcompressed\t74\t16\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nfolder\t"), std::string::npos) << r.out;
    }

    // Not an archive, a damaged one.
    WriteFile(t / "page.gpf", "<html>404</html>");
    r = RunTool({"patch", "ls", t / "page.gpf"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("not recognised as an archive"), std::string::npos) << r.err;
    ASSERT_EQ(RunTool({"mkrgz", "-o", t / "p", t / "src"}).exitCode, 0);
    std::string rgz = ReadFile(t / "p");
    rgz[rgz.size() - 3] ^= 0x55; // the trailer's checksum
    WriteFile(t / "p", rgz);
    r = RunTool({"patch", "ls", t / "p"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("damaged: data error"), std::string::npos) << r.err;
}

TEST(GrfNames, SlashTypedIsStoredAsBackslash) {
    TempDir t;
    const std::string grf = t / "g.grf";
    WriteFile(t / "a.txt", "A");
    ASSERT_EQ(RunTool({"grf", "add", grf, "data/texture/a.txt", t / "a.txt"}).exitCode, 0);
    EXPECT_EQ(RunTool({"grf", "ls", grf}).out, "data\\texture\\a.txt\t1\t9\t0x01\n");
    ASSERT_EQ(RunTool({"grf", "mv", grf, "data/texture/a.txt", "data/b.txt"}).exitCode, 0);
    EXPECT_EQ(RunTool({"grf", "ls", grf}).out, "data\\b.txt\t1\t9\t0x01\n");
    RunResult r = RunTool({"grf", "extract", grf, "data/b.txt", "-C", t / "out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(t / "out/data/b.txt"), "A");
    ASSERT_EQ(RunTool({"grf", "rm", grf, "data/b.txt"}).exitCode, 0);
    EXPECT_EQ(RunTool({"grf", "ls", grf}).out, "");
}

// A deletion typed with "/" used to be stored as typed: in a GRF archive it
// matched no entry, deleted nothing, and the patch was applied "successfully".
// It is stored with "\\" like every name inside archives, and patch ls
// --against shows the deletions that match nothing in the archive meant.
TEST(GrfNames, DeletionsTypedWithSlashDeleteFromTheArchive) {
    TempDir t;
    WriteFile(t / "src/data/new.txt", "new");
    WriteFile(t / "x", "x");
    vesk::ForceDirectories(t / "game");
    const std::string grf = t / "game/main.grf";
    for (const char* name : {"data/x.txt", "data/y.txt"})
        ASSERT_EQ(RunTool({"grf", "add", grf, name, t / "x"}).exitCode, 0);

    RunResult r = RunTool({"mkpatch", "--version", "0x21", "--delete", "data/x.txt", "--delete",
                           "data\\gone.txt", "-o", t / "p.vsk", t / "src"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(RunTool({"patch", "ls", t / "p.vsk"}).out,
              "kind: patch archive 0x21\ntarget: default GRF\nentries: 3\n"
              "delete\tdata\\x.txt\t-\t-\ndelete\tdata\\gone.txt\t-\t-\n"
              "add\tdata\\new.txt\t3\t11\n");

    // Against the archive: one deletion matches nothing there.
    r = RunTool({"patch", "ls", t / "p.vsk", "--against", grf});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "kind: patch archive 0x21\ntarget: default GRF\nentries: 3\n"
                     "delete\tdata\\x.txt\t-\t-\ndelete\tdata\\gone.txt\t-\t-\n"
                     "add\tdata\\new.txt\t3\t11\n"
                     "unmatched deletions: 1\nunmatched\tdata\\gone.txt\n");

    r = RunTool({"apply", t / "p.vsk", "--game-dir", t / "game", "--default-grf", "main.grf"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Entries(grf),
              (std::map<std::string, std::string>{{"data\\new.txt", "new"}, {"data\\y.txt", "x"}}));

    // A deletion stored with "/" by an older tool is shown with the name the
    // archive has; every deletion matching: exit 0 and a count of 0.
    vesk::TVeskWriteOptions o;
    o.Version = 0x30;
    vesk::WriteVeskArchive(t / "old.vsk", o, {}, {"data/y.txt"});
    r = RunTool({"patch", "ls", t / "old.vsk", "--against", grf});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("\nunmatched deletions: 1\nunmatched\tdata/y.txt\t(" + grf +
                         " has data\\y.txt)\n"),
              std::string::npos)
        << r.out;
    vesk::WriteVeskArchive(t / "good.vsk", o, {}, {"data\\y.txt"});
    r = RunTool({"patch", "ls", t / "good.vsk", "--against", grf});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\nunmatched deletions: 0\n"), std::string::npos) << r.out;

    // A game folder as the target of a patch for its files.
    WriteFile(t / "game/data/here.txt", "h");
    ASSERT_EQ(RunTool({"mkpatch", "--files", "--delete", "data/here.txt", "--delete",
                       "data/absent.txt", "-o", t / "f.vsk", t / "src"})
                  .exitCode,
              0);
    r = RunTool({"patch", "ls", t / "f.vsk", "--against", t / "game"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("\nunmatched deletions: 1\nunmatched\tdata\\absent.txt\n"),
              std::string::npos)
        << r.out;

    // A target that is not there is not created.
    r = RunTool({"patch", "ls", t / "p.vsk", "--against", t / "none.grf"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no such file or folder"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(t / "none.grf"));
    EXPECT_EQ(RunTool({"patch", "ls", t / "p.vsk", "--against"}).exitCode, 2);
}

// grf add ARCHIVE DIR stores a whole folder in one save: names relative to
// the folder with "\\" between folders, existing entries replaced.
TEST(GrfAddFolder, StoresEveryFileUnderTheFolderInOneSave) {
    TempDir t;
    const std::string grf = t / "g.grf";
    WriteFile(t / "one", "first version");
    ASSERT_EQ(RunTool({"grf", "add", grf, "data\\a.txt", t / "one"}).exitCode, 0);
    ASSERT_EQ(RunTool({"grf", "add", grf, "kept.txt", t / "one"}).exitCode, 0);
    std::map<std::string, std::string> want = {{"kept.txt", "first version"}};
    for (int i = 0; i < 300; ++i) {
        const std::string rel = "data/sub" + std::to_string(i % 7) + "/f" + std::to_string(i);
        const std::string content = std::string(size_t(i) * 37, char('a' + i % 26));
        WriteFile(t / "tree/" + rel, content);
        std::string stored = rel;
        std::replace(stored.begin(), stored.end(), '/', '\\');
        want[stored] = content;
    }
    WriteFile(t / "tree/data/a.txt", "second version");
    want["data\\a.txt"] = "second version";
    // A file nobody may write is read all the same.
    ASSERT_EQ(::chmod((t / "tree/data/sub0/f0").c_str(), 0444), 0);
    RunResult r = RunTool({"grf", "add", grf, t / "tree"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "added 301 files to " + grf + "\n");
    EXPECT_EQ(Entries(grf), want);
    r = RunTool({"grf", "info", grf});
    EXPECT_NE(r.out.find("entries: 302\n"), std::string::npos) << r.out;

    // The archive inside the folder is not added to itself.
    WriteFile(t / "self/x.txt", "x");
    r = RunTool({"grf", "add", t / "self/in.grf", t / "self"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = RunTool({"grf", "add", t / "self/in.grf", t / "self"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "added 1 files to " + t / "self/in.grf" + "\n");
    EXPECT_EQ(Entries(t / "self/in.grf"), (std::map<std::string, std::string>{{"x.txt", "x"}}));

    // Not a folder; a folder with things that are no files.
    r = RunTool({"grf", "add", grf, t / "nothing"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("is no folder"), std::string::npos) << r.err;
    WriteFile(t / "bad/ok.txt", "ok");
    ASSERT_EQ(::mkfifo((t / "bad/pipe").c_str(), 0644), 0);
    ASSERT_EQ(::symlink((t / "missing").c_str(), (t / "bad/zz-dangling").c_str()), 0);
    r = RunTool({"grf", "add", grf, t / "bad"});
    EXPECT_EQ(r.exitCode, 0) << r.err; // neither a pipe nor a dangling link is a file
    EXPECT_EQ(r.out, "added 1 files to " + grf + "\n");
    EXPECT_EQ(Entries(grf).at("ok.txt"), "ok");
}

TEST(RunVerbose, ShowsEveryAddressTheAnswersAndEachPatchApplied) {
    TempDir server, game, home;
    HttpServer http(server.path());
    RemoteIni remote;
    remote.FileURL = http.url("files/");
    WriteFile(server / "remote.ini", remote.Text());
    MakeGRF(server / "files/1.gpf", {{"data\\a.txt", "A"}, {"data\\b.txt", "B"}});
    MakeVeskPatch(server / "files/2.vsk", 0x30, {{"data\\c.txt", "C"}});
    WriteFile(server / "patchlist.txt", "1 1.gpf\n2 2.vsk\n3 missing.gpf\n");
    ConfigIni ini;
    ini.RootURL = http.url("");
    MakeContainer(home / "game.conf", ini.Text());

    RunResult r =
        RunTool({"run", "--verbose", "--game-dir", game.path(), "--container", home / "game.conf"});
    EXPECT_EQ(r.exitCode, 1);
    const std::string remoteSize = std::to_string(vesk::FileSizeOf(server / "remote.ini"));
    for (const std::string& line : {
             "fetched " + http.url("remote.ini") + ": status 200, " + remoteSize + " bytes\n",
             "fetched " + http.url("patchlist.txt") + ": status 200, " +
                 std::to_string(vesk::FileSizeOf(server / "patchlist.txt")) + " bytes\n",
             "fetched " + http.url("files/1.gpf") + ": status 200, " +
                 std::to_string(vesk::FileSizeOf(server / "files/1.gpf")) + " bytes\n",
             std::string("applied patch 1 1.gpf: 2 entries\n"),
             std::string("applied patch 2 2.vsk: 1 entry\n"),
             "failed to fetch " + http.url("files/missing.gpf") + ": status 404, ",
         })
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    // Without --verbose none of it.
    r = RunTool({"run", "--game-dir", game.path(), "--container", home / "game.conf"});
    EXPECT_EQ(r.err.find("fetched "), std::string::npos) << r.err;

    // A run that completes but cannot start the game client exits 1.
    WriteFile(server / "patchlist.txt", "1 1.gpf\n2 2.vsk\n");
    r = RunTool({"run", "--start", "--game-dir", game.path(), "--container", home / "game.conf"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot start the game client 'game.sh'"), std::string::npos) << r.err;
    WriteFile(game / "game.sh", "#!/bin/sh\ntouch started\n");
    ::chmod((game / "game.sh").c_str(), 0755);
    r = RunTool({"run", "--start", "--game-dir", game.path(), "--container", home / "game.conf"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}
