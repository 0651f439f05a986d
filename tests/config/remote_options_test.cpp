// Typed remote options read from the server's configuration file.
#include "config/RemoteOptions.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vesk;

namespace {
// The options are read in Load; the returned object outlives the local stream.
std::unique_ptr<TRemoteOptions> Load(const std::string& Text) {
    TMemoryStream s(Text);
    auto r = std::make_unique<TRemoteOptions>(s);
    r->Load();
    return r;
}

// Sets an environment variable for the life of the object.
class TEnvVar {
public:
    // Remembers any earlier value so the destructor can put the environment back as it was.
    TEnvVar(const char* Name, const char* Value) : fName(Name) {
        if (const char* old = std::getenv(Name)) fOld = old, fHad = true;
        ::setenv(Name, Value, 1);
    }
    // Restores the earlier value, or removes the variable if there was none, so later tests see
    // the original environment.
    ~TEnvVar() {
        if (fHad)
            ::setenv(fName, fOld.c_str(), 1);
        else
            ::unsetenv(fName);
    }

private:
    const char* fName;
    std::string fOld;
    bool fHad = false;
};
} // namespace

TEST(RemoteOptions, EmptyFileGivesTheDefaults) {
    // An empty file, an HTML error page and a file without [Main] all give the same defaults:
    // Allow true and ForceStart false.
    for (const char* text : {"", "<html><body>502 Bad Gateway</body></html>", "[Other]\nx=1\n"}) {
        auto r = Load(text);
        EXPECT_TRUE(r->Allow());
        EXPECT_FALSE(r->ForceStart());
        EXPECT_EQ(r->Policy_Msg(), "");
        EXPECT_EQ(r->FileURL(), "");
        EXPECT_EQ(r->ClientSum(), "");
        EXPECT_EQ(r->PatcherSum(), "");
        EXPECT_EQ(r->PatchList(), "");
        EXPECT_EQ(r->StarCount(), 0);
        EXPECT_TRUE(r->Stars().empty());
    }
}

TEST(RemoteOptions, AFullFile) {
    auto r = Load("[Main]\n"
                  "allow=1\n"
                  "policy_msg=Closed; back soon\n"
                  "file_url=  http://127.0.0.1:8080/data/  \n"
                  "Force_Start=false\n"
                  "[Patch]\n"
                  "ClientSum = ABCD1234   \n"
                  "ClientPath=client.gpf\n"
                  "PatcherSum=0badF00d\n"
                  "PatcherPath=patcher.gpf\n"
                  "PatchList=plist.txt\n"
                  "[Stars]\n"
                  "clients=2\n"
                  "client1_sum=11111111\n"
                  "client1_Name=setup.exe\n"
                  "client1_Path=setup.gpf\n"
                  "CLIENT2_NAME=opensetup.exe\n");
    EXPECT_TRUE(r->Allow());
    EXPECT_EQ(r->Policy_Msg(), "Closed; back soon");
    // The value is trimmed on both sides.
    EXPECT_EQ(r->FileURL(), "http://127.0.0.1:8080/data/");
    EXPECT_FALSE(r->ForceStart());
    EXPECT_EQ(r->ClientSum(), "ABCD1234");
    EXPECT_EQ(r->ClientPath(), "client.gpf");
    EXPECT_EQ(r->PatcherSum(), "0badF00d");
    EXPECT_EQ(r->PatcherPath(), "patcher.gpf");
    EXPECT_EQ(r->PatchList(), "plist.txt");
    // clients=2 gives two records; keys match whatever their case, and a key that is missing
    // leaves its field empty.
    ASSERT_EQ(r->StarCount(), 2);
    ASSERT_EQ(r->Stars().size(), 2u);
    EXPECT_EQ(r->Stars()[0].Sum, "11111111");
    EXPECT_EQ(r->Stars()[0].Name, "setup.exe");
    EXPECT_EQ(r->Stars()[0].Path, "setup.gpf");
    EXPECT_EQ(r->Stars()[1].Sum, "");
    EXPECT_EQ(r->Stars()[1].Name, "opensetup.exe");
    EXPECT_EQ(r->Stars()[1].Path, "");
}

TEST(RemoteOptions, BooleanReadings) {
    // With the "C" locale the decimal separator is ".", so "1,5" does not parse as a number.
    TEnvVar lc("LC_ALL", "C");
    struct Case {
        const char* value;
        bool allow;      // default true
        bool forceStart; // default false
    } cases[] = {
        {"0", false, false},     {"false", false, false},    {"FALSE", false, false},
        {"fAlSe", false, false}, {"1", true, true},          {"TRUE", true, true},
        {"1.5", true, true},     {"-1", true, true},         {"0.0", false, false},
        {"1e3", true, true},     {"0e7", false, false},      {"+0", false, false},
        {"no", true, false},     {"\"false\"", true, false}, {"yes", true, false},
        {"", true, false},       {"1,5", true, false},       {"1.2.3", true, false},
        {"$1", true, false},     {"e5", true, false},
    };
    // The same value goes to both keys, so a value that is no boolean shows up as the differing
    // defaults (true for allow, false for Force_Start); a number counts as true when it is not
    // zero, and "+0", "0.0" and "0e7" are zero.
    for (const auto& c : cases) {
        auto r = Load(std::string("[Main]\nallow=") + c.value + "\nForce_Start=" + c.value + "\n");
        EXPECT_EQ(r->Allow(), c.allow) << "allow=" << c.value;
        EXPECT_EQ(r->ForceStart(), c.forceStart) << "Force_Start=" << c.value;
    }
}

TEST(RemoteOptions, DecimalSeparatorOfTheUserLocale) {
    // de_DE writes 1,5; the separator comes from the locale, or from the
    // language when the locale is not installed.
    TEnvVar lc("LC_ALL", "de_DE.UTF-8");
    // The third argument is the decimal separator: "1,5" is nonzero and gives true, while "1.5"
    // does not parse under "," and gives the default.
    EXPECT_TRUE(RemoteStrToBool("1,5", false, ","));
    EXPECT_FALSE(RemoteStrToBool("0,0", true, ","));
    EXPECT_FALSE(RemoteStrToBool("1.5", false, ",")); // not a number there: the default
    // Under de_DE, Load reads "0,5" as a nonzero number and "0,0" as zero.
    auto r = Load("[Main]\nForce_Start=0,5\nallow=0,0\n");
    EXPECT_TRUE(r->ForceStart());
    EXPECT_FALSE(r->Allow());
}

TEST(RemoteOptions, StarCountReadings) {
    struct Case {
        const char* value;
        int count;
    } cases[] = {
        {"2", 2},    {"300", 255}, {"255", 255}, {"-2", 0},          {"two", 0}, {"", 0},
        {"$10", 16}, {"0x1F", 31}, {"  7", 7},   {"99999999999", 0}, {"7x", 0},  {"+3", 3},
    };
    // A count above 255 is cut to 255; a negative, overflowing or unparsable count gives 0; "$"
    // and "0x" are read as hex, leading spaces and "+" are accepted, and trailing junk such as
    // "7x" gives 0.
    for (const auto& c : cases) {
        auto r = Load(std::string("[Stars]\nclients=") + c.value + "\n");
        EXPECT_EQ(r->StarCount(), c.count) << "clients=" << c.value;
        // One record is made per counted client, even when none of its keys exist.
        EXPECT_EQ(r->Stars().size(), size_t(c.count)) << "clients=" << c.value;
    }
    // 255 records, each filled from its own keys.
    std::string text = "[Stars]\nclients=300\n";
    // Records are numbered from client1, so index 9 holds client10 and index 254 holds client255.
    for (int n = 1; n <= 255; ++n)
        text += "client" + std::to_string(n) + "_Name=f" + std::to_string(n) + "\n";
    auto r = Load(text);
    ASSERT_EQ(r->Stars().size(), 255u);
    EXPECT_EQ(r->Stars()[254].Name, "f255");
    EXPECT_EQ(r->Stars()[9].Name, "f10");
}

TEST(RemoteOptions, SectionAndKeyNamesIgnoreCaseAndTheFirstWins) {
    auto r = Load("[main]\nALLOW=false\nallow=true\nFILE_URL=ftp://127.0.0.1/\n"
                  "[MAIN]\npolicy_msg=second section is never read\n"
                  "[patch]\npatchlist=list.txt\n");
    // [main] and [MAIN] are one section name, and only the first section and the first allow key
    // are read, so the later policy_msg is never seen.
    EXPECT_FALSE(r->Allow());
    EXPECT_EQ(r->FileURL(), "ftp://127.0.0.1/");
    EXPECT_EQ(r->Policy_Msg(), "");
    EXPECT_EQ(r->PatchList(), "list.txt");
}

// The hosts of the patch files: file_url first, then file_url2 to file_url9
// in their order, trimmed, gaps and repeats left out.
TEST(RemoteOptions, FileURLAlternativesInOrder) {
    using Hosts = std::vector<std::string>;
    // In the second case file_url2 repeats file_url, file_url4 is empty, and file_url10 and
    // file_url1 are outside the numbering, which leaves a, c, i in key order.
    const struct {
        const char* text;
        Hosts hosts;
    } cases[] = {
        {"[Main]\nfile_url=http://a/\n", {"http://a/"}},
        {"[Main]\nfile_url=http://a/\nfile_url9= http://i/ \nFILE_URL3=http://c/\n"
         "file_url2=http://a/\nfile_url4=\nfile_url10=http://j/\nfile_url1=http://z/\n",
         {"http://a/", "http://c/", "http://i/"}},
        {"[Main]\nfile_url2=http://b/\n", {"http://b/"}},
        {"[Patch]\nfile_url2=http://b/\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = Load(c.text);
        // FileURL stays "" when only file_url2 is given, even though FileURLs then holds that
        // host.
        EXPECT_EQ(r->FileURLs(), c.hosts);
        // An old reader's key keeps its meaning.
        EXPECT_EQ(r->FileURL(),
                  c.hosts.empty() || std::string(c.text).find("file_url=") == std::string::npos
                      ? ""
                      : c.hosts.front());
    }
}

TEST(RemoteOptions, ConnectionsWithinOneToEight) {
    const struct {
        const char* text;
        int connections;
    } cases[] = {
        {"[Main]\n", 3},
        {"[Main]\nConnections=5\n", 5},
        {"[Main]\nconnections= 8 \n", 8},
        {"[Main]\nConnections=1\n", 1},
        {"[Main]\nConnections=0\n", 1},
        {"[Main]\nConnections=-4\n", 1},
        {"[Main]\nConnections=9\n", 8},
        {"[Main]\nConnections=99999999999\n", 3},
        {"[Main]\nConnections=many\n", 3},
        {"[Main]\nConnections=\n", 3},
        {"[Patch]\nConnections=5\n", 3},
    };
    // Connections defaults to 3; a number below 1 becomes 1 and one above 8 becomes 8; an empty,
    // unparsable or overflowing value, or a key outside [Main], keeps 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Load(c.text)->Connections(), c.connections);
    }
}
