// The "file://" download client, on real files.
#include "patch/FileClientComponent.h"

#include "ClientSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vesk;
using vesktest::FullStream;
using vesktest::Recorder;
using vesktest::TempDir;

namespace {

// Bytes that vary along the file, so a misplaced or repeated block shows up in the comparison.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return s;
}

// One begin event gives the file size, and one work event after each 61440-byte block gives the
// running total. For example, 3*61440+5 = 184325 bytes gives totals 61440, 122880, 184320 and
// 184325, while an empty file gives a begin of 0 and no work events.
TEST(FileClientTest, CopiesInBlocksOf61440BytesWithOneEventPerBlock) {
    struct Case {
        size_t size;
        std::vector<int64_t> works;
    };
    const std::vector<Case> cases{
        {0, {}},
        {1, {1}},
        {61439, {61439}},
        {61440, {61440}},
        {61441, {61440, 61441}},
        {3 * 61440 + 5, {61440, 122880, 184320, 184325}},
    };
    TempDir dir;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.size);
        const std::string path = dir / ("f" + std::to_string(tc.size));
        const std::string data = Pattern(tc.size);
        vesktest::WriteFile(path, data);
        TFileClientComponent client;
        Recorder rec;
        rec.Attach(client);
        TMemoryStream out;
        ASSERT_TRUE(client.Get("file://" + path, out));
        EXPECT_TRUE(out.View() == data);
        EXPECT_EQ(rec.begins, std::vector<int64_t>{static_cast<int64_t>(tc.size)});
        EXPECT_EQ(rec.works, tc.works);
        // LastErrorCode stays 0 after a successful copy.
        EXPECT_EQ(client.LastErrorCode(), 0);
    }
}

// An uppercase or misspelt scheme, another scheme, a bare path, a missing file, a folder or empty
// input must each fail before any begin or work event and write nothing.
TEST(FileClientTest, RefusesOtherSchemesMissingFilesAndFoldersWithoutEvents) {
    TempDir dir;
    vesktest::WriteFile(dir / "a.gpf", "data");
    const std::vector<std::string> urls{
        "FILE://" + dir.path() + "/a.gpf", // the scheme is case-sensitive
        "file:/" + dir.path() + "/a.gpf",
        "http://" + dir.path() + "/a.gpf",
        dir.path() + "/a.gpf",
        "file://" + dir.path() + "/missing.gpf",
        "file://" + dir.path(), // a folder
        "file://",
        "",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        TFileClientComponent client;
        Recorder rec;
        rec.Attach(client);
        TMemoryStream out;
        EXPECT_FALSE(client.Get(url, out));
        EXPECT_TRUE(rec.begins.empty());
        EXPECT_TRUE(rec.works.empty());
        EXPECT_EQ(out.Size(), 0);
    }
}

TEST(FileClientTest, PathIsTakenAsItStands) {
    TempDir dir;
    vesktest::WriteFile(dir / "my patches/patch 01.gpf", "blank");
    vesktest::WriteFile(dir / "my patches/a%20b.gpf", "literal");
    struct Case {
        std::string rel;
        bool ok;
        std::string body;
    };
    const std::vector<Case> cases{
        {"my patches/patch 01.gpf", true, "blank"},
        {"my patches/a%20b.gpf", true, "literal"},
        // Escapes are not decoded: an encoded name is another name.
        {"my patches/" + TNetworkComponent::URLEncode("patch 01.gpf"), false, ""},
        {"my%20patches/a%2520b.gpf", false, ""},
        {"my patches/bad%zz.gpf", false, ""},
    };
    TFileClientComponent client;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.rel);
        std::string text;
        EXPECT_EQ(client.Get("file://" + dir.path() + "/" + tc.rel, text), tc.ok);
        EXPECT_EQ(text, tc.body);
    }
}

// Get writes at the stream's current position, so the PREFIX written earlier stays. The string
// overload replaces the earlier text "old" with the file's content.
TEST(FileClientTest, WritesAtTheStreamsPositionAndReturnsTextToo) {
    TempDir dir;
    const std::string data = Pattern(200000);
    vesktest::WriteFile(dir / "p.gpf", data);
    TFileClientComponent client;
    {
        TFileStream out(dir / "copy", fmCreate);
        out.WriteString("PREFIX");
        ASSERT_TRUE(client.Get("file://" + dir.path() + "/p.gpf", out));
    }
    EXPECT_TRUE(vesktest::ReadFile(dir / "copy") == "PREFIX" + data);

    std::string text = "old";
    ASSERT_TRUE(client.Get("file://" + dir.path() + "/p.gpf", text));
    EXPECT_TRUE(text == data);
    EXPECT_FALSE(client.Get("file://" + dir.path() + "/none", text));
}

// A stream that refuses writes makes Get return false rather than throw.
TEST(FileClientTest, FailedWriteIsAnOrdinaryFailure) {
    TempDir dir;
    vesktest::WriteFile(dir / "p.gpf", Pattern(100000));
    TFileClientComponent client;
    FullStream full;
    EXPECT_FALSE(client.Get("file://" + dir.path() + "/p.gpf", full));
}

// Runs Fn in a child process as an unprivileged user when we are root, so
// that file permissions apply; returns Fn's result.
template <class F> bool AsUnprivileged(F Fn) {
    // Not root: permissions already apply, so Fn runs in this process.
    if (::geteuid() != 0) return Fn();
    pid_t pid = ::fork();
    if (pid == 0) {
        // If the group or user change fails, the child exits with 3, which the parent turns into
        // an exception instead of a result.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(Fn() ? 1 : 0);
    }
    // Exit code 1 stands for Fn returning true and 0 for false; the parent reads the code back the
    // same way.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An abnormal end or a code above 1 means the child itself failed, not Fn.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw std::runtime_error("child failed");
    return WEXITSTATUS(status) == 1;
}

// A file with mode 0000 must not be fetched by an unprivileged user.
TEST(FileClientTest, FileThatCannotBeReadIsAnOrdinaryFailure) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir / "locked.gpf";
    vesktest::WriteFile(path, "secret");
    vesktest::WriteFile(dir / "open.gpf", "public");
    ::chmod(path.c_str(), 0000);
    ::chmod((dir / "open.gpf").c_str(), 0644);

    // Builds a closure that fetches p and counts begin events. It yields true only when Get
    // succeeds with exactly one begin event.
    const auto fetch = [&](const std::string& p) {
        return [p] {
            TFileClientComponent client;
            int begins = 0;
            client.SetOnWorkBegin([&](TNetworkComponent*, int64_t) { ++begins; });
            TMemoryStream out;
            return client.Get("file://" + p, out) && begins == 1;
        };
    };
    // The same set-up must be able to read a readable file, or the folder
    // itself is out of reach and the check below would prove nothing.
    if (!AsUnprivileged(fetch(dir / "open.gpf")))
        GTEST_SKIP() << "the temporary folder is out of an unprivileged user's reach";
    EXPECT_FALSE(AsUnprivileged(fetch(path)));
}

} // namespace
