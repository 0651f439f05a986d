// vesk-tool lang and vesk-tool remote: exact output and errors.
#include "config/ConfWriter.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace vesktest;

// The map sends lid1031 to de.ini. Each key is printed in a fixed order with the chosen file's
// value, else Default.ini's, else empty. For 1031, LangPatchingComplete comes from de.ini (Fertig)
// and getting_info from Default.ini. 1033 is not in the map, so it gets Default.ini's "Done". The
// single quotes around values are not printed.
TEST(LangTool, PrintsTheChosenTextsInOrder) {
    TempDir dir;
    vesk::TConfWriter w;
    w.AddData("LanguageMap.ini", "[LangMap]\nlid1031='de.ini'\n");
    w.AddData("Languages/Default.ini", "[Language]\ngetting_info='Getting info'\n"
                                       "getting_file='Downloading %s'\n"
                                       "LangPatchingComplete='Done'\n");
    w.AddData("Languages/de.ini", "[Language]\nLangPatchingComplete='Fertig'\n");
    w.SaveToFile(dir / "patcher.conf");

    // Keys that lie between update_client and LangPatchingComplete; they are the same for both
    // languages, and only getting_file has a value.
    const std::string tail = "update_failed=\n"
                             "saving_res=\n"
                             "getting_file=Downloading %s\n"
                             "failed_to_get=\n"
                             "failed_to_communicate=\n";
    RunResult de = RunTool({"lang", dir / "patcher.conf", "--lcid", "1031"});
    EXPECT_EQ(de.exitCode, 0) << de.err;
    EXPECT_EQ(de.out, "getting_info=Getting info\nupdate_patcher=\nupdate_client=\n" + tail +
                          "LangPatchingComplete=Fertig\nretrying=\n");
    RunResult en = RunTool({"lang", dir / "patcher.conf", "--lcid", "1033"});
    EXPECT_EQ(en.exitCode, 0) << en.err;
    EXPECT_EQ(en.out, "getting_info=Getting info\nupdate_patcher=\nupdate_client=\n" + tail +
                          "LangPatchingComplete=Done\nretrying=\n");
    // Without --lcid the locale decides.
    RunResult loc =
        vesktest::Run({ToolPath(), "lang", dir / "patcher.conf"}, "", {"LC_ALL=de_DE.UTF-8"});
    // Only the German line is checked, so the rest of the output under this locale is not pinned.
    EXPECT_EQ(loc.exitCode, 0) << loc.err;
    EXPECT_NE(loc.out.find("LangPatchingComplete=Fertig\n"), std::string::npos) << loc.out;

    // A folder of loose files serves as well.
    WriteFile(dir / "loose/LanguageMap.ini", "[LangMap]\n");
    WriteFile(dir / "loose/Languages/Default.ini", "[Language]\nsaving_res='Saving'\n");
    // A folder path in place of a container reads the same files loose. A map with no entries
    // still works, and Default.ini supplies the texts.
    RunResult loose = RunTool({"lang", dir / "loose"});
    EXPECT_EQ(loose.exitCode, 0) << loose.err;
    EXPECT_NE(loose.out.find("\nsaving_res=Saving\n"), std::string::npos) << loose.out;
}

// The tool prints the texts as the window shows them: UTF-8 files as they
// are, files in the 8-bit code page converted, both as UTF-8.
TEST(LangTool, PrintsUtf8AndCodePageTextsAsTheWindowShowsThem) {
    TempDir dir;
    vesk::TConfWriter w;
    w.AddData("LanguageMap.ini", "[LangMap]\nlid1031='de.ini'\nlid1036='fr.ini'\n");
    w.AddData("Languages/Default.ini", "[Language]\ngetting_info='Getting info'\n");
    // de.ini opens with a UTF-8 byte order mark. The literals are split after each escape because
    // a following "f" or "e" is a hex digit and would otherwise be read as part of the \x escape.
    w.AddData("Languages/de.ini", "\xEF\xBB\xBF[Language]\ngetting_info='Pr\xC3\xBC"
                                  "fe'\n"
                                  "LangPatchingComplete='Gr\xC3\xB6\xC3\x9F"
                                  "e stimmt'\n");
    // fr.ini holds the single byte \xC9, which is not valid UTF-8 on its own; it is treated as the
    // 8-bit code page.
    w.AddData("Languages/fr.ini", "[Language]\ngetting_info='\xC9tat du jeu'\n");
    w.SaveToFile(dir / "patcher.conf");

    RunResult de = RunTool({"lang", dir / "patcher.conf", "--lcid", "1031"});
    EXPECT_EQ(de.exitCode, 0) << de.err;
    EXPECT_NE(de.out.find("getting_info=Pr\xC3\xBC"
                          "fe\n"),
              std::string::npos)
        << de.out;
    EXPECT_NE(de.out.find("LangPatchingComplete=Gr\xC3\xB6\xC3\x9F"
                          "e stimmt\n"),
              std::string::npos)
        << de.out;
    RunResult fr = RunTool({"lang", dir / "patcher.conf", "--lcid", "1036"});
    EXPECT_EQ(fr.exitCode, 0) << fr.err;
    // The single byte \xC9 from fr.ini must come out as the two-byte UTF-8 sequence \xC3\x89.
    EXPECT_NE(fr.out.find("getting_info=\xC3\x89tat du jeu\n"), std::string::npos) << fr.out;
}

// Usage errors, a missing argument or a bad or missing --lcid value, exit 2. Missing or unreadable
// files exit 1. In every case stdout stays empty and stderr names the problem.
TEST(LangTool, Errors) {
    TempDir dir;
    WriteFile(dir / "not.conf", "this is no container");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* errPart;
    } cases[] = {
        {{"lang"}, 2, "no container"},
        {{"lang", dir / "missing.conf"}, 1, "no such file"},
        {{"lang", dir / "not.conf"}, 1, "not a configuration container"},
        {{"lang", dir.path(), "--lcid", "70000"}, 2, "--lcid"},
        {{"lang", dir.path(), "--lcid"}, 2, "--lcid"},
        {{"remote"}, 2, "exactly one FILE"},
        {{"remote", dir / "missing.ini"}, 1, "no such file"},
    };
    for (const auto& c : cases) {
        RunResult r = RunTool(c.args);
        // The last argument tells which case failed.
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back();
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(RemoteTool, PrintsEveryFieldAndEachStar) {
    TempDir dir;
    // UTF-16 LE with a mark, as an operator's editor may save it.
    const std::u16string text =
        u"[Main]\r\nallow=0\r\npolicy_msg=Closed; back soon \u00E9\r\n"
        u"file_url= http://127.0.0.1/p/ \r\n[Patch]\r\nPatchList=list.txt\r\n"
        u"ClientSum=ABCD1234\r\n[Stars]\r\nclients=2\r\n"
        u"client1_sum=11111111\r\nclient1_Name=a.exe\r\n"
        u"client1_Path=a.gpf\r\n";
    // The FF FE mark, then each code unit as low byte then high byte: 'A' (0x0041) becomes 0x41,
    // 0x00. Every character here is a single code unit.
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes += char(c & 0xFF);
        bytes += char(c >> 8);
    }
    WriteFile(dir / "remote.ini", bytes);
    RunResult r = RunTool({"remote", dir / "remote.ini"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Every field is printed under the tool's own name even when absent. file_url's surrounding
    // spaces are trimmed. StarCount=2 prints client2's three fields empty although the file
    // defines only client1.
    EXPECT_EQ(r.out, "Allow=false\n"
                     "Policy_Msg=Closed; back soon \u00E9\n"
                     "FileURL=http://127.0.0.1/p/\n"
                     "ForceStart=false\n"
                     "ClientSum=ABCD1234\n"
                     "ClientPath=\n"
                     "PatcherSum=\n"
                     "PatcherPath=\n"
                     "PatchList=list.txt\n"
                     "StarCount=2\n"
                     "client1_sum=11111111\n"
                     "client1_Name=a.exe\n"
                     "client1_Path=a.gpf\n"
                     "client2_sum=\n"
                     "client2_Name=\n"
                     "client2_Path=\n");

    WriteFile(dir / "empty.ini", "");
    RunResult e = RunTool({"remote", dir / "empty.ini"});
    EXPECT_EQ(e.exitCode, 0) << e.err;
    // An empty file gives the defaults: Allow=true, and StarCount=0, so no client lines follow.
    EXPECT_EQ(e.out, "Allow=true\nPolicy_Msg=\nFileURL=\nForceStart=false\nClientSum=\n"
                     "ClientPath=\nPatcherSum=\nPatcherPath=\nPatchList=\nStarCount=0\n");
}
