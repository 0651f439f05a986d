// Address helpers shared by the download clients, and the choice of client.
#include "patch/FTPClientComponent.h"
#include "patch/FileClientComponent.h"
#include "patch/HTTPClientComponent.h"
#include "patch/NetworkComponent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vesk;

namespace {

// Each case is checked against both the free URLEncode and the static
// TNetworkComponent::URLEncode, so the two must agree byte for byte. Letters, digits, '-', '.',
// '_' and '/' pass unchanged, '~' and ':' are escaped, and the hex digits come out uppercase.
TEST(URLEncodeTest, KeepsUnreservedAndEscapesTheRest) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"data/patch 01.gpf", "data/patch%2001.gpf"},
        {"~", "%7E"},
        {":", "%3A"},
        {"ABCXYZabcxyz0189-._/", "ABCXYZabcxyz0189-._/"},
        {"a+b&c=d?e#f%g", "a%2Bb%26c%3Dd%3Fe%23f%25g"},
        {"back\\slash", "back%5Cslash"},
        {std::string("\x01\x7f", 2), "%01%7F"},
        {"", ""},
        // Codes up to 255 are one byte: U+00E9 is %E9.
        {"caf\xC3\xA9.gpf", "caf%E9.gpf"},
        {"\xC3\xBF", "%FF"},
        // Above 255 the character's UTF-8 bytes are escaped.
        {"\xE4\xB8\xAD", "%E4%B8%AD"},
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
        // Bytes that are not UTF-8 stand for themselves.
        {"\xE9t\xE9", "%E9t%E9"},
        {"\xE4\xB8", "%E4%B8"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(URLEncode(in), out);
        EXPECT_EQ(TNetworkComponent::URLEncode(in), out);
    }
}

// The name is whatever follows the last '/', left percent-encoded as it stands. A trailing slash
// or a lone slash gives an empty name, and text without a slash comes back whole.
TEST(URLFileNameTest, TakesTheTextAfterTheLastSlash) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://host/dir/file.gpf", "file.gpf"},
        {"http://host/dir/", ""},
        {"file.gpf", "file.gpf"},
        {"", ""},
        {"/", ""},
        {"ftp://u:p@h/a/b/c%20d.gpf", "c%20d.gpf"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(URLFileName(in), out);
        EXPECT_EQ(TNetworkComponent::URLFileName(in), out);
    }
}

TEST(NetworkModeTest, ChosenByTheSchemeCaseSensitively) {
    struct Case {
        std::string url;
        // An empty optional is the expected result for an address whose scheme is not accepted, so
        // a refusal differs from any mode.
        std::optional<TNetworkMode> mode;
    };
    // "https" maps to the HTTP mode, and a scheme counts only when written in lowercase and
    // followed by "://".
    const std::vector<Case> cases{
        {"http://h/", nmHTTP},
        {"ftp://h/", nmFTP},
        {"file:///tmp/x", nmFile},
        {"https://h/", nmHTTP},
        {"HTTP://h/", {}},
        {"Ftp://h/", {}},
        {"HTTPS://h/", {}},
        {"file:/tmp/x", {}},
        {"http:/", {}},
        {"", {}},
        {"sftp://h/", {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        EXPECT_EQ(NetworkModeOf(tc.url), tc.mode);
    }
    // For each mode, NewNetworkComponent must return the matching concrete client; a null result
    // or another type makes dynamic_cast give nullptr and fails the check.
    EXPECT_NE(dynamic_cast<THTTPClientComponent*>(NewNetworkComponent(nmHTTP).get()), nullptr);
    EXPECT_NE(dynamic_cast<TFTPClientComponent*>(NewNetworkComponent(nmFTP).get()), nullptr);
    EXPECT_NE(dynamic_cast<TFileClientComponent*>(NewNetworkComponent(nmFile).get()), nullptr);
}

} // namespace
