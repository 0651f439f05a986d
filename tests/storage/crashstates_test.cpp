// The power-cut harness on small writers whose faults are known: a file
// replaced by rename must be caught when its data or its folder is not made
// durable in the right order, and pass when it is.
#include "CrashStates.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using vesktest::TCrashRecording;

namespace {

struct TWriter {
    const char* what;
    const char* script; // Python, run in the watched folder
    bool faulty;        // a cut can leave "game.dat" neither old nor new
};

// The temporary file: written, maybe flushed, renamed over game.dat.
const TWriter kWriters[] = {
    {"rename before the data is durable",
     "import os\n"
     "fd = os.open('game.tmp', os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
     "os.write(fd, b'new content' * 100)\n"
     "os.close(fd)\n"
     "os.rename('game.tmp', 'game.dat')\n"
     "d = os.open('.', os.O_RDONLY)\n"
     "os.fsync(d)\n",
     true},
    {"one sync at the end only",
     "import os\n"
     "fd = os.open('game.tmp', os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
     "os.write(fd, b'new content' * 100)\n"
     "os.close(fd)\n"
     "os.rename('game.tmp', 'game.dat')\n"
     "os.sync()\n",
     true},
    {"data flushed, then renamed, then the folder flushed",
     "import os\n"
     "fd = os.open('game.tmp', os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
     "os.write(fd, b'new content' * 100)\n"
     "os.fsync(fd)\n"
     "os.close(fd)\n"
     "os.rename('game.tmp', 'game.dat')\n"
     "d = os.open('.', os.O_RDONLY)\n"
     "os.fsync(d)\n",
     false},
    {"written through O_DSYNC, then renamed",
     "import os\n"
     "fd = os.open('game.tmp', os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_DSYNC)\n"
     "os.write(fd, b'new content' * 100)\n"
     "os.close(fd)\n"
     "os.rename('game.tmp', 'game.dat')\n",
     false},
    {"written in place over the old content, in two writes",
     "import os\n"
     "fd = os.open('game.dat', os.O_WRONLY)\n"
     "os.write(fd, b'new content' * 50)\n"
     "os.write(fd, b'new content' * 50)\n"
     "os.fsync(fd)\n",
     true},
    {"a sync before the rename",
     "import os\n"
     "fd = os.open('game.tmp', os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
     "os.write(fd, b'new content' * 100)\n"
     "os.close(fd)\n"
     "os.sync()\n"
     "os.rename('game.tmp', 'game.dat')\n"
     "os.sync()\n",
     false},
};

} // namespace

TEST(CrashStates, ReplacingAFileIsCaughtExactlyWhenOutOfOrder) {
    const std::string oldContent = std::string("old content ") + std::string(500, 'o');
    const std::string newContent = [] {
        std::string s;
        for (int i = 0; i < 100; ++i)
            s += "new content";
        return s;
    }();
    for (const TWriter& w : kWriters) {
        SCOPED_TRACE(w.what);
        vesktest::TempDir dir;
        vesktest::WriteFile(dir / "game.dat", oldContent);
        vesktest::WriteFile(dir / "run.py",
                            std::string("import os\nos.chdir('") + dir.path() + "')\n" + w.script);
        TCrashRecording rec(dir.path());
        ASSERT_EQ(rec.Run({vesktest::PythonPath(), dir / "run.py"}), 0) << rec.Output();
        ASSERT_EQ(vesktest::ReadFile(dir / "game.dat"), newContent);
        size_t states = 0;
        const std::string fault = vesktest::CheckCrashStates(
            rec, {},
            [&](const std::string& Dir) -> std::string {
                if (!vesktest::Exists(Dir + "/game.dat")) return "game.dat is gone";
                const std::string now = vesktest::ReadFile(Dir + "/game.dat");
                if (now != oldContent && now != newContent)
                    return "game.dat holds " + std::to_string(now.size()) + " bytes of neither";
                return {};
            },
            states);
        EXPECT_EQ(!fault.empty(), w.faulty) << fault;
        if (!w.faulty) {
            EXPECT_GT(states, 200u); // a sound writer goes through them all
        }
    }
}

// A file created and written, its data flushed but never its folder: a cut
// at the end leaves no such file, however durable its data.
TEST(CrashStates, AFileWhoseNameNeverBecameDurableIsGone) {
    vesktest::TempDir dir;
    vesktest::WriteFile(dir / "run.py", std::string("import os\nos.chdir('") + dir.path() +
                                            "')\n"
                                            "fd = os.open('new.dat', os.O_WRONLY | os.O_CREAT)\n"
                                            "os.write(fd, b'x' * 10)\n"
                                            "os.fsync(fd)\n");
    TCrashRecording rec(dir.path());
    ASSERT_EQ(rec.Run({vesktest::PythonPath(), dir / "run.py"}), 0) << rec.Output();
    vesktest::TempDir state;
    rec.Build(rec.OpCount(), {}, state.path());
    EXPECT_FALSE(vesktest::Exists(state / "new.dat"));
    EXPECT_TRUE(vesktest::Exists(state / "run.py")); // what was there before stays
}

// A program replaced by rename must stay runnable: its permissions reach the
// disk with an fsync of the file, not with fdatasync, which flushes the data
// alone.
TEST(CrashStates, PermissionsAreDurableOnlyAfterAnFsyncOfTheFile) {
    const struct {
        const char* what;
        const char* flush; // of the new program, after its chmod
        bool faulty;
    } cases[] = {{"fdatasync", "os.fdatasync(fd)\n", true}, {"fsync", "os.fsync(fd)\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vesktest::TempDir dir;
        vesktest::WriteFile(dir / "game.sh", "#!/bin/sh\necho old\n");
        ASSERT_EQ(::chmod((dir / "game.sh").c_str(), 0755), 0);
        vesktest::WriteFile(dir / "run.py",
                            std::string("import os\nos.chdir('") + dir.path() +
                                "')\n"
                                "fd = os.open('game.new', os.O_WRONLY | os.O_CREAT, 0o644)\n"
                                "os.write(fd, b'#!/bin/sh\\necho new\\n')\n"
                                "os.fchmod(fd, 0o755)\n" +
                                c.flush +
                                "os.close(fd)\n"
                                "os.rename('game.new', 'game.sh')\n"
                                "d = os.open('.', os.O_RDONLY)\n"
                                "os.fsync(d)\n");
        TCrashRecording rec(dir.path());
        ASSERT_EQ(rec.Run({vesktest::PythonPath(), dir / "run.py"}), 0) << rec.Output();
        size_t states = 0;
        const std::string fault = vesktest::CheckCrashStates(
            rec, {},
            [&](const std::string& Dir) -> std::string {
                struct stat st {};
                if (::stat((Dir + "/game.sh").c_str(), &st) != 0) return "game.sh is gone";
                if ((st.st_mode & 0111) != 0111) return "game.sh is not runnable";
                return {};
            },
            states);
        EXPECT_EQ(!fault.empty(), c.faulty) << fault;
    }
}
