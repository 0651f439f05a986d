// What a transfer may cost, for every download client against real servers
// on 127.0.0.1: a size bound (announced or not), a request to stop from the
// owner, and a floor under the speed below which a transfer fails like a
// stall.
#include "patch/FTPClientComponent.h"
#include "patch/FileClientComponent.h"
#include "patch/HTTPClientComponent.h"

#include "Servers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

using namespace vesk;
using vesktest::FtpServer;
using vesktest::HttpServer;
using vesktest::TempDir;

namespace {

std::string Noise(size_t n) {
    return vesktest::Noise(n, 99);
}

class TransferLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        // Large enough that no transfer is over within its first reads.
        data = Noise(3 << 20);
        vesktest::WriteFile(*dir / "f.bin", data);
        small = data.substr(0, 300000);
        vesktest::WriteFile(*dir / "small.bin", small);
        http = new HttpServer(dir->path());
        ftp = new FtpServer(dir->path());
    }
    static void TearDownTestSuite() {
        delete ftp;
        delete http;
        delete dir;
    }

    struct Route {
        const char* name;
        std::unique_ptr<TNetworkComponent> client;
        std::string url;
    };
    // The same file through each client and each way a size can arrive.
    static std::vector<Route> Routes() {
        std::vector<Route> r;
        r.push_back(
            {"http with a length", std::make_unique<THTTPClientComponent>(), http->url("f.bin")});
        r.push_back({"http chunked", std::make_unique<THTTPClientComponent>(),
                     http->url("__chunked/f.bin")});
        r.push_back({"http without a length", std::make_unique<THTTPClientComponent>(),
                     http->url("__nolength/f.bin")});
        r.push_back({"ftp", std::make_unique<TFTPClientComponent>(), ftp->url("f.bin")});
        r.push_back(
            {"file", std::make_unique<TFileClientComponent>(), "file://" + (*dir / "f.bin")});
        return r;
    }

    static TempDir* dir;
    static HttpServer* http;
    static FtpServer* ftp;
    static std::string data, small;
};
TempDir* TransferLimits::dir = nullptr;
HttpServer* TransferLimits::http = nullptr;
FtpServer* TransferLimits::ftp = nullptr;
std::string TransferLimits::data, TransferLimits::small;

TEST_F(TransferLimits, AFileAboveTheBoundIsRefusedAndNeverHeldWhole) {
    for (auto& route : Routes()) {
        SCOPED_TRACE(route.name);
        TTransferLimits limits;
        limits.MaxFileSize = int64_t(data.size()) - 1;
        route.client->SetLimits(limits);
        TMemoryStream out;
        EXPECT_FALSE(route.client->Get(route.url, out));
        EXPECT_TRUE(route.client->TooLarge());
        EXPECT_LE(out.Size(), limits.MaxFileSize);

        // Exactly at the bound it passes, and the next transfer starts clean.
        limits.MaxFileSize = int64_t(data.size());
        route.client->SetLimits(limits);
        TMemoryStream whole;
        EXPECT_TRUE(route.client->Get(route.url, whole));
        EXPECT_FALSE(route.client->TooLarge());
        EXPECT_EQ(whole.ToString(), data);
    }
}

TEST_F(TransferLimits, AStopRequestEndsTheTransferAtOnce) {
    for (auto& route : Routes()) {
        SCOPED_TRACE(route.name);
        std::atomic<bool> stop{false};
        route.client->SetAbortCheck([&] { return stop.load(); });
        route.client->SetOnWork([&](TNetworkComponent*, int64_t Count) {
            if (Count > 0) stop = true;
        });
        TMemoryStream out;
        EXPECT_FALSE(route.client->Get(route.url, out));
        EXPECT_TRUE(route.client->Aborted());
        EXPECT_LT(out.Size(), int64_t(data.size()));

        stop = false;
        route.client->SetOnWork({});
        TMemoryStream whole;
        EXPECT_TRUE(route.client->Get(route.url, whole));
        EXPECT_FALSE(route.client->Aborted());
        EXPECT_EQ(whole.ToString(), data);
    }
}

// The server paces a file at about 50 KB/s: above a floor of 10 KB/s it
// arrives, below one of 200 KB/s it fails once a second has passed under
// it, long before the whole file would have come.
TEST_F(TransferLimits, ATransferSlowerThanTheFloorFailsLikeAStall) {
    const std::string slow = http->url("__slow/small.bin");
    THTTPClientComponent client;
    TTransferLimits limits;
    limits.LowSpeedBytes = 200000;
    limits.LowSpeedSeconds = 1;
    client.SetLimits(limits);
    int64_t got = 0;
    client.SetOnWork([&](TNetworkComponent*, int64_t Count) { got = Count; });
    TMemoryStream out;
    EXPECT_FALSE(client.Get(slow, out));
    EXPECT_FALSE(client.LastErrorText().empty());
    EXPECT_LT(got, int64_t(small.size()));

    limits.LowSpeedBytes = 10000;
    client.SetLimits(limits);
    TMemoryStream whole;
    EXPECT_TRUE(client.Get(slow, whole)) << client.LastErrorText();
    EXPECT_EQ(whole.ToString(), small);
}

TEST(TransferLimitsDefaults, PlayersGetAFloorAndNoSizeBound) {
    const TTransferLimits limits;
    EXPECT_EQ(limits.LowSpeedBytes, 1024);
    EXPECT_EQ(limits.LowSpeedSeconds, 60);
    // A transfer without a byte for 30 s is a stall, tried again up to five
    // times after 1, 2, 4, 8, 16 s (a server's Retry-After up to a minute).
    EXPECT_EQ(kStallSeconds, 30);
    EXPECT_EQ(limits.StallSeconds, kStallSeconds);
    EXPECT_EQ(limits.Retries, 5);
    EXPECT_EQ(limits.RetryDelayMs, 1000);
    EXPECT_EQ(limits.RetryMaxDelayMs, 60000);
    EXPECT_EQ(limits.MaxFileSize, 0);
    EXPECT_EQ(limits.MaxInMemorySize, 4 << 20);
    EXPECT_EQ(TooLargeText("remote.ini", 4 << 20), "remote.ini is larger than 4 MiB");
    EXPECT_EQ(TooLargeText("list.txt", 1000), "list.txt is larger than 1000 bytes");
}

} // namespace
