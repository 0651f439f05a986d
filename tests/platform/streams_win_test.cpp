// File streams, paths and locks over the system's handles.
#include "WinTestSupport.h"
#include "platform/CodePage.h"
#include "platform/FolderLock.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

#include <gtest/gtest.h>

using namespace vesk;
using vesktest::ReadFileText;
using vesktest::TWinTempDir;
using vesktest::WriteFileText;

TEST(FileStreamWindows, ReadsWritesSeeksAndResizesInBinary) {
    TWinTempDir dir;
    const std::string name = dir / "\xC3\xA9t\xC3\xA9.bin"; // a name outside the ANSI code page
    {
        TFileStream s(name, fmCreate);
        s.WriteString("a\r\nb\n\x1A"
                      "c"); // no text-mode translation, no end at ^Z
        EXPECT_EQ(s.Size(), 7);
        // Cutting to 5 drops the trailing bytes and pulls the position from 7 back to 5.
        s.SetSize(5);
        EXPECT_EQ(s.Position(), 5);
        // Growing to 1 MiB leaves the position where it was.
        s.SetSize(1 << 20);
        EXPECT_EQ(s.Size(), 1 << 20);
        EXPECT_EQ(s.Position(), 5);
        // Index 5 now holds a zero from the growth, since the original byte there was cut at 5.
        s.SetSize(6);
        s.Seek(0, soEnd);
        s.WriteString("!");
        s.Flush();
    }
    // Expected 7 bytes: the first 5 written, the zero fill at index 5 and "!" appended at the end.
    const std::string want = std::string("a\r\nb\n", 5) + std::string(1, '\0') + "!";
    EXPECT_EQ(ReadFileText(name), want);
    TFileStream s(name, fmOpenRead);
    s.Seek(2, soBeginning);
    char buf[4] = {};
    // From offset 5 only 2 of the 7 bytes are left, so 2 of the 4 requested are read.
    EXPECT_EQ(s.ReadAt(5, buf, 4), 2u);
    EXPECT_EQ(std::string(buf, 2), std::string("\0!", 2));
    EXPECT_EQ(s.Position(), 2); // a read at an offset leaves the position alone
    // Reads from position 2, bytes 2 to 4 of the file.
    EXPECT_EQ(s.ReadString(3), "\nb\n");
    // A stream opened read-only refuses writes with an exception.
    EXPECT_THROW(s.WriteBuffer("x", 1), EWriteError);
}

// EFOpenError keeps an errno-style code: ENOENT for a missing file, EISDIR for a folder opened as
// a file.
TEST(FileStreamWindows, OpenFailuresCarryTheirReason) {
    TWinTempDir dir;
    try {
        TFileStream s(dir / "missing.txt", fmOpenRead);
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Code(), ENOENT);
    }
    try {
        TFileStream s(dir.path(), fmOpenReadWrite);
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Code(), EISDIR);
    }
}

// Two streams on one file in one process: while a holds the lock, b gets it with neither argument,
// and HeldByLock and FileInUse report it from outside.
TEST(FileStreamWindows, LocksKeepTwoWritersApart) {
    TWinTempDir dir;
    TFileStream a(dir / "data.grf", fmCreate);
    TFileStream b(dir / "data.grf", fmOpenReadWrite);
    EXPECT_TRUE(a.TryLock(true));
    EXPECT_FALSE(b.TryLock(true));
    EXPECT_FALSE(b.TryLock(false));
    EXPECT_TRUE(HeldByLock(b.Handle()));
    EXPECT_TRUE(FileInUse(dir / "data.grf"));
    a.Unlock();
    // Once a unlocks, b takes the lock and a is now shut out.
    EXPECT_TRUE(b.TryLock(false));
    EXPECT_FALSE(a.TryLock(true));
    b.Unlock();
    EXPECT_FALSE(FileInUse(dir / "data.grf"));
}

TEST(PathsWindows, ProgramPathsAndFileHelpers) {
    // Resets any override an earlier test left, so the real program path is checked.
    SetAppPaths();
    // LowerAZ folds the case, so ".EXE" passes as well.
    EXPECT_TRUE(LowerAZ(ExeName()).ends_with(".exe")) << ExeName();
    EXPECT_EQ(AppDir() + ExeName(), ExePath());
    // The program path uses "/" only, as the other helpers expect.
    EXPECT_EQ(ExePath().find('\\'), std::string::npos);
    EXPECT_TRUE(FileExists(ExePath()));
    EXPECT_TRUE(DirectoryExists(AppDir()));

    TWinTempDir dir;
    ASSERT_TRUE(ForceDirectories(dir / "a/b/c"));
    EXPECT_TRUE(DirectoryExists(dir / "a/b/c"));
    WriteFileText(dir / "a/x.txt", "x");
    WriteFileText(dir / "a/y.txt", "yy");
    EXPECT_EQ(FileSizeOf(dir / "a/y.txt"), 2);
    // A folder has no file size; the helper gives -1.
    EXPECT_EQ(FileSizeOf(dir / "a/b"), -1);
    // Unlike RenameNoReplace, RenameFile replaces an existing target.
    EXPECT_TRUE(RenameFile(dir / "a/y.txt", dir / "a/x.txt")); // replaces
    EXPECT_EQ(ReadFileText(dir / "a/x.txt"), "yy");
    EXPECT_TRUE(CopyFileReplace(dir / "a/x.txt", dir / "a/z.txt"));
    auto names = ListDirectory(dir / "a");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b", "x.txt", "z.txt"}));
    EXPECT_TRUE(DeleteFile(dir / "a/z.txt"));
    EXPECT_FALSE(PathExists(dir / "a/z.txt"));

    // Another program that keeps the file open without sharing it.
    HANDLE h = CreateFileW(Widen(dir / "a/x.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FileInUse(dir / "a/x.txt"));
    CloseHandle(h);
    EXPECT_FALSE(FileInUse(dir / "a/x.txt"));

    // The current folder is restored afterwards so later tests resolve relative names as before.
    const std::string here = GetCurrentDir();
    ASSERT_TRUE(SetCurrentDir(dir / "a"));
    EXPECT_TRUE(FileExists("x.txt"));
    SetCurrentDir(here);
}

// A folder lock is held by one TFolderLock at a time, IsHeld sees it without taking it, and a
// missing folder gives flUnavailable.
TEST(FolderLockWindows, OnePatcherPerFolder) {
    TWinTempDir dir;
    TFolderLock first, second;
    EXPECT_FALSE(TFolderLock::IsHeld(dir.path()));
    EXPECT_EQ(first.Acquire(dir.path()), TFolderLock::flLocked);
    EXPECT_TRUE(TFolderLock::IsHeld(dir.path()));
    EXPECT_EQ(second.Acquire(dir.path()), TFolderLock::flHeld);
    first.Release();
    EXPECT_FALSE(TFolderLock::IsHeld(dir.path()));
    EXPECT_EQ(second.Acquire(dir.path()), TFolderLock::flLocked);
    EXPECT_EQ(first.Acquire(dir / "missing/folder"), TFolderLock::flUnavailable);
}
