/*
 * Tests file and memory streams, the zlib helpers and the path helpers on a POSIX system. File
 * streams are checked for 64-bit positions, resizing, open failures and an advisory lock that a
 * forked process sees. Memory streams grow with zero fill and copy from a chosen position.
 * Compressed data must round trip, and truncated, corrupted or over-long input must throw instead
 * of crashing.
 */
#include "TestSupport.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "platform/ZlibUtil.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vesk;

TEST(FileStream, ReadWriteSeekTruncateBeyond4GiB) {
    vesktest::TempDir dir;
    std::string path = dir / "f.bin";
    {
        TFileStream f(path, fmCreate);
        f.WriteString("hello world");
        EXPECT_EQ(f.Size(), 11);
        f.Seek(6, soBeginning);
        EXPECT_EQ(f.ReadString(5), "world");
        // A sparse write past 4 GiB proves 64-bit positions.
        const int64_t far = (int64_t{5} << 30);
        f.SetPosition(far);
        f.WriteLE<uint32_t>(0xDEADBEEF);
        EXPECT_EQ(f.Size(), far + 4);
        f.SetPosition(far);
        EXPECT_EQ(f.ReadLE<uint32_t>(), 0xDEADBEEFu);
        // Shrinking below the position pulls the position back to the new end, from 5 GiB + 4 to
        // 5.
        f.SetSize(5);
        EXPECT_EQ(f.Size(), 5);
        EXPECT_EQ(f.Position(), 5);
        char c;
        // Reading at the end throws rather than returning a short count.
        EXPECT_THROW(f.ReadBuffer(&c, 1), EReadError);
    }
    EXPECT_EQ(vesktest::ReadFile(path), "hello");
    EXPECT_THROW(TFileStream(dir / "missing", fmOpenRead), EFOpenError);
    // Opening a folder as a file fails the same way as a missing file.
    EXPECT_THROW(TFileStream(dir.path(), fmOpenRead), EFOpenError);
}

TEST(FileStream, AdvisoryLockSeenByOtherProcessAndFileInUse) {
    vesktest::TempDir dir;
    std::string path = dir / "locked";
    TFileStream f(path, fmCreate);
    // False before the lock, so FileInUse answers to the lock, not to the open stream.
    EXPECT_FALSE(FileInUse(path));
    ASSERT_TRUE(f.TryLock(true));
    // The child opens its own stream and reports through its exit status alone; _exit skips the
    // rest of the test program, and catch turns any throw into status 1.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Another process sees the lock.
        bool ok = false;
        try {
            TFileStream g(path, fmOpenReadWrite);
            ok = !g.TryLock(true) && FileInUse(path);
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    f.Unlock();
    EXPECT_FALSE(FileInUse(path));
}

TEST(MemoryStream, GrowsAndCopies) {
    TMemoryStream m;
    m.WriteString("abc");
    // Writing past the end fills the gap with zeros, so "z" lands at index 10 and the size is 11.
    m.SetPosition(10);
    m.WriteString("z");
    EXPECT_EQ(m.Size(), 11);
    EXPECT_EQ(m.View().substr(0, 3), "abc");
    EXPECT_EQ(m.View()[5], '\0');
    TMemoryStream copy;
    EXPECT_EQ(copy.CopyFrom(m, 0), 11); // 0: the whole source from its start
    EXPECT_EQ(copy.ToString(), m.ToString());
    m.SetPosition(1);
    TMemoryStream part;
    // Copies 2 bytes from the source's current position 1, giving "bc".
    part.CopyFrom(m, 2);
    EXPECT_EQ(part.ToString(), "bc");
    EXPECT_THROW(part.CopyFrom(m, 100), EReadError);
}

TEST(Zlib, RoundTripAndCorruptInput) {
    std::string data;
    // 200000 bytes of a pattern with period 251, enough to need more than one pass of the
    // inflater.
    for (int i = 0; i < 200000; ++i)
        data += static_cast<char>(i * 7 % 251);
    std::string z = DeflateBuffer(data);
    EXPECT_EQ(InflateBuffer(z), data);
    EXPECT_EQ(InflateBuffer(z, data.size()), data);
    TMemoryStream in(z), out;
    // A count of -1 means the stream's whole content.
    EXPECT_EQ(InflateStream(in, -1, out), static_cast<int64_t>(data.size()));
    EXPECT_EQ(out.ToString(), data);

    // Truncated, corrupted and bounded outputs are errors, never crashes.
    EXPECT_THROW(InflateBuffer(z.substr(0, z.size() / 2)), EDecompressionError);
    std::string bad = z;
    bad[0] = 'Q'; // not a zlib header
    EXPECT_THROW(InflateBuffer(bad), EDecompressionError);
    EXPECT_THROW(InflateBuffer(z, 0, 1000), EDecompressionError);
    TMemoryStream tin(z.substr(0, z.size() - 10)), tout;
    EXPECT_THROW(InflateStream(tin, -1, tout), EDecompressionError);
    TMemoryStream bin(z), bout;
    EXPECT_THROW(InflateStream(bin, -1, bout, 5000), EDecompressionError);

    TMemoryStream src(data), dst;
    DeflateStream(src, -1, dst);
    EXPECT_EQ(InflateBuffer(dst.View()), data);
}

TEST(Paths, ExeAndHelpers) {
    EXPECT_FALSE(ExePath().empty());
    EXPECT_EQ(AppDir().back(), '/');
    EXPECT_EQ(AppDir() + ExeName(), ExePath());
    EXPECT_EQ(ToDiskPath("data\\sub\\a.txt"), "data/sub/a.txt");
    EXPECT_EQ(ChangeFileExt("/x/p.exe", ".conf"), "/x/p.conf");
    // The dot belongs to the folder name, so the extension is appended instead of replacing
    // anything.
    EXPECT_EQ(ChangeFileExt("/x.d/p", ".conf"), "/x.d/p.conf");
    EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
    SetAppPaths("/opt/game/vesk");
    EXPECT_EQ(AppDir(), "/opt/game/");
    EXPECT_EQ(ExeName(), "vesk");
    SetAppPaths();
}
