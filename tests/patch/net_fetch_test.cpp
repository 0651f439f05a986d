// vesk-tool fetch against real servers; its standard error is a pipe here,
// so progress comes as plain lines.
#include "Servers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vesktest::TempDir;

namespace {

TEST(FetchToolTest, DownloadsOverEachSchemeAndKeepsTheOutputOnFailure) {
    TempDir dir;
    const std::string root = dir / "root";
    // 700000 bytes of a varying pattern, large enough that a cut at byte 300000 leaves 400000
    // bytes to read, the figure in the cut-once message.
    std::string big(700000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + (i >> 8));
    vesktest::WriteFile(root + "/big.bin", big);
    vesktest::HttpServer http(root);
    vesktest::FtpServer ftp(root);

    struct Case {
        std::string name, url;
        int exitCode;
        std::string stderrHas;
    };
    // Expected texts are searched for in the tool's standard error. In "http cut once", 700000 -
    // 300000 = 400000 remaining bytes, and the 10 ms wait comes from --retry-wait below.
    const std::vector<Case> cases{
        {"http", http.url("big.bin"), 0, "fetched 700000 bytes"},
        {"http chunked", http.url("__chunked/big.bin"), 0, "fetched 700000 bytes"},
        {"ftp", ftp.url("big.bin", "vesk", "secret"), 0, "fetched 700000 bytes"},
        {"file", "file://" + root + "/big.bin", 0, "fetched 700000 bytes"},
        {"http 404", http.url("missing.bin"), 1,
         "fetch failed: " + http.url("missing.bin") + " (server reply 404)"},
        {"http cut", http.url("__cut/big.bin"), 1, "retry 5 of 5"},
        {"http cut once", http.url("__flaky/f1,cut=300000/big.bin"), 0,
         "retry 1 of 5 (transfer closed with 400000 bytes remaining to read) in 10 ms, "
         "resuming from byte 300000"},
        {"ftp refused login", ftp.url("big.bin", "vesk", "nope"), 1, "(server reply 530)"},
        {"missing file", "file://" + root + "/none", 1, "fetch failed"},
        {"unknown scheme", "sftp://127.0.0.1/", 1, "unsupported address"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string out = dir / "out.bin";
        vesktest::WriteFile(out, "previous content");
        // --retry-wait 10 keeps each retry pause at 10 ms, so the five retries of the cut case
        // stay quick.
        auto r = vesktest::RunTool({"fetch", tc.url, "-o", out, "--retry-wait", "10"});
        EXPECT_EQ(r.exitCode, tc.exitCode) << r.err;
        EXPECT_NE(r.err.find(tc.stderrHas), std::string::npos) << r.err;
        EXPECT_FALSE(vesktest::Exists(out + ".part"));
        if (tc.exitCode == 0) {
            EXPECT_TRUE(vesktest::ReadFile(out) == big);
            EXPECT_NE(r.err.find("fetching " + tc.url + "\n"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find('\r'), std::string::npos); // no bar when not a terminal
        } else {
            // A failed fetch must leave the file as it was before the run.
            EXPECT_EQ(vesktest::ReadFile(out), "previous content");
        }
    }
}

// 60000 bytes sent in chunks of 10000 with 250 ms between them make six pieces, which leaves time
// for a line of the form "N / 60000 bytes (".
TEST(FetchToolTest, ReportsProgressLinesWithTheTotal) {
    TempDir dir;
    vesktest::WriteFile(dir / "f.bin", std::string(60000, 'x'));
    vesktest::HttpServer http(dir.path());
    auto r = vesktest::RunTool(
        {"fetch", http.url("__slow/f.bin?chunk=10000&delay=250"), "-o", dir / "out"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Six pieces over about 1.5 s: at least one plain progress line.
    EXPECT_NE(r.err.find(" / 60000 bytes ("), std::string::npos) << r.err;
}

// Each list lacks a URL or an output, has two URLs, or carries an unknown option; all must exit
// with 2 and print the usage line.
TEST(FetchToolTest, RejectsBadUsage) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"fetch"},
                                               {"fetch", "http://h/x"},
                                               {"fetch", "-o"},
                                               {"fetch", "a", "b", "-o", "f"},
                                               {"fetch", "--bogus", "http://h/x", "-o", "f"}}) {
        auto r = vesktest::RunTool(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("usage: vesk-tool fetch URL -o FILE"), std::string::npos);
    }
}

} // namespace
