// An archive on a file system that fills up: a write that does not fit is
// reported with the system's reason and changes nothing, a save that does
// not fit leaves the saved archive whole, and once saved, the space of
// deleted entries takes new ones without the file growing, full disk or not.
// The file system is a small tmpfs mounted in a mount namespace of a child
// process of its own, so nothing stays mounted whatever happens.
#include "TestSupport.h"
#include "platform/Paths.h"
#include "storage/StorageGRF.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vesk;
using vesktest::Noise;

namespace {

// Fills the file system with Path until a write fails; returns the bytes
// written.
int64_t Fill(const std::string& Path) {
    TFileStream f(Path, fmOpenOrCreate);
    f.Seek(0, soEnd);
    const std::string chunk(4096, 'f');
    int64_t n = 0;
    try {
        for (;;) {
            f.WriteBuffer(chunk.data(), chunk.size());
            n += 4096;
        }
    } catch (const EWriteError&) {
    }
    return n;
}

// The scenario, in the child; failures go to standard error and the exit
// code.
int FullDisk(const std::string& Dir) {
    int failures = 0;
    auto check = [&](bool Ok, const char* What) {
        if (!Ok) {
            std::fprintf(stderr, "failed: %s\n", What);
            ++failures;
        }
    };
    const std::string path = Dir + "/game.grf", filler = Dir + "/filler";
    std::map<std::string, std::string> content;
    {
        TStorageGRF grf;
        check(grf.Open(path), "create");
        for (int i = 0; i < 8; ++i) {
            const std::string name = "data\\" + std::to_string(i);
            content[name] = Noise(60000, i);
            TMemoryStream m(content[name]);
            check(grf.Add(name, m), "add");
        }
        // Many small entries with names that do not compress: a table of
        // several pages, which needs room of its own.
        std::mt19937 rng(1);
        for (int i = 0; i < 500; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "data\\small\\%08x%08x%08x.txt",
                          static_cast<unsigned>(rng()), static_cast<unsigned>(rng()),
                          static_cast<unsigned>(rng()));
            content[name] = std::to_string(i);
            TMemoryStream m(content[name]);
            check(grf.Add(name, m), "add");
        }
        check(grf.Save(), "save");
    }
    auto intact = [&](const char* When) {
        TStorageGRF grf;
        if (!grf.Open(path)) return check(false, When);
        check(grf.FileCount() == content.size(), When);
        for (const auto& [name, data] : content) {
            std::string s;
            check(grf.ExtractToString(name, s) && s == data, When);
        }
    };
    Fill(filler);

    TStorageGRF grf;
    check(grf.Open(path), "open on a full disk");
    const int64_t size = grf.ArchiveSize();
    // A new entry: nowhere to go. Small entries are written together, so the
    // error may come from the save rather than the add; either way the
    // reason is named and the saved archive stays as it was.
    TMemoryStream big(Noise(30000, 100));
    try {
        grf.Add(std::string("data\\new"), big);
        grf.Save();
        check(false, "adding on a full disk fails");
    } catch (const EWriteError& e) {
        check(std::strstr(e.what(), std::strerror(ENOSPC)) != nullptr, "the reason is named");
        std::fprintf(stderr, "add: %s\n", e.what());
    }
    check(grf.ArchiveSize() == size, "a failed write leaves no tail");
    grf.Close();
    intact("the archive after a failed add");
    Fill(filler);
    check(grf.Open(path), "open again");
    // A deletion whose table has nowhere to go: the save fails, the saved
    // archive stays whole.
    check(grf.Delete(std::string("data\\3")), "delete");
    try {
        grf.Save();
        check(false, "saving on a full disk fails");
    } catch (const EWriteError& e) {
        check(std::strstr(e.what(), std::strerror(ENOSPC)) != nullptr, "the save names it");
        std::fprintf(stderr, "save: %s\n", e.what());
    }
    grf.Close();
    intact("the old table after a failed save");
    // Some room for the table; once saved, the deleted entry's space is
    // free inside the file.
    ::truncate(filler.c_str(), FileSizeOf(filler) - 65536);
    check(grf.Open(path) && grf.Delete(std::string("data\\3")) && grf.Save(), "save with room");
    content.erase("data\\3");
    grf.Close();
    intact("after the save");
    Fill(filler);
    check(grf.Open(path), "open again");
    // Full again: a new entry goes where the deleted one was, and the next
    // table into what is left of it.
    const std::string fresh = Noise(30000, 200);
    TMemoryStream m(fresh);
    try {
        check(grf.Add(std::string("data\\new"), m), "add into freed space");
        check(grf.Save(), "save into freed space");
        content["data\\new"] = fresh;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reuse: %s\n", e.what());
        check(false, "freed space takes new entries on a full disk");
    }
    check(grf.ArchiveSize() <= size, "the file did not grow");
    grf.Close();
    intact("at the end");

    // Small entries enough to fill the stage several times, into an archive
    // of their own (so that every stage goes at the end of its file): a full
    // stage is written by another thread while the next fills, and its
    // failure comes out of a later add or the save, named, with no tail
    // left. With room again, the same archive saves what it was given, the
    // stage the thread failed with included.
    DeleteFile(filler);
    const std::string many = Dir + "/many.grf";
    {
        TStorageGRF empty;
        check(empty.Open(many), "create an archive for many small entries");
    }
    Fill(filler);
    check(grf.Open(many), "open for many small entries");
    const int64_t before = grf.ArchiveSize();
    std::map<std::string, std::string> added;
    try {
        for (int i = 0; i < 80; ++i) {
            const std::string name = "data\\many\\" + std::to_string(i);
            const std::string data = Noise(30000, 300 + unsigned(i));
            TMemoryStream stream(data);
            grf.Add(name, stream);
            added[name] = data;
        }
        grf.Save();
        check(false, "many small entries on a full disk fail");
    } catch (const EWriteError& e) {
        check(std::strstr(e.what(), std::strerror(ENOSPC)) != nullptr, "their reason is named");
    }
    // Without the thread the first full stage would have failed at once.
    check(added.size() > 40, "the failure came from the writer thread's stage");
    check(grf.ArchiveSize() == before, "a failed background write leaves no tail");
    DeleteFile(filler);
    try {
        check(grf.Save(), "saved with room again");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "save with room: %s\n", e.what());
        check(false, "saved with room again");
    }
    grf.Close();
    check(grf.Open(many) && grf.FileCount() == added.size(), "the many entries are listed");
    for (const auto& [name, data] : added) {
        std::string s;
        try {
            check(grf.ExtractToString(name, s) && s == data, "the many entries read back");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
            check(false, "the many entries read back");
        }
    }
    grf.Close();
    return failures ? 1 : 0;
}

} // namespace

TEST(GrfFullDisk, WritesThatDoNotFitAreReportedAndChangeNothing) {
    vesktest::TempDir dir;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            _exit(77);
        if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=8m") != 0) _exit(77);
        _exit(FullDisk(dir.path()));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died: " << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting a small file system is not permitted";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
