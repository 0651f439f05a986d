// An operator's release with real files and real keys: "patchlist add"
// numbers new patches into the list, "publish" signs, checks and orders a
// server folder for upload.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>

using namespace vesktest;

namespace {

bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

// A patch archive (an RGZ) holding one file with the given text.
void MakePatch(const TempDir& Scratch, const std::string& Out, const std::string& Text) {
    const std::string src = Scratch / ("src-" + std::to_string(std::hash<std::string>()(Out)));
    RemoveTree(src);
    WriteFile(src + "/data/readme.txt", Text);
    std::filesystem::create_directories(std::filesystem::path(Out).parent_path());
    const RunResult r = RunTool({"mkrgz", "-o", Out, src});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// ------------------------------------------------------------ patchlist add

TEST(PatchListAdd, NumbersNewFilesOnAndCreatesTheList) {
    TempDir d;
    const std::string list = d / "plist.txt";
    WriteFile(d / "1.rgz", "x");
    WriteFile(d / "data/2.rgz", "x");
    RunResult r = RunTool({"patchlist", "add", list, "1.rgz", "data/2.rgz"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(list), "1 1.rgz\n2 data/2.rgz\n");
    EXPECT_EQ(r.out, "1 1.rgz\n2 data/2.rgz\n");
    EXPECT_EQ(r.err, "");

    r = RunTool({"patchlist", "add", list, "3.rgz"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(list), "1 1.rgz\n2 data/2.rgz\n3 3.rgz\n");
    // Not beside the list: said, and the line is still added.
    EXPECT_TRUE(Has(r.err, "warning: no file '" + d / "3.rgz'")) << r.err;

    // What it writes reads back without a warning.
    r = RunTool({"patchlist", "check", "--strict", list});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(PatchListAdd, KeepsTheListsLinesAndEndsAndNumbersAboveTheHighest) {
    const struct {
        std::string Before, After;
    } cases[] = {
        // CR LF kept; no line end at the end gets one first; comments stay.
        {"// patches\r\n5 old.gpf\r\n12 mid.gpf",
         "// patches\r\n5 old.gpf\r\n12 mid.gpf\r\n13 new.gpf\r\n"},
        // The highest number counts, not the last one.
        {"7 a.gpf\n3 b.gpf\n", "7 a.gpf\n3 b.gpf\n8 new.gpf\n"},
        {"", "1 new.gpf\n"},
        {"# nothing yet\n", "# nothing yet\n1 new.gpf\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Before);
        TempDir d;
        WriteFile(d / "list.txt", c.Before);
        WriteFile(d / "new.gpf", "x");
        const RunResult r = RunTool({"patchlist", "add", d / "list.txt", "new.gpf"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadFile(d / "list.txt"), c.After);
    }
}

TEST(PatchListAdd, RefusesNamesListedOrUnusableAndThenAddsNothing) {
    const std::string before = "1 one.gpf\n2 data/two.gpf\n";
    const struct {
        std::vector<std::string> Names;
        std::string Why;
    } cases[] = {
        {{"one.gpf"}, "names it already"},
        {{"three.gpf", "data/two.gpf"}, "names it already"},
        {{"three.gpf", "three.gpf"}, "names it already"},
        {{"/srv/patch/three.gpf"}, "absolute"},
        {{"../three.gpf"}, "\"..\""},
        {{"data/./three.gpf"}, "\"..\""},
        {{"data\\three.gpf"}, "\"\\\""},
        {{" three.gpf"}, "blank"},
        {{"three\ngpf"}, "control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Names.back());
        TempDir d;
        WriteFile(d / "list.txt", before);
        std::vector<std::string> args = {"patchlist", "add", d / "list.txt"};
        args.insert(args.end(), c.Names.begin(), c.Names.end());
        const RunResult r = RunTool(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(Has(r.err, c.Why)) << r.err;
        EXPECT_TRUE(Has(r.err, "is left as it was")) << r.err;
        EXPECT_EQ(ReadFile(d / "list.txt"), before);
        EXPECT_EQ(ListTree(d.path()), std::vector<std::string>{"list.txt"});
    }
    TempDir d;
    EXPECT_EQ(RunTool({"patchlist", "add", d / "list.txt"}).exitCode, 2);
    EXPECT_EQ(RunTool({"patchlist", "add"}).exitCode, 2);
    EXPECT_FALSE(Exists(d / "list.txt"));
}

// ------------------------------------------------------------ publish

// A server folder "site" with two patches (one in a folder), the list made
// by "patchlist add" and a remote configuration; keys beside it. Each case
// of a test may make the folder again under a new root.
class Publish : public ::testing::Test {
protected:
    void SetUp() override { MakeSite(); }
    void MakeSite() {
        root.emplace();
        keys = *root / "keys";
        site = *root / "site";
        ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
        ASSERT_EQ(RunTool({"keygen", "-o", keys + "/release"}).exitCode, 0);
        ASSERT_EQ(RunTool({"keygen", "-o", keys + "/other"}).exitCode, 0);
        MakePatch(*root, site + "/1.rgz", "first");
        MakePatch(*root, site + "/data/2.rgz", "second");
        WriteFile(site + "/remote.ini",
                  "[Main]\nallow=true\nfile_url=http://patch.example.com/files/\n"
                  "[Patch]\nPatchList=plist.txt\n");
        ASSERT_EQ(
            RunTool({"patchlist", "add", site + "/plist.txt", "1.rgz", "data/2.rgz"}).exitCode, 0);
    }
    RunResult RunPublish(std::vector<std::string> Extra = {}) {
        std::vector<std::string> args = {"publish", site, "--key", keys + "/release.key"};
        args.insert(args.end(), Extra.begin(), Extra.end());
        return RunTool(args);
    }
    bool Verifies(const std::string& File, const std::string& Key = "release") {
        return RunTool({"verify", "--pub", keys + "/" + Key + ".pub", File}).exitCode == 0;
    }
    std::vector<std::string> Files() const {
        return {site + "/1.rgz", site + "/data/2.rgz", site + "/plist.txt", site + "/remote.ini"};
    }

    std::optional<TempDir> root;
    std::string keys, site;
};

TEST_F(Publish, SignsChecksAndPrintsTheOrderOfUpload) {
    RunResult r = RunPublish();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& f : Files()) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(Verifies(f));
        EXPECT_TRUE(Has(r.out, "signed " + f + "\n")) << r.out;
    }
    // Patches first, each with its signature; the list, then the remote
    // configuration last.
    const std::string order = r.out.substr(r.out.find("upload in this order:\n"));
    std::string expected = "upload in this order:\n";
    int n = 0;
    for (const auto& f : Files())
        for (const auto& g : {f, f + ".sig"})
            expected += "  " + std::to_string(++n) + ". " + g + "\n";
    EXPECT_EQ(order, expected);

    // Nothing to sign the second time; signatures stay as they are.
    const std::string sig1 = ReadFile(site + "/1.rgz.sig");
    r = RunPublish();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(Has(r.out, "signed ")) << r.out;
    EXPECT_EQ(ReadFile(site + "/1.rgz.sig"), sig1);

    // A patch rebuilt, and the list signed by another key: both signed
    // again, the rest left alone.
    MakePatch(*root, site + "/data/2.rgz", "second, rebuilt");
    ASSERT_EQ(RunTool({"sign", "--key", keys + "/other.key", site + "/plist.txt"}).exitCode, 0);
    ASSERT_FALSE(Verifies(site + "/data/2.rgz"));
    r = RunPublish();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "signed " + site + "/data/2.rgz\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "signed " + site + "/plist.txt\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "signed " + site + "/1.rgz\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "signed " + site + "/remote.ini\n")) << r.out;
    for (const auto& f : Files())
        EXPECT_TRUE(Verifies(f)) << f;
}

TEST_F(Publish, FindsTheFilesWhereTheOptionsSay) {
    // The remote configuration under another name, the program archive it
    // announces and the patches in the folder file_url serves.
    TempDir files;
    MakePatch(*root, files / "1.rgz", "first");
    MakePatch(*root, files / "data/2.rgz", "second");
    RemoveTree(site + "/1.rgz");
    RemoveTree(site + "/data");
    RemoveTree(site + "/remote.ini");
    WriteFile(site + "/server.ini", "[Main]\nfile_url=http://patch.example.com/files/\n"
                                    "[Patch]\nPatchList=plist.txt\n");
    const RunResult r = RunPublish({"--remote", "server.ini", "--files", files.path()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& f :
         {files / "1.rgz", files / "data/2.rgz", site + "/plist.txt", site + "/server.ini"})
        EXPECT_TRUE(Verifies(f)) << f;
    EXPECT_TRUE(Has(r.out, ". " + site + "/server.ini.sig\n")) << r.out;
}

TEST_F(Publish, AnyProblemEndsWithExitCodeOneAndNoOrder) {
    const struct {
        const char* What;
        std::function<void(const std::string& Site)> Spoil;
        std::string Says;
    } cases[] = {
        {"a listed patch is missing", [](const std::string& s) { RemoveTree(s + "/data/2.rgz"); },
         "no file '"},
        {"a patch is no archive",
         [](const std::string& s) { WriteFile(s + "/1.rgz", "not an archive"); },
         "does not pass \"vesk-tool patchlist check\""},
        {"the remote configuration has a mistake",
         [](const std::string& s) {
             WriteFile(s + "/remote.ini", "[Main]\nfile_url=http://patch.example.com/files/\n"
                                          "[Patch]\nPatchList=plist.txt\nPatchLst=x\n");
         },
         "does not pass \"vesk-tool remote check\""},
        {"the list names a file outside the folder",
         [](const std::string& s) { WriteFile(s + "/plist.txt", "1 1.rgz\n2 ../escape.rgz\n"); },
         "\"..\""},
        {"no patch list is named",
         [](const std::string& s) {
             WriteFile(s + "/remote.ini", "[Main]\nfile_url=http://patch.example.com/files/\n");
         },
         "PatchList is empty"},
        {"no remote configuration", [](const std::string& s) { RemoveTree(s + "/remote.ini"); },
         "no remote configuration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        MakeSite();
        c.Spoil(site);
        WriteFile(site + "/../escape.rgz", "outside");
        const RunResult r = RunPublish();
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, c.Says)) << r.err;
        EXPECT_TRUE(Has(r.err, "do not upload yet")) << r.err;
        EXPECT_FALSE(Has(r.out, "upload in this order")) << r.out;
        // Nothing is signed outside the folder.
        EXPECT_FALSE(Exists(site + "/../escape.rgz.sig"));
        RemoveTree(site + "/../escape.rgz");
    }
}

TEST_F(Publish, UsageAndKeyErrors) {
    EXPECT_EQ(RunTool({"publish", site}).exitCode, 2);
    EXPECT_EQ(RunTool({"publish", "--key", keys + "/release.key"}).exitCode, 2);
    EXPECT_EQ(RunTool({"publish", site, "--key", keys + "/release.key", "--bogus"}).exitCode, 2);
    // The public key in place of the secret one, and a folder that is none.
    RunResult r = RunTool({"publish", site, "--key", keys + "/release.pub"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "holds no secret key")) << r.err;
    r = RunTool({"publish", site + "/nowhere", "--key", keys + "/release.key"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "is no folder")) << r.err;
    EXPECT_FALSE(Exists(site + "/1.rgz.sig"));
}

} // namespace
