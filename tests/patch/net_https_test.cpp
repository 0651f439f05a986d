// The HTTP download client over https:// against a real server on 127.0.0.1
// whose certificates come from a test's own authority, trusted only through
// the client's CA file.
#include "patch/HTTPClientComponent.h"

#include "Servers.h"
#include "TestCA.h"
#include "TestSupport.h"

#include "patch/MainWorker.h"

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesktest;

namespace {

class HttpsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        body = std::string(700000, 'b') + "end";
        WriteFile(*dir / "www/file.bin", body);
        ca = new TestCA(dir->path());
        rogue = new TestCA(dir->path(), "rogue");
        good = new HttpServer(*dir / "www", "", ca->Issue("good", "IP:127.0.0.1,DNS:localhost"));
    }
    static void TearDownTestSuite() {
        delete good;
        delete rogue;
        delete ca;
        delete dir;
    }
    static TempDir* dir;
    static TestCA *ca, *rogue;
    static HttpServer* good;
    static std::string body;
};
TempDir* HttpsClientTest::dir = nullptr;
TestCA* HttpsClientTest::ca = nullptr;
TestCA* HttpsClientTest::rogue = nullptr;
HttpServer* HttpsClientTest::good = nullptr;
std::string HttpsClientTest::body;

TEST_F(HttpsClientTest, DownloadsLikePlainHttp) {
    auto conn = TMainWorker::CreateConnection(good->url("file.bin"));
    ASSERT_NE(dynamic_cast<THTTPClientComponent*>(conn.get()), nullptr);
    THTTPClientComponent& client = static_cast<THTTPClientComponent&>(*conn);
    client.SetCAFile(ca->CertFile());
    std::vector<int64_t> begins, works;
    client.SetOnWorkBegin([&](TNetworkComponent*, int64_t n) { begins.push_back(n); });
    client.SetOnWork([&](TNetworkComponent*, int64_t n) { works.push_back(n); });

    TMemoryStream out;
    // On failure the error text is printed, to show why TLS or the request failed.
    ASSERT_TRUE(client.Get(good->url("file.bin"), out)) << client.LastErrorText();
    EXPECT_TRUE(out.View() == body);
    EXPECT_EQ(client.LastErrorCode(), 200);
    EXPECT_EQ(client.LastErrorText(), "");
    EXPECT_EQ(begins, std::vector<int64_t>{int64_t(body.size())});
    ASSERT_FALSE(works.empty());
    EXPECT_GT(works.back(), int64_t(body.size())); // the head counts too

    // The same rules as over http://: the user agent, status 200 only, no
    // redirection followed; one client serves request after request.
    TMemoryStream head;
    ASSERT_TRUE(client.Get(good->url("__headers"), head));
    EXPECT_NE(head.ToString().find("User-Agent: Vesk Patcher\n"), std::string::npos)
        << head.ToString();
    for (const char* path : {"missing.bin", "__redirect/file.bin", "__status/206"}) {
        SCOPED_TRACE(path);
        TMemoryStream page;
        EXPECT_FALSE(client.Get(good->url(path), page));
        EXPECT_NE(client.LastErrorCode(), 200);
        // A refused status is not a refused certificate.
        EXPECT_FALSE(client.CertificateRefused());
    }
    TMemoryStream again;
    ASSERT_TRUE(client.Get(good->url("__chunked/file.bin"), again));
    EXPECT_TRUE(again.View() == body);
}

TEST_F(HttpsClientTest, ServersThatCannotProveWhoTheyAreAreRefused) {
    struct Case {
        const char* name;
        TlsFiles cert;
        std::string caFile; // empty: the system's store
        std::string why;    // in the library's text
    };
    // An empty "why" always matches, because find("") returns 0. The other texts check that the
    // library's reason names the host mismatch or the expiry.
    const std::vector<Case> cases{
        {"issued for another host", ca->Issue("other", "DNS:patch.example.org"), ca->CertFile(),
         "127.0.0.1"},
        {"expired", ca->Issue("expired", "IP:127.0.0.1", -1), ca->CertFile(), "expired"},
        {"from an authority not trusted", rogue->Issue("rogue-server"), ca->CertFile(), ""},
        // Without the option the test authority is trusted nowhere.
        {"system store only", ca->Issue("good2"), "", ""},
        {"unreadable authority file", ca->Issue("good3"), *dir / "no-such-ca.pem", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server and log file, so the final check sees only this case's
        // requests.
        HttpServer server(*dir / "www", *dir / (std::string(c.name) + ".log"), c.cert);
        THTTPClientComponent client;
        client.SetCAFile(c.caFile);
        bool events = false;
        client.SetOnWork([&](TNetworkComponent*, int64_t) { events = true; });
        TMemoryStream out;
        EXPECT_FALSE(client.Get(server.url("file.bin"), out));
        EXPECT_TRUE(client.CertificateRefused());
        EXPECT_EQ(client.LastErrorText().rfind("certificate refused: ", 0), 0u)
            << client.LastErrorText();
        EXPECT_NE(client.LastErrorText().find(c.why), std::string::npos) << client.LastErrorText();
        // The connection is refused before any HTTP reply, so there is no status, no written bytes
        // and no work event.
        EXPECT_EQ(client.LastErrorCode(), 0);
        EXPECT_EQ(out.Size(), 0);
        EXPECT_FALSE(events);
        server.stop();
        // No request ever reached the server.
        EXPECT_EQ(ReadFile(*dir / (std::string(c.name) + ".log")).find("GET"), std::string::npos);
    }
}

} // namespace
