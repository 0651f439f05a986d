#include "SealedFolder.h"
#include "TestSupport.h"
#include "platform/Paths.h"
#include "platform/SafeDir.h"
#include "platform/Streams.h"
#include "platform/ZlibUtil.h"
#include "storage/StorageGRF.h"
#include "storage/StorageManager.h"
#include "storage/VeskWriter.h"

#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vesk;

namespace {

// A game folder, a folder to make patches from and a manager pointed at them.
struct Install {
    vesktest::TempDir root;
    std::string game = root / "game";
    TStorageManager m;
    Install() {
        ForceDirectories(game);
        m.SetGameDir(game);
        m.SetDefaultGRF("main.grf");
    }
    std::string Patch(const std::map<std::string, std::string>& files,
                      const std::vector<std::string>& deletions, uint16_t version = 0x30,
                      TVeskDataType type = dtGRF, const std::string& grf = "",
                      const std::string& out = "p.vsk") {
        const std::string src = root / ("src-" + out);
        vesktest::RemoveTree(src);
        ForceDirectories(src);
        std::vector<TTreeFile> list;
        for (const auto& [name, content] : files) {
            vesktest::WriteFile(src + "/f" + std::to_string(list.size()), content);
            list.push_back({name, src + "/f" + std::to_string(list.size())});
        }
        TVeskWriteOptions o;
        o.Version = version;
        o.TargetType = type;
        o.TargetGRF = grf;
        WriteVeskArchive(root / out, o, list, deletions);
        return root / out;
    }
};

std::map<std::string, std::string> GrfContent(const std::string& path) {
    TStorageGRF g;
    EXPECT_TRUE(g.Open(path));
    std::map<std::string, std::string> out;
    for (auto en = g.Files().GetEnumerator(); en.MoveNext();) {
        PLeaf leaf = en.Current();
        if (TStorageGRF::Entry(leaf)->Deleted || !(TStorageGRF::Entry(leaf)->Flags & 1)) continue;
        std::string s;
        EXPECT_TRUE(g.ExtractToString(leaf, s)) << leaf->Name;
        out[leaf->Name] = s;
    }
    return out;
}

void SeedGrf(const std::string& path, const std::map<std::string, std::string>& files) {
    TStorageGRF g;
    ASSERT_TRUE(g.Open(path));
    for (const auto& [name, content] : files) {
        TMemoryStream d(content);
        ASSERT_TRUE(g.Add(name, d));
    }
    ASSERT_TRUE(g.Save());
}

} // namespace

TEST(StorageManager, PatchArchivesOfEveryVersionGoIntoTheDefaultGRF) {
    for (uint16_t v : {0x10, 0x20, 0x21, 0x30}) {
        SCOPED_TRACE(v);
        Install s;
        SeedGrf(s.game + "/main.grf", {{"data\\old.txt", "old"}, {"data\\kept.txt", "kept"}});
        std::vector<std::string> del;
        if (v >= 0x21) del = {"data\\old.txt", "data\\never-there.txt"};
        auto p = s.Patch({{"data\\new.txt", "new"}, {"data\\kept.txt", "replaced"}}, del, v);
        ASSERT_TRUE(s.m.PatchFile(p));
        std::map<std::string, std::string> want = {{"data\\new.txt", "new"},
                                                   {"data\\kept.txt", "replaced"}};
        if (v < 0x21) want["data\\old.txt"] = "old";
        EXPECT_EQ(GrfContent(s.game + "/main.grf"), want);
        EXPECT_EQ(s.m.LastError(), seSuccess);
    }
}

TEST(StorageManager, NamedTargetGRFIsCreatedInTheGameFolder) {
    Install s;
    auto p = s.Patch({{"a.txt", "A"}}, {}, 0x30, dtGRF, "extra.grf");
    ASSERT_TRUE(s.m.PatchFile(p));
    EXPECT_EQ(GrfContent(s.game + "/extra.grf"),
              (std::map<std::string, std::string>{{"a.txt", "A"}}));
    EXPECT_FALSE(vesktest::Exists(s.game + "/main.grf"));
}

// A new target archive is written under a temporary name and moved into
// place without replacing one another patcher made meanwhile. File systems
// without RENAME_NOREPLACE (FUSE mounts of a Windows partition) take the
// fallbacks: a hard link, or a look and a rename.
TEST(StorageManager, NewTargetGRFOnFileSystemsWithoutNoReplaceRenames) {
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        SetRenameFallbackForTests(level);
        Install s;
        auto p = s.Patch({{"a.txt", "A"}}, {}, 0x30, dtGRF, "extra.grf");
        EXPECT_TRUE(s.m.PatchFile(p)) << s.m.ErrorText();
        EXPECT_EQ(GrfContent(s.game + "/extra.grf"),
                  (std::map<std::string, std::string>{{"a.txt", "A"}}));
        EXPECT_EQ(ListDirectory(s.game), std::vector<std::string>{"extra.grf"});
    }
    SetRenameFallbackForTests(0);
}

TEST(StorageManager, FileTargetWritesAndDeletesGameFiles) {
    Install s;
    vesktest::WriteFile(s.game + "/obsolete.dll", "x");
    for (uint16_t v : {0x21, 0x30}) {
        auto p = s.Patch({{"bin\\client.ini", "ini" + std::to_string(v)}}, {"obsolete.dll", "nope"},
                         v, dtFile);
        ASSERT_TRUE(s.m.PatchFile(p)) << s.m.ErrorText();
        EXPECT_EQ(vesktest::ReadFile(s.game + "/bin/client.ini"), "ini" + std::to_string(v));
        EXPECT_FALSE(vesktest::Exists(s.game + "/obsolete.dll"));
    }
    EXPECT_EQ(s.m.ExtractCount(), 3u);
}

TEST(StorageManager, RGZLandsInTheGameFolderAndReplacesBusyFiles) {
    Install s;
    vesktest::WriteFile(s.root / "rsrc/data/new/deep.txt", "deep");
    vesktest::WriteFile(s.root / "rsrc/busy.txt", "new");
    WriteRGZArchive(s.root / "p.rgz", CollectTreeFiles(s.root / "rsrc"));
    vesktest::WriteFile(s.game + "/busy.txt", "old");
    TFileStream other(s.game + "/busy.txt", fmOpenReadWrite);
    ASSERT_TRUE(other.TryLock(true));
    ASSERT_TRUE(s.m.PatchFile(s.root / "p.rgz")) << s.m.ErrorText();
    EXPECT_EQ(vesktest::ReadFile(s.game + "/data/new/deep.txt"), "deep");
    // A locked file is no reason to leave it old: it is replaced by a rename.
    EXPECT_EQ(vesktest::ReadFile(s.game + "/busy.txt"), "new");
    EXPECT_FALSE(vesktest::Exists(s.root / "p.rgz.temp"));
}

// A patch for the game folder replaces a program that is running from it and
// a file without write permission; when a file cannot be replaced at all
// (its folder is not writable), the patch fails instead of passing for
// applied.
TEST(StorageManager, RunningProgramsAndReadOnlyFilesArePatched) {
    Install s;
    vesktest::WriteFile(s.game + "/client", vesktest::ReadFile("/bin/sleep"));
    ASSERT_EQ(::chmod((s.game + "/client").c_str(), 0755), 0);
    vesktest::WriteFile(s.game + "/data/ro.txt", "old");
    ASSERT_EQ(::chmod((s.game + "/data/ro.txt").c_str(), 0444), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string prog = s.game + "/client";
        ::execl(prog.c_str(), prog.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Wait for the program to run from there (writing it in place fails
    // with ETXTBSY from then on).
    bool busy = false;
    for (int i = 0; i < 1000 && !busy; ++i) {
        char exe[4096] = {};
        busy = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) >
                   0 &&
               std::string(exe).find("/game/client") != std::string::npos;
        if (!busy) ::usleep(5000);
    }
    ASSERT_TRUE(busy);
    for (uint16_t v : {0x21, 0x30}) {
        SCOPED_TRACE(v);
        const std::string tag = std::to_string(v);
        auto p =
            s.Patch({{"client", "client " + tag}, {"data\\ro.txt", "ro " + tag}}, {}, v, dtFile);
        ASSERT_TRUE(s.m.PatchFile(p)) << s.m.ErrorText();
        EXPECT_EQ(vesktest::ReadFile(s.game + "/client"), "client " + tag);
        EXPECT_EQ(vesktest::ReadFile(s.game + "/data/ro.txt"), "ro " + tag);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the running program was disturbed";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);

    vesktest::SealedFolder seal(s.game + "/data");
    if (!seal.Sealed()) GTEST_SKIP() << seal.Why();
    auto q = s.Patch({{"a.txt", "a"}, {"data\\ro.txt", "sealed"}}, {}, 0x21, dtFile, "", "q.vsk");
    EXPECT_FALSE(s.m.PatchFile(q));
    EXPECT_EQ(s.m.LastError(), seWriteFailed);
    EXPECT_EQ(s.m.ErrorText(),
              std::string("Cannot write data/ro.txt: ") + std::strerror(seal.Error()));
    EXPECT_EQ(vesktest::ReadFile(s.game + "/data/ro.txt"), "ro 48");
}

// A patch whose entry does not inflate to its recorded size fails and keeps
// the file it would have replaced: a cut entry used to replace a whole file
// with a short one while the patch counted as applied. Small entries are
// inflated ahead of their writing, large ones while written: both are
// checked, in every layout, and the single-file extraction of the updates too.
TEST(StorageManager, DamagedEntriesFailThePatchAndKeepTheOldFile) {
    const std::string small = "small content, inflated ahead";
    std::string large(3 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 7) ^ (i >> 9));
    struct Damage {
        const char* what;
        std::function<void(std::string& Stored, uint32_t& Real)> Apply;
    } damages[] = {
        {"stream cut short", [](std::string& z, uint32_t&) { z.resize(z.size() * 2 / 3); }},
        {"byte flipped", [](std::string& z, uint32_t&) { z[z.size() / 2] ^= 0x5A; }},
        {"recorded size larger", [](std::string&, uint32_t& r) { r += 1; }},
        {"recorded size smaller", [](std::string&, uint32_t& r) { r -= 1; }},
        {"no zlib stream", [](std::string& z, uint32_t&) { z = "plain bytes, no zlib"; }},
    };
    const std::string* const contents[] = {&small, &large};
    for (const std::string* content : contents) {
        for (const auto& d : damages) {
            for (uint16_t v : {0x10, 0x21, 0x30}) {
                SCOPED_TRACE(std::string(d.what) + (content == &large ? ", large" : ", small") +
                             ", version " + std::to_string(v));
                Install s;
                vesktest::WriteFile(s.game + "/data/a.txt", "old a");
                vesktest::WriteFile(s.game + "/data/b.txt", "old b");
                std::string stored = DeflateBuffer(*content);
                uint32_t real = uint32_t(content->size());
                d.Apply(stored, real);
                std::vector<TTreeFile> files(1);
                files[0].Name = "data\\b.txt";
                files[0].WriteStored = [&](TStream& Out) {
                    Out.WriteBuffer(stored.data(), stored.size());
                    return real;
                };
                TVeskWriteOptions o;
                o.Version = v;
                o.TargetType = dtFile;
                WriteVeskArchive(s.root / "p.vsk", o, files, {});
                EXPECT_FALSE(s.m.PatchFile(s.root / "p.vsk"));
                EXPECT_EQ(s.m.LastError(), seDataCorrupt);
                EXPECT_EQ(s.m.ErrorFile(), s.root / "p.vsk");
                EXPECT_EQ(s.m.ErrorText(),
                          s.root / "p.vsk" + " is corrupted: entry data\\b.txt is damaged");
                EXPECT_EQ(vesktest::ReadFile(s.game + "/data/b.txt"), "old b");
                EXPECT_EQ(vesktest::ListTree(s.game),
                          (std::vector<std::string>{"data/a.txt", "data/b.txt"}));
                // An update taken from such an archive is refused the same way.
                EXPECT_FALSE(s.m.ExtractSingleFile(s.root / "p.vsk", "data/a.txt"));
                EXPECT_EQ(s.m.LastError(), seDataCorrupt);
                EXPECT_EQ(vesktest::ReadFile(s.game + "/data/a.txt"), "old a");
            }
        }
    }
}

// The read-ahead thread of a folder patch hands batches of entries over and
// takes the applied ones back for reuse; those spare batches belonged to the
// applying call, and an error raised while applying (here by the stop check)
// freed them while the thread still used them. The patch is laid out so that
// the thread is held on a large batch while small ones are applied: the
// error comes with a spare batch waiting.
TEST(StorageManager, AnErrorRaisedWhileApplyingEndsTheReadAheadCleanly) {
    Install s;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 200; ++i)
        files["a" + std::to_string(1000 + i)] = "small " + std::to_string(i);
    for (int i = 0; i < 64; ++i)
        files["b" + std::to_string(1000 + i)] = std::string(256 * 1024, char('a' + i % 26));
    auto p = s.Patch(files, {}, 0x21, dtFile);
    for (int throwAt : {1, 65, 130}) {
        SCOPED_TRACE(throwAt);
        int calls = 0;
        s.m.SetStopCheck([&] {
            if (++calls == throwAt) throw std::runtime_error("raised while applying");
            return false;
        });
        EXPECT_THROW(s.m.PatchFile(p), std::runtime_error);
        EXPECT_EQ(calls, throwAt);
    }
    // The manager goes on as before.
    s.m.SetStopCheck(nullptr);
    ASSERT_TRUE(s.m.PatchFile(p)) << s.m.ErrorText();
    EXPECT_EQ(vesktest::ListTree(s.game).size(), files.size());
}

TEST(StorageManager, GRFAndGPFArchivesMergeIntoTheDefaultGRF) {
    // The 0x102 archive has enciphered names and entries; merged, every
    // entry reads back as the plain 0x200 archive holds it.
    vesktest::TempDir copies;
    ASSERT_TRUE(CopyFileReplace(vesktest::FixturePath("thirdparty/grf-csharp/test200.grf"),
                                copies / "plain.grf"));
    const auto plain = GrfContent(copies / "plain.grf");
    ASSERT_EQ(plain.size(), 9u);
    for (const char* src : {"test102.grf", "test103.grf", "test200.grf"}) {
        for (const char* ext : {".grf", ".gpf"}) {
            SCOPED_TRACE(std::string(src) + ext);
            Install s;
            SeedGrf(s.game + "/main.grf", {{"data\\mine.txt", "mine"}});
            const std::string patch = s.root / (std::string("download") + ext);
            ASSERT_TRUE(CopyFileReplace(
                vesktest::FixturePath(std::string("thirdparty/grf-csharp/") + src), patch));
            ASSERT_TRUE(s.m.PatchFile(patch));
            auto want = plain;
            want["data\\mine.txt"] = "mine";
            EXPECT_EQ(GrfContent(s.game + "/main.grf"), want);
            TStorageGRF g;
            ASSERT_TRUE(g.Open(s.game + "/main.grf"));
            for (auto en = g.Files().GetEnumerator(); en.MoveNext();)
                EXPECT_EQ(TStorageGRF::Entry(en.Current())->Flags, 0x01) << en.Current()->Name;
        }
    }
}

TEST(StorageManager, FailuresSayWhatAndWhere) {
    Install s;
    // Missing archive: False, and said so (a patch that vanished must not
    // look like a failure without a reason).
    EXPECT_FALSE(s.m.PatchFile(s.root / "missing.vsk"));
    EXPECT_EQ(s.m.LastError(), seFileNotFound);
    EXPECT_EQ(s.m.ErrorText(), s.root / "missing.vsk" + " not found!");
    // Unknown kind.
    vesktest::WriteFile(s.root / "junk.bin", "this is no archive at all");
    EXPECT_FALSE(s.m.PatchFile(s.root / "junk.bin"));
    EXPECT_EQ(s.m.LastError(), seInvalidFile);
    EXPECT_EQ(s.m.ErrorFile(), s.root / "junk.bin");
    // A source that is recognised but fails to open.
    vesktest::WriteFile(s.root / "v31.vsk",
                        std::string("ASSF (C) 2007 Qubrel DEV\1\0\0\0\0\x31\0\0", 32));
    EXPECT_FALSE(s.m.PatchFile(s.root / "v31.vsk"));
    EXPECT_EQ(s.m.LastError(), seInvalidVersion);
    EXPECT_EQ(s.m.ErrorFile(), s.root / "v31.vsk");
    // The default GRF held by another process.
    SeedGrf(s.game + "/main.grf", {{"a", "a"}});
    auto p = s.Patch({{"b", "b"}}, {});
    {
        TFileStream other(s.game + "/main.grf", fmOpenReadWrite);
        ASSERT_TRUE(other.TryLock(true));
        EXPECT_FALSE(s.m.PatchFile(p));
        EXPECT_EQ(s.m.LastError(), seFileInUse);
        EXPECT_EQ(s.m.ErrorFile(), s.game + "/main.grf");
        EXPECT_EQ(PatchErrorText(s.m.LastError(), s.m.ErrorFile()), s.game + "/main.grf is in use");
    }
    EXPECT_TRUE(s.m.PatchFile(p));
    // A later success does not clear the reason.
    EXPECT_EQ(s.m.LastError(), seFileInUse);
    // No target named and no default configured.
    s.m.SetDefaultGRF("");
    EXPECT_FALSE(s.m.PatchFile(p));
    EXPECT_EQ(s.m.LastError(), seOpenFailed);
}

TEST(StorageManager, UnsafeNamesAreSkippedAndTheRestApplied) {
    Install s;
    vesktest::WriteFile(s.root / "victim.txt", "precious");
    ASSERT_EQ(::symlink(s.root.path().c_str(), (s.game + "/up").c_str()), 0);
    auto p = s.Patch({{"..\\victim.txt", "evil"},
                      {"\\tmp\\evil.txt", "evil"},
                      {"C:\\evil.txt", "evil"},
                      {"up\\victim.txt", "evil"},
                      {"good\\ok.txt", "ok"}},
                     {"..\\victim.txt", "/etc/hostname"}, 0x30, dtFile);
    ASSERT_TRUE(s.m.PatchFile(p));
    EXPECT_EQ(vesktest::ReadFile(s.game + "/good/ok.txt"), "ok");
    EXPECT_EQ(vesktest::ReadFile(s.root / "victim.txt"), "precious");
    std::map<std::string, TGamePathRefusal> refused;
    for (const auto& r : s.m.RefusedNames())
        refused[r.Name] = r.Reason;
    EXPECT_EQ(refused, (std::map<std::string, TGamePathRefusal>{{"..\\victim.txt", gsParent},
                                                                {"\\tmp\\evil.txt", gsAbsolute},
                                                                {"C:\\evil.txt", gsDrive},
                                                                {"up\\victim.txt", gsOutsideLink},
                                                                {"/etc/hostname", gsAbsolute}}));

    // A target GRF name from the archive that leaves the folder: refused whole.
    auto q = s.Patch({{"a", "a"}}, {}, 0x30, dtGRF, "..\\evil.grf", "q.vsk");
    EXPECT_FALSE(s.m.PatchFile(q));
    EXPECT_EQ(s.m.LastError(), seInvalidFile);
    EXPECT_EQ(s.m.ErrorFile(), q);
    EXPECT_FALSE(vesktest::Exists(s.root / "evil.grf"));
}

TEST(StorageManager, ExtractLimitStopsTheWalk) {
    Install s;
    auto p = s.Patch({{"a", "1"}, {"b", "2"}, {"c", "3"}}, {}, 0x21, dtFile);
    s.m.SetExtractLimit(2);
    ASSERT_TRUE(s.m.PatchFile(p));
    EXPECT_EQ(s.m.ExtractCount(), 2u);
    EXPECT_TRUE(vesktest::Exists(s.game + "/a"));
    EXPECT_TRUE(vesktest::Exists(s.game + "/b"));
    EXPECT_FALSE(vesktest::Exists(s.game + "/c"));
    EXPECT_EQ(s.m.LastFile(), "b");
}

// The name given is a configured one, UTF-8 already: "café.sh" used to be
// converted from the code page a second time and written as "cafÃ©.sh".
TEST(StorageManager, ExtractSingleFileWritesAConfiguredNameAsGiven) {
    Install s;
    auto p = s.Patch({{"whatever.exe", "client"}}, {}, 0x30, dtFile);
    ASSERT_TRUE(s.m.ExtractSingleFile(p, "caf\xC3\xA9.sh"));
    EXPECT_EQ(ListDirectory(s.game), std::vector<std::string>{"caf\xC3\xA9.sh"});
    EXPECT_EQ(vesktest::ReadFile(s.game + "/caf\xC3\xA9.sh"), "client");
}

TEST(StorageManager, ExtractSingleFileWritesOnlyTheFirstEntry) {
    Install s;
    // Sequential layout: the first entry of the walk is the first record.
    auto p = s.Patch({{"one.exe", "first"}, {"two.exe", "second"}, {"three.exe", "third"}}, {},
                     0x20, dtGRF);
    ASSERT_TRUE(s.m.ExtractSingleFile(p, "new\\client.exe"));
    EXPECT_EQ(vesktest::ReadFile(s.game + "/new/client.exe"), "first");
    EXPECT_EQ(ListDirectory(s.game).size(), 1u);
    EXPECT_EQ(s.m.LastFile(), "one.exe");

    // RGZ: the first file record, plain.
    vesktest::WriteFile(s.root / "rsrc/a.exe", "rgz-first");
    vesktest::WriteFile(s.root / "rsrc/b.exe", "rgz-second");
    WriteRGZArchive(s.root / "u.rgz", CollectTreeFiles(s.root / "rsrc"));
    ASSERT_TRUE(s.m.ExtractSingleFile(s.root / "u.rgz", "upd.exe"));
    EXPECT_EQ(vesktest::ReadFile(s.game + "/upd.exe"), "rgz-first");
    EXPECT_FALSE(vesktest::Exists(s.game + "/a.exe"));

    // Unknown kind: True, nothing written; missing: False.
    vesktest::WriteFile(s.root / "junk", "not an archive, not at all");
    EXPECT_TRUE(s.m.ExtractSingleFile(s.root / "junk", "junk.exe"));
    EXPECT_FALSE(vesktest::Exists(s.game + "/junk.exe"));
    EXPECT_FALSE(s.m.ExtractSingleFile(s.root / "absent", "x.exe"));

    // The name chosen by the caller is guarded too.
    ASSERT_TRUE(s.m.ExtractSingleFile(p, "..\\outside.exe"));
    EXPECT_FALSE(vesktest::Exists(s.root / "outside.exe"));
    ASSERT_EQ(s.m.RefusedNames().size(), 1u);
}

TEST(StorageManager, ErrorTexts) {
    struct Case {
        TStorageError e;
        std::string text;
    } cases[] = {
        {seFileNotFound, "f.grf not found!"},
        {seFileInUse, "f.grf is in use"},
        {seInvalidFile, "f.grf is an invalid file"},
        {seInvalidWatermark, "f.grf has invalid watermark"},
        {seInvalidVersion, "f.grf has invalid version"},
        {seDataCorrupt, "f.grf is corrupted"},
        {seFileChanged, "f.grf is modified"},
        {seInvalidOperation, "Invalid Operation"},
        {seInternalError, "Internal Error"},
        {seOpenFailed, "Cannot open f.grf"},
        {seSuccess, "Unknown Error"},
        {TStorageError(200), "Unknown Error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PatchErrorText(c.e, "f.grf"), c.text);
}

// Entries go from the patch archive into the GRF archive file to file; where
// the system cannot copy between the two (another file system), the plain
// copy takes over with the same result. Large entries span several steps.
TEST(StorageManager, EntriesCopiedFileToFileAlsoAcrossFileSystems) {
    std::string big(3 * 1024 * 1024 + 5, '\0');
    uint32_t seed = 9;
    for (char& c : big) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    const bool shm = ::access("/dev/shm", W_OK) == 0;
    for (bool elsewhere : {false, true}) {
        if (elsewhere && !shm) continue;
        for (uint16_t v : {0x10, 0x21, 0x30}) {
            SCOPED_TRACE(std::string(elsewhere ? "archive on /dev/shm, " : "") + "version " +
                         std::to_string(v));
            Install s;
            SeedGrf(s.game + "/main.grf", {{"data\\kept.txt", "kept"}});
            std::string p = s.Patch({{"data\\big.bin", big}, {"data\\odd.txt", "odd"}}, {}, v);
            std::string moved;
            if (elsewhere) {
                moved = "/dev/shm/vesk-test-" + std::to_string(::getpid()) + ".vsk";
                vesktest::WriteFile(moved, vesktest::ReadFile(p));
                p = moved;
            }
            ASSERT_TRUE(s.m.PatchFile(p));
            if (!moved.empty()) DeleteFile(moved);
            EXPECT_EQ(GrfContent(s.game + "/main.grf"),
                      (std::map<std::string, std::string>{{"data\\big.bin", big},
                                                          {"data\\odd.txt", "odd"},
                                                          {"data\\kept.txt", "kept"}}));
        }
    }
}
