// The HTTP download client against a real server on 127.0.0.1.
#include "patch/HTTPClientComponent.h"

#include "ClientSupport.h"
#include "Servers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vesk;
using vesktest::FullStream;
using vesktest::HttpServer;
using vesktest::Recorder;
using vesktest::TempDir;

namespace {

// The server's special path prefixes set how it answers, as the expectations show. "__nolength"
// and "__chunked" send no length, "__slow" paces pieces with chunk and delay parameters, and
// "__cut" stops halfway. "__redirect" and "__status" answer with other codes, and "__headers"
// echoes the request.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        small = vesktest::Noise(1000, 1);
        big = vesktest::Noise(3 * 1024 * 1024 + 17, 2);
        vesktest::WriteFile(*dir / "small.bin", small);
        vesktest::WriteFile(*dir / "big.bin", big);
        vesktest::WriteFile(*dir / "empty.bin", "");
        // Fetched both with an escaped and with a raw space in the last test of this file.
        vesktest::WriteFile(*dir / "dir/patch 01.gpf", "blank name");
        server = new HttpServer(dir->path(), *dir / "requests.log");
    }
    static void TearDownTestSuite() {
        delete server;
        delete dir;
    }

    static TempDir* dir;
    static HttpServer* server;
    static std::string small, big;
};
TempDir* HttpClientTest::dir = nullptr;
HttpServer* HttpClientTest::server = nullptr;
std::string HttpClientTest::small, HttpClientTest::big;

TEST_F(HttpClientTest, SuccessfulBodiesArriveWholeWithRunningProgress) {
    struct Case {
        std::string path;
        const std::string* body;
        bool lengthAnnounced;
    };
    // Only __nolength and __chunked leave the body length unknown; the paced small.bin still
    // announces its length.
    const std::vector<Case> cases{
        {"small.bin", &small, true},
        {"big.bin", &big, true},
        {"__nolength/big.bin", &big, false},
        {"__chunked/big.bin", &big, false},
        {"__slow/small.bin?chunk=200&delay=10", &small, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        THTTPClientComponent client;
        Recorder rec;
        rec.Attach(client);
        TMemoryStream out;
        ASSERT_TRUE(client.Get(server->url(tc.path), out));
        EXPECT_EQ(client.LastErrorCode(), 200);
        EXPECT_TRUE(out.View() == *tc.body);

        ASSERT_FALSE(rec.works.empty());
        // Strictly increasing: a report that adds no bytes would fail.
        for (size_t i = 1; i < rec.works.size(); ++i)
            EXPECT_GT(rec.works[i], rec.works[i - 1]);
        // The running total counts the response head as well as the body.
        const int64_t bodySize = static_cast<int64_t>(tc.body->size());
        EXPECT_GT(rec.works.back(), bodySize);
        // This bound holds only while the response head stays under 1 KiB.
        EXPECT_LT(rec.works.back(), bodySize + 1024);
        if (tc.lengthAnnounced) {
            EXPECT_EQ(rec.begins, std::vector<int64_t>{bodySize});
        } else {
            // Unknown length: a 0 on every read, never anything else.
            EXPECT_EQ(rec.begins.size(), rec.works.size());
            for (int64_t b : rec.begins)
                EXPECT_EQ(b, 0);
        }
    }
}

// A slow body is reported piece by piece as it arrives; a fast one is
// gathered into large reads (the library hands over at most 16 KiB at a time:
// 193 pieces for big.bin), and the last report still counts every byte.
TEST_F(HttpClientTest, ReadsFollowTheArrivalPace) {
    // The slow case sends 1000 bytes in 100-byte pieces with 15 ms between them. That is ten
    // pieces, of which at least 8 must yield reports. big.bin is 3145745 bytes, which makes 193
    // pieces, so a cap of 99 reports requires the client to gather roughly two or more pieces per
    // report.
    const struct Case {
        const char* path;
        const std::string& body;
        size_t minWorks, maxWorks;
    } cases[] = {
        // Ten pieces with pauses between them: the head and most pieces.
        {"__slow/small.bin?chunk=100&delay=15", small, 8, 1000},
        {"big.bin", big, 1, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        THTTPClientComponent client;
        Recorder rec;
        rec.Attach(client);
        TMemoryStream out;
        ASSERT_TRUE(client.Get(server->url(c.path), out));
        EXPECT_TRUE(out.View() == c.body);
        EXPECT_GE(rec.works.size(), c.minWorks);
        EXPECT_LE(rec.works.size(), c.maxWorks);
        ASSERT_FALSE(rec.works.empty());
        // The check is at least, not equal, because the last total includes the head.
        EXPECT_GE(rec.works.back(), static_cast<int64_t>(c.body.size()));
    }
}

// Bytes gathered just before the server pauses are reported during the
// pause, not only when more data comes: the first piece is followed by a
// 2 s pause, and its last bytes arrive within 10 ms of the read before them.
TEST_F(HttpClientTest, BytesBeforeAPauseAreReportedDuringIt) {
    // The server sends the first 300000 bytes, pauses 2000 ms, then sends the final byte.
    const std::string body = vesktest::Noise(300001, 3);
    vesktest::WriteFile(*dir / "pause.bin", body);
    THTTPClientComponent client;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<int64_t, double>> works;
    // Records each total together with the seconds elapsed since the start.
    client.SetOnWork([&](TNetworkComponent*, int64_t n) {
        works.emplace_back(
            n, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    });
    TMemoryStream out;
    ASSERT_TRUE(client.Get(server->url("__slow/pause.bin?chunk=300000&delay=2000"), out));
    EXPECT_TRUE(out.View() == body);
    // The first report that covers all of the first piece (the head counts
    // too) comes before the second piece is even sent.
    auto covered =
        std::find_if(works.begin(), works.end(), [](const auto& w) { return w.first >= 300000; });
    ASSERT_NE(covered, works.end());
    // 1.9 s leaves a margin below the 2 s pause.
    EXPECT_LT(covered->second, 1.9);
    EXPECT_GE(works.back().first, static_cast<int64_t>(body.size()));
}

// Any status but 200 makes Get fail, other 2xx codes included, and a redirect is not followed. The
// body is still written, its announced size is still reported as the begin event, and the status
// stays in LastErrorCode.
TEST_F(HttpClientTest, OtherStatusCodesFailButTheBodyStillArrives) {
    struct Case {
        std::string path;
        int code;
        std::string body;
    };
    const std::vector<Case> cases{
        {"__redirect/small.bin", 301, "moved to /small.bin\n"},
        {"missing.bin", 404, "not found\n"},
        {"__status/404", 404, "status 404\n"},
        {"__status/500", 500, "status 500\n"},
        {"__status/206", 206, "status 206\n"},
        {"__status/203", 203, "status 203\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        THTTPClientComponent client;
        Recorder rec;
        rec.Attach(client);
        TMemoryStream out;
        EXPECT_FALSE(client.Get(server->url(tc.path), out));
        EXPECT_EQ(client.LastErrorCode(), tc.code);
        EXPECT_EQ(out.ToString(), tc.body);
        EXPECT_EQ(rec.begins, std::vector<int64_t>{static_cast<int64_t>(tc.body.size())});
    }
}

TEST_F(HttpClientTest, BodyCutBeforeItsAnnouncedLengthFails) {
    THTTPClientComponent client;
    Recorder rec;
    rec.Attach(client);
    TMemoryStream out;
    // The server announces big.bin's full length but sends only half of it. The begin event shows
    // the full size while the stream holds big.size() / 2 bytes.
    EXPECT_FALSE(client.Get(server->url("__cut/big.bin"), out));
    EXPECT_EQ(rec.begins, std::vector<int64_t>{static_cast<int64_t>(big.size())});
    EXPECT_EQ(out.Size(), static_cast<int64_t>(big.size() / 2));
}

TEST_F(HttpClientTest, UnreachableServerFailsWithoutStatus) {
    int port;
    {
        TempDir empty;
        HttpServer gone(empty.path());
        port = gone.port();
    }
    THTTPClientComponent client;
    Recorder rec;
    rec.Attach(client);
    TMemoryStream out;
    EXPECT_FALSE(client.Get("http://127.0.0.1:" + std::to_string(port) + "/small.bin", out));
    EXPECT_EQ(client.LastErrorCode(), 0);
    // Unlike FTP, which reports 0 first, HTTP reports no work at all when no connection is made.
    EXPECT_TRUE(rec.works.empty());
    EXPECT_EQ(out.Size(), 0);
}

TEST_F(HttpClientTest, SendsTheUserAgent) {
    THTTPClientComponent client;
    TMemoryStream out;
    ASSERT_TRUE(client.Get(server->url("__headers"), out));
    const std::string head = out.ToString();
    // rfind with a start of 0 only matches at the very beginning, so this checks that the head
    // starts with the request line.
    EXPECT_EQ(head.rfind("GET /__headers HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("User-Agent: Vesk Patcher\n"), std::string::npos) << head;
}

TEST_F(HttpClientTest, OneClientServesManyRequestsAndRestartsItsCounts) {
    THTTPClientComponent client;
    Recorder rec;
    rec.Attach(client);
    struct Step {
        std::string path;
        bool ok;
        const std::string* body;
    };
    // The __cut step must yield exactly this first half. A null body leaves the contents
    // unchecked, except that empty.bin is checked below.
    const std::string cutHalf = big.substr(0, big.size() / 2);
    const std::vector<Step> steps{
        {"big.bin", true, &big},     {"missing.bin", false, nullptr},
        {"small.bin", true, &small}, {"__cut/big.bin", false, &cutHalf},
        {"small.bin", true, &small}, {"empty.bin", true, nullptr},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.path);
        rec.Clear();
        TMemoryStream out;
        EXPECT_EQ(client.Get(server->url(st.path), out), st.ok);
        if (st.body) {
            EXPECT_TRUE(out.View() == *st.body);
        }
        if (st.path == "empty.bin") {
            EXPECT_EQ(out.Size(), 0);
            // An empty body still reports its head, with a known length of 0.
            EXPECT_EQ(rec.begins, std::vector<int64_t>{0});
            ASSERT_EQ(rec.works.size(), 1u);
        }
        ASSERT_FALSE(rec.works.empty());
        // A first total under 1 KiB shows the count restarted instead of going on from the
        // previous Get.
        EXPECT_LT(rec.works.front(), 1024); // starts from zero again
    }
}

TEST_F(HttpClientTest, WritesAtTheStreamsPositionIntoAFile) {
    THTTPClientComponent client;
    const std::string path = *dir / "download.tmp";
    {
        TFileStream out(path, fmCreate);
        out.WriteString("PREFIX");
        ASSERT_TRUE(client.Get(server->url("big.bin"), out));
        // Writing started after "PREFIX" and leaves the position at the end of the data.
        EXPECT_EQ(out.Position(), static_cast<int64_t>(6 + big.size()));
    }
    EXPECT_TRUE(vesktest::ReadFile(path) == "PREFIX" + big);
}

TEST_F(HttpClientTest, AddressesAreUsedAsGivenWithUnsafeBytesEscaped) {
    THTTPClientComponent client;
    // An existing "%20" is sent as given, and a raw space is escaped; both reach the same file.
    for (const std::string path : {"dir/patch%2001.gpf", "dir/patch 01.gpf"}) {
        SCOPED_TRACE(path);
        TMemoryStream out;
        EXPECT_TRUE(client.Get(server->url(path), out));
        EXPECT_EQ(out.ToString(), "blank name");
    }
    TMemoryStream out;
    // Neither an unparsable address nor an empty one succeeds.
    EXPECT_FALSE(client.Get("not an address", out));
    EXPECT_FALSE(client.Get("", out));
}

TEST_F(HttpClientTest, GetIntoAStringIsNotOffered) {
    THTTPClientComponent client;
    std::string text = "unchanged";
    // 299 is a code no other test asks for, so its absence from the request log shows this call
    // never sent a request.
    EXPECT_FALSE(client.Get(server->url("__status/299"), text));
    EXPECT_EQ(text, "unchanged");
    // The request never reached the server.
    TMemoryStream probe;
    ASSERT_TRUE(client.Get(server->url("small.bin"), probe));
    EXPECT_EQ(vesktest::ReadFile(*dir / "requests.log").find("/__status/299"), std::string::npos);
}

TEST_F(HttpClientTest, FailedWritesAndThrowingHandlersEndTheTransfer) {
    THTTPClientComponent client;
    FullStream full;
    // Writes into a FullStream fail, so Get returns false.
    EXPECT_FALSE(client.Get(server->url("big.bin"), full));

    // An exception from an event handler comes out of Get.
    client.SetOnWork([](TNetworkComponent*, int64_t n) {
        // The handler throws once the total passes 100000 bytes, partway through big.bin.
        if (n > 100000) throw std::runtime_error("stop");
    });
    TMemoryStream out;
    EXPECT_THROW(client.Get(server->url("big.bin"), out), std::runtime_error);
    EXPECT_LT(out.Size(), static_cast<int64_t>(big.size()));

    // The client is still usable afterwards.
    client.SetOnWork(nullptr);
    TMemoryStream again;
    EXPECT_TRUE(client.Get(server->url("small.bin"), again));
    EXPECT_TRUE(again.View() == small);
}

} // namespace
