// Folder containment on Windows: names opened component by component from
// the folder's handle, links and the names Windows reads otherwise refused.
#include "WinTestSupport.h"
#include "platform/Paths.h"
#include "platform/SafeDir.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <io.h>

using namespace vesk;
using vesktest::Exists;
using vesktest::ReadFileText;
using vesktest::TWinTempDir;
using vesktest::WriteFileText;

namespace {
// Reads in 256-byte chunks until _read returns 0 at the end or a negative value on error; either
// way the text read so far is returned, so an error shows up as short text in the comparison.
std::string ReadAll(int Fd) {
    std::string out;
    char buf[256];
    int n;
    while ((n = _read(Fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    return out;
}

// The cast to unsigned and back to int lets a short write be compared against the full length;
// being an ASSERT inside a helper, a failure ends only this helper and the calling test goes on.
void WriteAll(int Fd, const std::string& Text) {
    ASSERT_EQ(_write(Fd, Text.data(), unsigned(Text.size())), int(Text.size()));
}

// Every name in the folder tree, for "nothing else was made".
std::vector<std::string> Tree(const std::string& Root) {
    // Paths are made relative to Root and sorted, so two listings compare equal whatever order the
    // iterator visits them in; Root itself never appears in the list.
    std::vector<std::string> names;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(std::filesystem::path(Widen(Root))))
        names.push_back(NarrowPath(e.path().lexically_relative(Widen(Root)).wstring()));
    std::sort(names.begin(), names.end());
    return names;
}
} // namespace

// Creates nested folders, reuses their handle, writes a file through it and checks the result on
// disk by its ordinary path, then separates refusals from plain failures.
TEST(SafeDirWindows, MakesFoldersAndFilesBeneathTheRoot) {
    TWinTempDir game;
    TSafeDir dir;
    ASSERT_TRUE(dir.Open(game.path()));
    int folder = -1, err = 0;
    // With create set, both "data" and "data/sprite" are made; the error code is printed only when
    // the call fails.
    ASSERT_EQ(dir.Folder("data/sprite", true, folder, err), bnOk) << err;
    int again = -1;
    ASSERT_EQ(dir.Folder("data/sprite", false, again, err), bnOk);
    EXPECT_EQ(again, folder); // the handle is kept for the next file
    int fd = -1;
    ASSERT_EQ(dir.OpenBeneath("data/sprite/a.spr", O_RDWR | O_CREAT, fd, err), bnOk) << err;
    WriteAll(fd, "sprite");
    _close(fd);
    EXPECT_EQ(ReadFileText(game / "data/sprite/a.spr"), "sprite");

    // A backslash would be a separator to the system: callers pass "/" only.
    EXPECT_EQ(dir.OpenBeneath("data\\a.spr", O_RDONLY, fd, err), bnOutside);
    // "." and ".." that stay inside the root are resolved and accepted; contrast with "../x",
    // which the next test refuses.
    ASSERT_EQ(dir.OpenBeneath("data/../data/./sprite/a.spr", O_RDONLY, fd, err), bnOk) << err;
    EXPECT_EQ(ReadAll(fd), "sprite");
    _close(fd);

    // A missing name, a file used as a folder and an existing file opened with O_EXCL each get
    // their own result; only the last is bnFailed, with the system's EEXIST left in err.
    EXPECT_EQ(dir.OpenBeneath("data/missing.txt", O_RDONLY, fd, err), bnMissing);
    EXPECT_EQ(dir.OpenBeneath("data/sprite/a.spr/x", O_RDONLY, fd, err), bnNotFolder);
    EXPECT_EQ(dir.OpenBeneath("data/sprite/a.spr", O_RDWR | O_CREAT | O_EXCL, fd, err), bnFailed);
    EXPECT_EQ(err, EEXIST);
}

// Every name below reaches something other than the plain file it spells: a device, a name Windows
// trims, a stream, a short alias, a forbidden character or a step above the root.
TEST(SafeDirWindows, RefusesNamesWindowsReadsAsSomethingElse) {
    TWinTempDir game;
    WriteFileText(game / "longfilename.txt", "long");
    ASSERT_TRUE(CreateDirectoryW(Widen(game / "data").c_str(), nullptr));
    // The snapshot is taken before Open, so anything Open or the refused calls might create shows
    // up as a difference at the end.
    const auto before = Tree(game.path());
    TSafeDir dir;
    ASSERT_TRUE(dir.Open(game.path()));
    const char* hostile[] = {
        "CON",
        "con.txt",
        "data/NUL",
        "data/aux.grf",
        "COM1",
        "lpt9.log",
        "CONOUT$",
        "data/x.txt.",
        "x.txt ",
        "data. /x",
        "longfilename.txt:hidden",
        "longfilename.txt::$DATA",
        "data:stream/x",
        "LONGFI~1.TXT",
        "data/PROGRA~1",
        "a<b",
        "what?",
        "..",
        "../x",
        "data/../../x",
    };
    // Each name is tried read-only, with create and with create plus truncate, since a device or
    // stream name could be reached by any of them; fd must stay -1 so no handle leaks on refusal.
    for (const char* name : hostile) {
        for (int flags : {O_RDONLY, O_RDWR | O_CREAT, O_RDWR | O_CREAT | O_TRUNC}) {
            int fd = -1, err = 0;
            EXPECT_EQ(dir.OpenBeneath(name, flags, fd, err), bnOutside) << name;
            EXPECT_EQ(fd, -1) << name;
        }
        int folder = -1, err = 0;
        // Folder may refuse with any code here; only success would mean a folder was reached or
        // made.
        EXPECT_NE(dir.Folder(name, true, folder, err), bnOk) << name;
    }
    // Nothing was made, truncated or given a stream on the way.
    EXPECT_EQ(Tree(game.path()), before);
    // "longfilename.txt::$DATA" names the file's main stream, so an O_TRUNC through it would have
    // emptied this file while leaving the tree listing unchanged.
    EXPECT_EQ(ReadFileText(game / "longfilename.txt"), "long");
}

TEST(SafeDirWindows, AShortNameThatOpensAnotherFileIsRefused) {
    TWinTempDir game;
    WriteFileText(game / "verylongname.grf", "grf");
    const std::wstring full = Widen(game / "verylongname.grf");
    // The buffer holds MAX_PATH wide characters; on success the call returns the length without
    // the terminator, which the resize keeps.
    std::wstring shortName(MAX_PATH, L'\0');
    const DWORD n = GetShortPathNameW(full.c_str(), shortName.data(), MAX_PATH);
    ASSERT_GT(n, 0u);
    shortName.resize(n);
    // Keeps only the last component; when there is no separator, find_last_of gives npos and npos
    // + 1 wraps to 0, so the whole string is kept.
    const std::string alias = NarrowPath(shortName.substr(shortName.find_last_of(L"\\/") + 1));
    // Where short names are not kept, GetShortPathNameW hands back the long name itself, and there
    // is no alias to test.
    if (alias == "verylongname.grf") GTEST_SKIP() << "this file system keeps no short names";
    TSafeDir dir;
    ASSERT_TRUE(dir.Open(game.path()));
    int fd = -1, err = 0;
    // The alias would open the very same file, yet is refused; the next line shows the long name
    // still opens, so the refusal is about the alias only.
    EXPECT_EQ(dir.OpenBeneath(alias, O_RDWR, fd, err), bnOutside) << alias;
    EXPECT_EQ(dir.OpenBeneath("verylongname.grf", O_RDONLY, fd, err), bnOk);
    _close(fd);
}

// A symbolic link that the system made as one: a reparse point. (Wine
// 8.0's CreateSymbolicLinkW reports success and makes nothing.)
bool MakeLink(const std::string& Link, const std::string& Target, bool Folder) {
    const DWORD unprivileged = 0x2; // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    // The directory flag is needed for a link to a folder; without it the link would be a file
    // link.
    if (!CreateSymbolicLinkW(Widen(Link).c_str(), Widen(Target).c_str(),
                             (Folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | unprivileged))
        return false;
    // Reports success only when the link exists and carries the reparse-point attribute;
    // INVALID_FILE_ATTRIBUTES means nothing was made.
    const DWORD a = GetFileAttributesW(Widen(Link).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Plants a file link and a folder link inside the root that point outside it, then checks that no
// call reads, creates or truncates through them.
TEST(SafeDirWindows, LinksAreNeverFollowed) {
    TWinTempDir outside, game;
    WriteFileText(outside / "secret.txt", "secret");
    ASSERT_TRUE(CreateDirectoryW(Widen(game / "data").c_str(), nullptr));
    const bool file = MakeLink(game / "data/link.txt", outside / "secret.txt", false);
    const bool folder = MakeLink(game / "out", outside.path(), true);
    // Each kind of link is tested on its own, so the test runs when the system makes only one of
    // them.
    if (!file && !folder) GTEST_SKIP() << "this system makes no symbolic links";
    TSafeDir dir;
    ASSERT_TRUE(dir.Open(game.path()));
    int fd = -1, err = 0;
    if (file) {
        EXPECT_EQ(dir.OpenBeneath("data/link.txt", O_RDONLY, fd, err), bnOutside);
        EXPECT_EQ(dir.OpenBeneath("data/link.txt", O_RDWR | O_CREAT | O_TRUNC, fd, err), bnOutside);
        struct stat st {};
        bool exists = false;
        int data = -1;
        ASSERT_EQ(dir.Folder("data", false, data, err), bnOk);
        // Inspect refuses the link but still sets exists, so a caller can tell a link in the way
        // from an empty name.
        EXPECT_EQ(dir.Inspect(data, "data", "link.txt", st, exists, err), bnOutside);
        EXPECT_TRUE(exists);
    }
    if (folder) {
        EXPECT_EQ(dir.OpenBeneath("out/secret.txt", O_RDONLY, fd, err), bnOutside);
        EXPECT_EQ(dir.OpenBeneath("out/new.txt", O_RDWR | O_CREAT, fd, err), bnOutside);
        int f = -1;
        EXPECT_EQ(dir.Folder("out", false, f, err), bnOutside);
    }
    EXPECT_EQ(ReadFileText(outside / "secret.txt"), "secret");
    EXPECT_FALSE(Exists(outside / "new.txt"));
}

// Inspect takes a parent handle and that parent's relative name, here the root and "", then fills
// st for the child name.
TEST(SafeDirWindows, InspectTellsWhatIsThere) {
    TWinTempDir game;
    WriteFileText(game / "a.txt", "12345");
    ASSERT_TRUE(CreateDirectoryW(Widen(game / "sub").c_str(), nullptr));
    TSafeDir dir;
    ASSERT_TRUE(dir.Open(game.path()));
    struct stat st {};
    bool exists = false;
    int err = 0;
    ASSERT_EQ(dir.Inspect(dir.Root(), "", "a.txt", st, exists, err), bnOk);
    EXPECT_TRUE(exists);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Five bytes, from the "12345" written above.
    EXPECT_EQ(st.st_size, 5);
    ASSERT_EQ(dir.Inspect(dir.Root(), "", "sub", st, exists, err), bnOk);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A missing name is no error: the result is bnOk with exists cleared.
    ASSERT_EQ(dir.Inspect(dir.Root(), "", "none", st, exists, err), bnOk);
    EXPECT_FALSE(exists);
}

// Covers a committed replacement, one dropped without commit, a writer process killed before
// commit, and a commit that must not replace an existing file.
TEST(SafeDirWindows, ReplacesWholeOrNotAtAll) {
    TWinTempDir game;
    WriteFileText(game / "data.grf", "old");
    TSafeDir dir;
    ASSERT_TRUE(dir.Open(game.path()));
    // The temporary's full path, so every stage can check that no temporary is left behind.
    const std::string temp = game / TReplaceFile::TempName("data.grf");
    {
        TReplaceFile r;
        // Starts true so the check below proves Begin wrote false into it.
        bool unnamed = true;
        int err = 0;
        ASSERT_TRUE(r.Begin(dir.Root(), "data.grf", unnamed, err)) << err;
        EXPECT_FALSE(unnamed);
        WriteAll(r.Fd(), "new content");
        // Until Commit, the target still reads as the old content.
        EXPECT_EQ(ReadFileText(game / "data.grf"), "old");
        // Commit returns an errno-style code, 0 on success.
        EXPECT_EQ(r.Commit(nullptr, false), 0);
    }
    EXPECT_EQ(ReadFileText(game / "data.grf"), "new content");
    EXPECT_FALSE(Exists(temp));
    {
        // Dropped (or the process gone): the old file stays, no temporary.
        TReplaceFile r;
        bool unnamed = true;
        int err = 0;
        ASSERT_TRUE(r.Begin(dir.Root(), "data.grf", unnamed, err));
        WriteAll(r.Fd(), "half");
    }
    EXPECT_EQ(ReadFileText(game / "data.grf"), "new content");
    EXPECT_FALSE(Exists(temp));
    {
        // A process killed while it writes leaves no temporary behind.
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // The first token stands for the program name; the filter selects only the disabled child
        // test, which runs only because of the flag before it.
        std::wstring line = L"child --gtest_also_run_disabled_tests "
                            L"--gtest_filter=SafeDirWindows.DISABLED_KilledWhileReplacing";
        // Set in this process just before CreateProcessW, since the child gets a copy of this
        // environment, and cleared right after so later tests do not see it.
        SetEnvironmentVariableW(L"VESK_KILL_DIR", Widen(game.path()).c_str());
        ASSERT_TRUE(CreateProcessW(Widen(ExePath()).c_str(), line.data(), nullptr, nullptr, FALSE,
                                   0, nullptr, nullptr, &si, &pi));
        SetEnvironmentVariableW(L"VESK_KILL_DIR", nullptr);
        // Waits up to 60 seconds for the child.
        WaitForSingleObject(pi.hProcess, 60000);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        // Exit code 9 comes from the TerminateProcess call in the child; a failed ASSERT there
        // would end the test body early and the program would exit with another code.
        EXPECT_EQ(code, 9u);
        EXPECT_FALSE(Exists(temp));
    }
    EXPECT_EQ(ReadFileText(game / "data.grf"), "new content");
    {
        TReplaceFile r;
        // The second Commit argument asks for no replacement: with the target present it returns
        // EEXIST and leaves it alone, and the same writer can commit again once the name is free.
        bool unnamed = false;
        int err = 0;
        ASSERT_TRUE(r.Begin(dir.Root(), "data.grf", unnamed, err));
        WriteAll(r.Fd(), "must be new");
        EXPECT_EQ(r.Commit(nullptr, true), EEXIST);
        EXPECT_EQ(ReadFileText(game / "data.grf"), "new content");
        ASSERT_TRUE(DeleteFileW(Widen(game / "data.grf").c_str()));
        EXPECT_EQ(r.Commit(nullptr, true), 0);
    }
    EXPECT_EQ(ReadFileText(game / "data.grf"), "must be new");
}

// Run by ReplacesWholeOrNotAtAll as a child process, which ends itself
// between writing the new content and committing it.
TEST(SafeDirWindows, DISABLED_KilledWhileReplacing) {
    // The folder comes from the parent through the environment; run without it, the test fails
    // here.
    const char* game = std::getenv("VESK_KILL_DIR");
    ASSERT_NE(game, nullptr);
    TSafeDir dir;
    ASSERT_TRUE(dir.Open(game));
    TReplaceFile r;
    bool unnamed = true;
    int err = 0;
    ASSERT_TRUE(r.Begin(dir.Root(), "data.grf", unnamed, err));
    WriteAll(r.Fd(), "half");
    // Ends the process before r goes out of scope, so TReplaceFile's destructor never runs.
    TerminateProcess(GetCurrentProcess(), 9);
}

// RenameNoReplace returns errno codes: EEXIST keeps an existing target, 0 moves the file, and a
// device or stream name as the target gives EXDEV while the source stays.
TEST(SafeDirWindows, RenameNeverReplaces) {
    TWinTempDir game;
    WriteFileText(game / "a", "a");
    WriteFileText(game / "b", "b");
    TSafeDir dir;
    ASSERT_TRUE(dir.Open(game.path()));
    EXPECT_EQ(RenameNoReplace(dir.Root(), "a", dir.Root(), "b"), EEXIST);
    EXPECT_EQ(ReadFileText(game / "b"), "b");
    EXPECT_EQ(RenameNoReplace(dir.Root(), "a", dir.Root(), "c"), 0);
    EXPECT_EQ(ReadFileText(game / "c"), "a");
    EXPECT_FALSE(Exists(game / "a"));
    EXPECT_EQ(RenameNoReplace(dir.Root(), "c", dir.Root(), "NUL"), EXDEV);
    EXPECT_EQ(RenameNoReplace(dir.Root(), "c", dir.Root(), "c:s"), EXDEV);
    EXPECT_EQ(ReadFileText(game / "c"), "a");
}
