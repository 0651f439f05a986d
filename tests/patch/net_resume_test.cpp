// Transfers that continue after a cut: the clients' Range and REST requests,
// what an answer must hold to continue a file, which failures may pass when
// tried again, the digest of a signed file that was continued or started
// over, and the retries of a signed download (their waits end on a stop).
#include "patch/FTPClientComponent.h"
#include "patch/HTTPClientComponent.h"
#include "patch/UpdateSignature.h"

#include "Servers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

using namespace vesk;
using vesktest::FtpServer;
using vesktest::HttpServer;
using vesktest::TempDir;

namespace {

std::string Noise(size_t n) {
    return vesktest::Noise(n, 5);
}

TEST(ResumeHeaders, ContentRangeAndRetryAfter) {
    struct Range {
        std::string text;
        bool ok;
        int64_t first, last, total;
    };
    for (const Range& c : std::vector<Range>{
             {"bytes 100-199/200", true, 100, 199, 200},
             {" bytes 0-0/1\r\n", true, 0, 0, 1},
             {"bytes 5-9/*", true, 5, 9, -1},
             {"bytes 9-5/20", false, 0, 0, 0},
             {"bytes 0-199/199", false, 0, 0, 0},
             {"bytes -1-5/20", false, 0, 0, 0},
             {"items 0-5/20", false, 0, 0, 0},
             {"bytes 0-5", false, 0, 0, 0},
             {"bytes 99999999999999999999-1/2", false, 0, 0, 0},
         }) {
        SCOPED_TRACE(c.text);
        int64_t first = 0, last = 0, total = 0;
        ASSERT_EQ(ParseContentRange(c.text, first, last, total), c.ok);
        if (c.ok) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
            EXPECT_EQ(total, c.total);
        }
    }
    const int64_t now = 1700000000; // Tue, 14 Nov 2023 22:13:20 GMT
    EXPECT_EQ(ParseRetryAfter("1", now), 1000);
    EXPECT_EQ(ParseRetryAfter(" 120\r\n", now), 120000);
    EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:13:50 GMT", now), 30000);
    EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:00:00 GMT", now), 0);
    EXPECT_EQ(ParseRetryAfter("-5", now), -1);
    EXPECT_EQ(ParseRetryAfter("soon", now), -1);
    // Far-off waits are a day at most, a date many millennia ahead too (it
    // overflowed once turned into milliseconds; found by the fuzzer).
    EXPECT_EQ(ParseRetryAfter("99999999999", now), 86400000);
    EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2100000555 07:28:00 GMT", now), 86400000);
    EXPECT_EQ(ParseRetryAfter("", now), -1);
}

class Resume : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        data = new std::string(Noise(700000));
        vesktest::WriteFile(*dir / "f.bin", *data);
        http = new HttpServer(dir->path());
        ftp = new FtpServer(dir->path());
    }
    static void TearDownTestSuite() {
        delete ftp;
        delete http;
        delete data;
        delete dir;
    }
    static TempDir* dir;
    static std::string* data;
    static HttpServer* http;
    static FtpServer* ftp;
};
TempDir* Resume::dir = nullptr;
std::string* Resume::data = nullptr;
HttpServer* Resume::http = nullptr;
FtpServer* Resume::ftp = nullptr;

TEST_F(Resume, BothClientsContinueAfterTheKeptBytes) {
    const int64_t kept = 250000;
    struct Case {
        const char* name;
        std::unique_ptr<TNetworkComponent> client;
        std::string url;
    };
    std::vector<Case> cases;
    cases.push_back({"http", std::make_unique<THTTPClientComponent>(), http->url("f.bin")});
    cases.push_back({"ftp", std::make_unique<TFTPClientComponent>(), ftp->url("f.bin")});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> begins, works;
        c.client->SetOnWorkBegin([&](TNetworkComponent*, int64_t n) { begins.push_back(n); });
        c.client->SetOnWork([&](TNetworkComponent*, int64_t n) { works.push_back(n); });
        TMemoryStream out;
        out.WriteBuffer(data->data(), size_t(kept));
        c.client->SetResumeFrom(kept);
        ASSERT_TRUE(c.client->Get(c.url, out)) << c.client->LastErrorText();
        EXPECT_TRUE(out.View() == *data);
        EXPECT_EQ(c.client->KeptBytes(), int64_t(data->size()));
        EXPECT_FALSE(c.client->StartedOver());
        EXPECT_EQ(begins, std::vector<int64_t>{int64_t(data->size())});
        // Progress goes on from the kept bytes: the bar never goes back.
        ASSERT_FALSE(works.empty());
        for (int64_t w : works)
            EXPECT_GE(w, kept);
        EXPECT_EQ(works.back(), int64_t(data->size()));
        // The offset is used once: the next Get fetches the file whole.
        TMemoryStream again;
        ASSERT_TRUE(c.client->Get(c.url, again));
        EXPECT_TRUE(again.View() == *data);
    }
}

TEST_F(Resume, AWholeAnswerReplacesTheKeptBytes) {
    // A route that never continues a file: the kept bytes (wrong on purpose)
    // go, and the stream holds the file alone.
    THTTPClientComponent client;
    TMemoryStream out;
    out.WriteBuffer("prefix", 6);
    out.WriteBuffer("garbage!", 8);
    client.SetResumeFrom(8);
    ASSERT_TRUE(client.Get(http->url("__chunked/f.bin"), out));
    EXPECT_TRUE(client.StartedOver());
    EXPECT_EQ(out.ToString(), "prefix" + *data);
    EXPECT_EQ(client.KeptBytes(), int64_t(data->size()));
}

TEST_F(Resume, WhatMayPassWhenTriedAgain) {
    struct Case {
        std::string path;
        bool retryable;
        int64_t kept;
        int64_t retryAfter;
    };
    const std::vector<Case> cases{
        {"__status/503", true, 0, -1},
        {"__status/502", true, 0, -1},
        {"__status/429", true, 0, -1},
        {"__status/408", true, 0, -1},
        {"__flaky/ra,busy=1/f.bin", true, 0, 1000},
        {"__cut/f.bin", true, 350000, -1},
        {"__status/404", false, 0, -1},
        {"missing.bin", false, 0, -1},
        {"__status/403", false, 0, -1},
        {"__redirect/f.bin", false, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        THTTPClientComponent client;
        TMemoryStream out;
        EXPECT_FALSE(client.Get(http->url(c.path), out));
        EXPECT_EQ(client.Retryable(), c.retryable);
        EXPECT_EQ(client.KeptBytes(), c.kept);
        EXPECT_EQ(client.RetryAfterMs(), c.retryAfter);
    }
    // More kept bytes than the file holds (it shrank): 416, start over.
    {
        THTTPClientComponent client;
        TMemoryStream out;
        out.WriteBuffer(data->data(), 1000);
        out.WriteBuffer(data->data(), data->size());
        client.SetResumeFrom(int64_t(data->size()) + 1000);
        EXPECT_FALSE(client.Get(http->url("f.bin"), out));
        EXPECT_EQ(client.LastErrorCode(), 416);
        EXPECT_TRUE(client.Retryable());
        EXPECT_EQ(client.KeptBytes(), 0);
    }
    // A connection that brings nothing is a stall, after StallSeconds.
    THTTPClientComponent client;
    TTransferLimits limits;
    limits.StallSeconds = 1;
    client.SetLimits(limits);
    TMemoryStream out;
    EXPECT_FALSE(client.Get(http->url("__hang/f.bin"), out));
    EXPECT_TRUE(client.Stalled());
    EXPECT_TRUE(client.Retryable());
}

TEST(ResumeDigest, KeptBytesAreReadBackIntoTheDigest) {
    const std::string file = Noise(600000);
    TUpdateDigestor whole;
    whole.Update(file.data(), file.size());
    const TUpdateDigest expected = whole.Final();

    // Cut back to the kept bytes (an error page dropped), then continued.
    {
        TMemoryStream target;
        TDigestingStream d(target);
        d.WriteBuffer(file.data(), 200000);
        d.WriteBuffer("status 503\n", 11);
        d.Seek(200000, soBeginning);
        d.SetSize(200000);
        d.WriteBuffer(file.data() + 200000, file.size() - 200000);
        EXPECT_FALSE(d.Tainted());
        EXPECT_EQ(d.Final(), expected);
    }
    // Started over from nothing.
    {
        TMemoryStream target;
        TDigestingStream d(target);
        d.WriteBuffer("other bytes", 11);
        d.Seek(0, soBeginning);
        d.SetSize(0);
        d.WriteBuffer(file.data(), file.size());
        EXPECT_FALSE(d.Tainted());
        EXPECT_EQ(d.Final(), expected);
    }
    // A move without a cut there, or a size beyond what was written, taints.
    {
        TMemoryStream target;
        TDigestingStream d(target);
        d.WriteBuffer(file.data(), 1000);
        d.Seek(10, soBeginning);
        d.WriteBuffer("x", 1);
        EXPECT_TRUE(d.Tainted());
    }
    {
        TMemoryStream target;
        TDigestingStream d(target);
        d.WriteBuffer(file.data(), 1000);
        d.SetSize(5000);
        EXPECT_TRUE(d.Tainted());
    }
}

TEST_F(Resume, ASignedGetRetriesAndItsWaitEndsOnAStop) {
    // Cut once, tried again: the whole file, continued after the cut.
    {
        THTTPClientComponent client;
        TTransferLimits limits;
        limits.RetryDelayMs = 10;
        client.SetLimits(limits);
        TSignedGet get("", "");
        std::vector<TRetryNotice> seen;
        get.SetOnRetry([&](const TRetryNotice& N) { seen.push_back(N); });
        TMemoryStream out;
        ASSERT_TRUE(get.Get(client, http->url("__flaky/sg,cut=123456/f.bin"), out, "f.bin"));
        EXPECT_TRUE(out.View() == *data);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].Attempt, 1);
        EXPECT_EQ(seen[0].Of, 5);
        EXPECT_EQ(seen[0].ResumeFrom, 123456);
        EXPECT_EQ(seen[0].WaitMs, 10);
    }
    // Always busy: five retries with doubling waits, then failure; a
    // Retry-After is bounded by the largest wait.
    {
        THTTPClientComponent client;
        TTransferLimits limits;
        limits.RetryDelayMs = 1;
        limits.RetryMaxDelayMs = 7;
        client.SetLimits(limits);
        TSignedGet get("", "");
        std::vector<int64_t> waits;
        get.SetOnRetry([&](const TRetryNotice& N) { waits.push_back(N.WaitMs); });
        TMemoryStream out;
        EXPECT_FALSE(get.Get(client, http->url("__flaky/busy,busy=99/f.bin"), out, "f.bin"));
        EXPECT_EQ(waits, (std::vector<int64_t>{7, 7, 7, 7, 7}));
        std::vector<int64_t> plain;
        get.SetOnRetry({});
        TSignedGet get2("", "");
        get2.SetOnRetry([&](const TRetryNotice& N) { plain.push_back(N.WaitMs); });
        EXPECT_FALSE(get2.Get(client, http->url("__status/500"), out, "x"));
        EXPECT_EQ(plain, (std::vector<int64_t>{1, 2, 4, 8, 16}));
    }
    // A stop during a wait of a minute ends the Get at once.
    {
        THTTPClientComponent client;
        TTransferLimits limits;
        limits.RetryDelayMs = 60000;
        client.SetLimits(limits);
        std::atomic<bool> stop{false};
        client.SetAbortCheck([&] { return stop.load(); });
        TSignedGet get("", "");
        std::atomic<bool> waiting{false};
        get.SetOnRetry([&](const TRetryNotice&) { waiting = true; });
        TMemoryStream out;
        auto done = std::async(std::launch::async, [&] {
            return get.Get(client, http->url("__status/503"), out, "x");
        });
        while (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_FALSE(done.get());
    }
}

} // namespace
