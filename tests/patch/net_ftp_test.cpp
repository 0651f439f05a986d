// The FTP download client: its address parsing, and transfers from a real
// FTP server on 127.0.0.1.
#include "patch/FTPClientComponent.h"

#include "ClientSupport.h"
#include "Servers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vesk;
using vesktest::FtpServer;
using vesktest::FullStream;
using vesktest::Recorder;
using vesktest::TempDir;

namespace {

TEST(FtpAddressTest, SplitsUserHostPortAndFolder) {
    struct Case {
        std::string url, host, port, user, pass, dir;
    };
    // The cases pin these rules: the port defaults to 21 and the user to "Anonymous" with an empty
    // password, and the scheme may be missing or in any case. The folder is the path up to its
    // last "/", with no trailing slash, or "/" when there is none. The password is everything
    // after the first colon of the login, so "name:p:w" gives "p:w". An empty port after ":" falls
    // back to 21.
    const std::vector<Case> cases{
        {"ftp://H/dir/sub/file.gpf", "H", "21", "Anonymous", "", "/dir/sub"},
        {"ftp://H/file.gpf", "H", "21", "Anonymous", "", "/"},
        {"ftp://name:pw@H/file.gpf", "H", "21", "name", "pw", "/"},
        {"ftp://name@H:2121/a/file.gpf", "H", "2121", "name", "", "/a"},
        {"ftp://name:p:w@H/file.gpf", "H", "21", "name", "p:w", "/"},
        {"FTP://H:21/a/b/c/", "H", "21", "Anonymous", "", "/a/b/c"},
        {"H/x/y.gpf", "H", "21", "Anonymous", "", "/x"},
        {"ftp://H", "H", "21", "Anonymous", "", "/"},
        // A colon in the path is part of a name, not a port.
        {"ftp://H/dir/a:b.gpf", "H", "21", "Anonymous", "", "/dir"},
        {"ftp://H:/f.gpf", "H", "21", "Anonymous", "", "/"},
        // An "@" after the first "/" belongs to the path, not to a login.
        {"ftp://host/a@b/f.gpf", "host", "21", "Anonymous", "", "/a@b"},
        {"ftp://host/dir/x@y.gpf", "host", "21", "Anonymous", "", "/dir"},
        {"ftp://u:p@host:2121/a@b/f.gpf", "host", "2121", "u", "p", "/a@b"},
    };
    // One client parses every case, so each ParseURL must overwrite all five parts. For example,
    // the fourth case expects an empty password right after the third case set it to "pw".
    TFTPClientComponent client;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        client.ParseURL(tc.url);
        EXPECT_EQ(client.Host(), tc.host);
        EXPECT_EQ(client.Port(), tc.port);
        EXPECT_EQ(client.UserName(), tc.user);
        EXPECT_EQ(client.Password(), tc.pass);
        EXPECT_EQ(client.Dir(), tc.dir);
    }
}

// Restarts the search one past each hit, so overlapping matches count separately: "aaa" holds "aa"
// twice.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// The server and its files are built once in SetUpTestSuite and live until TearDownTestSuite, so
// the log grows across all tests in this suite.
class FtpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        root = *dir / "root";
        big = vesktest::Noise(2 * 1024 * 1024 + 3, 7);
        vesktest::WriteFile(root + "/top.txt", "top level\n");
        vesktest::WriteFile(root + "/dir/sub/big.bin", big);
        vesktest::WriteFile(root + "/dir/empty.bin", "");
        vesktest::WriteFile(root + "/dir/patch 01.gpf", "blank name");
        // The failure test expects a 550 for nosize.bin and never a RETR for it. The oversize test
        // expects a begin of 22 + 1000 for this 22-byte file, so the server announces 1000 bytes
        // more than it sends.
        vesktest::WriteFile(root + "/nosize.bin", "size is a secret");
        vesktest::WriteFile(root + "/oversize.bin", "shorter than announced");
        logPath = *dir / "ftp.log";
        // Besides anonymous logins, two accounts exist: "vesk" with "secret", and "nopass" with an
        // empty password. Any other name or password gets 530 in the failure test.
        server = new FtpServer(root, {{"vesk", "secret"}, {"nopass", ""}}, logPath);
    }
    // Objects are deleted in the reverse order of creation, so the folder outlives the server that
    // serves it.
    static void TearDownTestSuite() {
        delete server;
        delete dir;
    }
    // Re-reads the whole file on each call, so the text includes lines from every earlier test in
    // the suite.
    static std::string Log() { return vesktest::ReadFile(logPath); }

    static TempDir* dir;
    static FtpServer* server;
    static std::string root, big, logPath;
};
TempDir* FtpClientTest::dir = nullptr;
FtpServer* FtpClientTest::server = nullptr;
std::string FtpClientTest::root, FtpClientTest::big, FtpClientTest::logPath;

TEST_F(FtpClientTest, RetrievesFilesWithEachKindOfLogin) {
    const std::string host = "127.0.0.1:" + std::to_string(server->port());
    struct Case {
        std::string url, body, user;
    };
    // Covers an anonymous login, a name with a password, a name with no colon, and a name with an
    // empty password after the colon. The last case is a space escaped by URLEncode, which the
    // client must decode before sending the name.
    const std::vector<Case> cases{
        {server->url("top.txt"), "top level\n", "anonymous"},
        {server->url("dir/sub/big.bin", "vesk", "secret"), big, "vesk"},
        {"ftp://nopass@" + host + "/top.txt", "top level\n", "nopass"},
        {"ftp://nopass:@" + host + "/dir/empty.bin", "", "nopass"},
        {server->url(TNetworkComponent::URLEncode("dir/patch 01.gpf")), "blank name", "anonymous"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        TFTPClientComponent client;
        Recorder rec;
        rec.Attach(client);
        TMemoryStream out;
        // A failed ASSERT returns from the whole test, so the remaining cases are skipped.
        ASSERT_TRUE(client.Get(tc.url, out));
        EXPECT_TRUE(out.View() == tc.body);
        EXPECT_EQ(client.LastErrorCode(), 226); // transfer complete, before the logout
        const int64_t size = static_cast<int64_t>(tc.body.size());
        // There is exactly one begin event, carrying the size from the SIZE reply; for empty.bin
        // that is {0}.
        EXPECT_EQ(rec.begins, std::vector<int64_t>{size});
        // 0 first, then the data bytes only, ending at the size.
        ASSERT_FALSE(rec.works.empty());
        EXPECT_EQ(rec.works.front(), 0);
        EXPECT_EQ(rec.works.back(), size);
        // is_sorted allows equal neighbours, so repeated counts pass, but a count never goes back.
        EXPECT_TRUE(std::is_sorted(rec.works.begin(), rec.works.end()));
        // The log records the anonymous user in lower case, even though ParseURL reports
        // "Anonymous".
        EXPECT_NE(Log().find("USER '" + tc.user + "' logged in."), std::string::npos);
    }
}

TEST_F(FtpClientTest, ChangesToTheFolderAsksTheSizeAndLogsOut) {
    // The count is taken first because earlier tests already logged QUITs into the shared log.
    const size_t before = Count(Log(), "<- QUIT");
    TFTPClientComponent client;
    TMemoryStream out;
    ASSERT_TRUE(client.Get(server->url("dir/sub/big.bin"), out));
    TMemoryStream out2;
    // The same client fetches from the root after /dir/sub, so it must change folders again; the
    // log check for "CWD /" confirms it.
    ASSERT_TRUE(client.Get(server->url("top.txt"), out2));
    EXPECT_EQ(out2.ToString(), "top level\n");

    const std::string log = Log();
    EXPECT_NE(log.find("<- CWD /dir/sub\n"), std::string::npos);
    EXPECT_NE(log.find("<- CWD /\n"), std::string::npos);
    EXPECT_NE(log.find("<- TYPE I"), std::string::npos);
    EXPECT_NE(log.find("<- SIZE big.bin\n"), std::string::npos);
    EXPECT_NE(log.find("<- RETR big.bin\n"), std::string::npos);
    EXPECT_NE(log.find("<- EPSV"), std::string::npos); // passive data connection
    EXPECT_EQ(Count(log, "<- QUIT"), before + 2);      // one logout per Get
}

TEST_F(FtpClientTest, FailuresReturnFalse) {
    const std::string host = "127.0.0.1:" + std::to_string(server->port());
    struct Case {
        std::string name, url;
        int code; // the server's reply that ended it; 0: none expected
    };
    // Cases with code 0 are checked only for the false result, the empty output and the events.
    // The "%0D%0A" in the last case decodes to a line break; the name must be refused rather than
    // sent, and the DELE check at the end confirms it.
    const std::vector<Case> cases{
        {"wrong password", server->url("top.txt", "vesk", "wrong"), 530},
        {"unknown user", server->url("top.txt", "nobody", "x"), 530},
        {"missing file", server->url("dir/missing.bin"), 550},
        // The folder is missing; a file of that name in the login folder
        // must not be taken instead.
        {"missing folder", server->url("nodir/top.txt"), 550},
        {"size unknown", server->url("nosize.bin"), 550},
        {"bad port", "ftp://127.0.0.1:http/top.txt", 0},
        {"port out of range", "ftp://127.0.0.1:70000/top.txt", 0},
        {"no file name", server->url("dir/"), 0},
        {"no host", "ftp:///top.txt", 0},
        {"control character in name", server->url("top.txt%0D%0ADELE%20top.txt"), 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TFTPClientComponent client;
        Recorder rec;
        rec.Attach(client);
        TMemoryStream out;
        EXPECT_FALSE(client.Get(tc.url, out));
        if (tc.code) {
            EXPECT_EQ(client.LastErrorCode(), tc.code);
        }
        // Nothing is retrieved when the size is not known.
        EXPECT_EQ(out.Size(), 0);
        EXPECT_TRUE(rec.begins.empty());
        // Even a failed Get reports a single 0 and nothing more.
        EXPECT_EQ(rec.works, std::vector<int64_t>{0});
    }
    // A refused SIZE ends the Get before any retrieval is asked for.
    EXPECT_EQ(Log().find("<- RETR nosize.bin"), std::string::npos);
    EXPECT_EQ(Log().find("DELE"), std::string::npos);
}

TEST_F(FtpClientTest, TransferShorterThanTheAnnouncedSizeFails) {
    TFTPClientComponent client;
    Recorder rec;
    rec.Attach(client);
    TMemoryStream out;
    // The 22 bytes that did arrive stay in the stream, yet Get fails because they fall short of
    // the announced size.
    EXPECT_FALSE(client.Get(server->url("oversize.bin"), out));
    EXPECT_EQ(out.ToString(), "shorter than announced");
    EXPECT_EQ(rec.begins, std::vector<int64_t>{22 + 1000});
}

TEST_F(FtpClientTest, FailedWriteEndsTheTransfer) {
    TFTPClientComponent client;
    FullStream full;
    // Writes into a FullStream fail. The next Get on the same client must still succeed, so the
    // failed transfer leaves no session behind.
    EXPECT_FALSE(client.Get(server->url("dir/sub/big.bin"), full));
    TMemoryStream out;
    EXPECT_TRUE(client.Get(server->url("top.txt"), out));
}

TEST_F(FtpClientTest, UnreachableServerFails) {
    // The server started in the inner scope is destroyed at its end, leaving a port that just had
    // a listener and now has none.
    int port;
    {
        TempDir empty;
        FtpServer gone(empty.path());
        port = gone.port();
    }
    TFTPClientComponent client;
    TMemoryStream out;
    EXPECT_FALSE(client.Get("ftp://127.0.0.1:" + std::to_string(port) + "/top.txt", out));
    // No reply arrived, so no code is kept.
    EXPECT_EQ(client.LastErrorCode(), 0);
}

TEST_F(FtpClientTest, OneClientServesManyFilesAndRestartsItsCounts) {
    TFTPClientComponent client;
    Recorder rec;
    rec.Attach(client);
    struct Step {
        std::string url;
        bool ok;
        std::string body;
    };
    const std::vector<Step> steps{
        {server->url("dir/sub/big.bin"), true, big},
        {server->url("missing.bin"), false, ""},
        {server->url("top.txt", "vesk", "wrong"), false, ""},
        {server->url("top.txt", "vesk", "secret"), true, "top level\n"},
        {server->url("dir/empty.bin"), true, ""},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.url);
        // Clearing the recorder before each step makes the counts belong to one Get. A failed step
        // must report 0 as both its first and last count.
        rec.Clear();
        TMemoryStream out;
        EXPECT_EQ(client.Get(st.url, out), st.ok);
        EXPECT_TRUE(out.View() == st.body);
        ASSERT_FALSE(rec.works.empty());
        EXPECT_EQ(rec.works.front(), 0);
        EXPECT_EQ(rec.works.back(), static_cast<int64_t>(st.body.size()));
    }
}

TEST_F(FtpClientTest, GetIntoAStringIsNotOffered) {
    TFTPClientComponent client;
    std::string text = "unchanged";
    // No new "FTP session opened" line proves the string overload refuses before connecting.
    const size_t sessions = Count(Log(), "FTP session opened");
    EXPECT_FALSE(client.Get(server->url("top.txt"), text));
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(Count(Log(), "FTP session opened"), sessions);
}

TEST_F(FtpClientTest, WritesAtTheStreamsPositionIntoAFile) {
    TFTPClientComponent client;
    const std::string path = *dir / "download.tmp";
    {
        // The stream already holds six bytes, and Get writes on from the current position. The
        // inner scope closes the file before it is read back.
        TFileStream out(path, fmCreate);
        out.WriteString("PREFIX");
        ASSERT_TRUE(client.Get(server->url("dir/sub/big.bin"), out));
    }
    EXPECT_TRUE(vesktest::ReadFile(path) == "PREFIX" + big);
}

} // namespace
