// Language texts chosen by the language identifier from a real container.
#include "config/ConfWriter.h"
#include "config/LanguageComponent.h"
#include "config/LibConfigStream.h"
#include "config/ModularEngine.h"
#include "platform/UserLanguage.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace vesk;

namespace {

// The map sends 1031 and 3079 to the same file, names for 1049 a file that no container here
// holds, and gives 1041 an empty file name; 1033 has no key at all, so it falls back to the
// default texts.
const char* kMap = "[LangMap]\n"
                   "lid1031='de.ini'\n"
                   "lid3079='de.ini'\n"
                   "lid2052='zh.ini'\n"
                   "lid1036='fr.ini'\n"
                   "lid1049='missing.ini'\n"
                   "lid1041=''\n";

// Each key here matches a key of TLanguage::Texts(), which PropertiesMatchTheirKeys checks one
// property at a time; the "%s" placeholders and the literal "%" are kept as written, not expanded.
const char* kDefault = "[Language]\n"
                       "getting_info='Getting patch info...'\n"
                       "update_patcher='Updating patcher...'\n"
                       "update_client='Updating client...'\n"
                       "update_failed='Update failed!'\n"
                       "saving_res='Saving resources...'\n"
                       "getting_file='Downloading %s'\n"
                       "failed_to_get='Failed to get %s'\n"
                       "failed_to_communicate='Failed to communicate with the server'\n"
                       "LangPatchingComplete='Patching complete (100%)'\n";

// Builds a container from name -> bytes and keeps it loaded.
struct TContainer {
    // Declared before Conf so that the bytes exist before Conf is built and loaded from them.
    TMemoryStream Data;
    TConfStream Conf;
    explicit TContainer(const std::map<std::string, std::string>& Files) {
        TConfWriter w;
        for (const auto& [name, bytes] : Files)
            w.AddData(name, bytes);
        w.SaveToStream(Data);
        // Saving leaves the position after the last written byte, so rewinding lets Load read the
        // container from its first byte.
        Data.SetPosition(0);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot return from a
        // constructor; a failed load is reported and the test goes on with whatever Conf holds.
        EXPECT_TRUE(Conf.Load(Data)) << Conf.LastError();
    }
};

// Keys each text by its table key so a case can pick one by name; indexing the map with a key that
// is not in the table would insert and return "".
std::map<std::string, std::string> Texts(const TLanguage& L) {
    std::map<std::string, std::string> m;
    for (const auto& t : TLanguage::Texts())
        m[t.Key] = L.Text(t);
    return m;
}

} // namespace

// de.ini fills only getting_info and getting_file, and zh.ini only the completion text, so most
// cases check that a missing, empty or unknown key leaves the default in place.
TEST(LanguageTexts, ChoosesTheTranslationByIdentifier) {
    TContainer c({
        {"LanguageMap.ini", kMap},
        {"Languages/Default.ini", kDefault},
        // Lacks most keys, has an empty one and an unknown one; key case does not matter.
        {"Languages/de.ini", "[Language]\nGETTING_INFO='Hole Patch-Informationen...'\n"
                             "getting_file='Lade %s herunter'\nsaving_res=''\nunknown='x'\n"},
        {"Languages/zh.ini", "[Language]\nlangpatchingcomplete='\xCD\xEA\xB3\xC9'\n"},
    });
    struct Case {
        uint16_t lid;
        const char* key;
        const char* expected;
    } cases[] = {
        {1033, "getting_info", "Getting patch info..."}, // no lid key: the defaults
        {1031, "getting_info", "Hole Patch-Informationen..."},
        {3079, "getting_file", "Lade %s herunter"},                 // two identifiers, one file
        {1031, "saving_res", "Saving resources..."},                // empty value keeps the default
        {1031, "LangPatchingComplete", "Patching complete (100%)"}, // lacking: default
        {1031, "failed_to_get", "Failed to get %s"},
        {2052, "getting_info", "Getting patch info..."},
        {1049, "update_failed", "Update failed!"}, // named file missing: defaults
        {1041, "update_client", "Updating client..."},
    };
    // A fresh TLanguage per case; LangID echoes the identifier it was given even when the map has
    // no key for it (1033) or names a missing file (1049).
    for (const auto& k : cases) {
        TLanguage lang(&c.Conf, k.lid);
        EXPECT_EQ(lang.LangID(), k.lid);
        EXPECT_EQ(Texts(lang)[k.key], k.expected) << "lid " << k.lid << " " << k.key;
    }
    // 8-bit text in the code page; here Windows-1252, so the bytes arrive as
    // the matching Latin-1 letters rather than Chinese.
    TLanguage zh(&c.Conf, 2052);
    // The four bytes of zh.ini are not valid UTF-8, so each one is read as a single code-page
    // character and comes out as a two-byte UTF-8 letter.
    EXPECT_EQ(zh.LangPatchingComplete(), "\u00CD\u00EA\u00B3\u00C9");
}

TEST(LanguageTexts, PropertiesMatchTheirKeys) {
    TContainer c({{"LanguageMap.ini", kMap}, {"Languages/Default.ini", kDefault}});
    TLanguage l(&c.Conf, 1033);
    EXPECT_EQ(l.LangGettingInfo(), "Getting patch info...");
    EXPECT_EQ(l.LangUpdatingPatcher(), "Updating patcher...");
    EXPECT_EQ(l.LangUpdatingClient(), "Updating client...");
    EXPECT_EQ(l.LangUpdateFailed(), "Update failed!");
    EXPECT_EQ(l.LangSavingRes(), "Saving resources...");
    EXPECT_EQ(l.LangGettingFile(), "Downloading %s");
    EXPECT_EQ(l.LangFailedToGet(), "Failed to get %s");
    EXPECT_EQ(l.LangFailedToCommunicate(), "Failed to communicate with the server");
    EXPECT_EQ(l.LangPatchingComplete(), "Patching complete (100%)");
    // The map text has a single [LangMap] section, so the parsed map reports one item.
    EXPECT_EQ(l.LangMap().Count(), 1);
}

TEST(LanguageTexts, FilesThatLeaveEveryTextEmptyOrAtItsDefault) {
    const std::string fr = "[Language]\ngetting_info='Obtention des informations...'\n";
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        // An empty string here means the case expects every text empty, not just this one; the
        // loop below checks all of them.
        const char* gettingInfo; // with identifier 1036
    } cases[] = {
        {"no map: not even the default file is read",
         {{"Languages/Default.ini", kDefault}, {"Languages/fr.ini", fr}},
         ""},
        {"map with two sections",
         {{"LanguageMap.ini", std::string(kMap) + "[Config:x]\n"},
          {"Languages/Default.ini", kDefault},
          {"Languages/fr.ini", fr}},
         ""},
        {"map without section",
         {{"LanguageMap.ini", "lid1036='fr.ini'\n"}, {"Languages/Default.ini", kDefault}},
         ""},

        {"translation with two sections is ignored",
         {{"LanguageMap.ini", kMap},
          {"Languages/Default.ini", kDefault},
          {"Languages/fr.ini", fr + "[Language:second]\nsaving_res='x'\n"}},
         "Getting patch info..."},
        {"parse error discards the translation's section",
         {{"LanguageMap.ini", kMap},
          {"Languages/Default.ini", kDefault},
          {"Languages/fr.ini", fr + "saving_res=none\n"}},
         "Getting patch info..."},
        {"unknown character only cuts the translation short",
         {{"LanguageMap.ini", kMap},
          {"Languages/Default.ini", kDefault},
          {"Languages/fr.ini", fr + "# rest ignored\nsaving_res=none\n"}},
         "Obtention des informations..."},
        {"no default file: translation alone",
         {{"LanguageMap.ini", kMap}, {"Languages/fr.ini", fr}},
         "Obtention des informations..."},
    };
    // Each case gets its own container, so a file from one case cannot leak into the next.
    for (const auto& k : cases) {
        TContainer c(k.files);
        TLanguage lang(&c.Conf, 1036);
        EXPECT_EQ(lang.LangGettingInfo(), k.gettingInfo) << k.what;
        // When no text is expected, every key is checked, which shows that the default file was
        // not read at all rather than read and then overridden.
        if (std::string(k.gettingInfo).empty()) {
            for (const auto& t : TLanguage::Texts())
                EXPECT_EQ(lang.Text(t), "") << k.what;
        }
    }
}

// Translations are written in UTF-8 (an editor may add a byte-order mark,
// or save UTF-16 with one); a file that is no UTF-8 is 8-bit text in the code
// page. Every text comes out as UTF-8.
TEST(LanguageTexts, FilesAreReadAsUtf8OrElseInTheCodePage) {
    // The literal is split after "\xBC" because a hex escape would otherwise swallow the following
    // "fe" as more hex digits.
    const std::string utf8 = "[Language]\ngetting_info='Pr\xC3\xBC"
                             "fe Dateien f\xC3\xBCr dich'\n";
    // "\xFF\xFE" is the UTF-16 little-endian byte-order mark; the loop appends each code unit low
    // byte first, then high byte.
    std::string utf16 = "\xFF\xFE";
    // "[Language]\ngetting_info='<U+66F4 U+65B0>'\n" in UTF-16 LE.
    for (const char16_t u : std::u16string(u"[Language]\ngetting_info='\u66F4\u65B0'\n")) {
        utf16 += char(u & 0xFF);
        utf16 += char(u >> 8);
    }
    struct Case {
        const char* what;
        std::string file;
        // Only the map line varies; the section header is added below, with or without a mark.
        std::string map; // the map's line for 1036
        std::string gettingInfo;
    } cases[] = {
        {"UTF-8", utf8, "lid1036='fr.ini'",
         "Pr\xC3\xBC"
         "fe Dateien f\xC3\xBCr dich"},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + utf8, "lid1036='fr.ini'",
         "Pr\xC3\xBC"
         "fe Dateien f\xC3\xBCr dich"},
        {"UTF-16 with a byte-order mark", utf16, "lid1036='fr.ini'", "\xE6\x9B\xB4\xE6\x96\xB0"},
        {"Windows-1252", "[Language]\ngetting_info='f\xFCr dich \x80 5'\n", "lid1036='fr.ini'",
         "f\xC3\xBCr dich \xE2\x82\xAC 5"},
        {"map with a byte-order mark", utf8, "lid1036='fr.ini'",
         "Pr\xC3\xBC"
         "fe Dateien f\xC3\xBCr dich"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Only the named case puts a UTF-8 byte-order mark before the map's header, to show the
        // map is still found and read.
        const std::string mapText = std::string(k.what) == "map with a byte-order mark"
                                        ? "\xEF\xBB\xBF[LangMap]\n" + k.map + "\n"
                                        : "[LangMap]\n" + k.map + "\n";
        TContainer c({{"LanguageMap.ini", mapText},
                      {"Languages/Default.ini", kDefault},
                      {"Languages/fr.ini", k.file}});
        TLanguage lang(&c.Conf, 1036);
        EXPECT_EQ(lang.LangGettingInfo(), k.gettingInfo);
        // No translation sets saving_res, so the default file must still be read next to the
        // translation in every encoding.
        EXPECT_EQ(lang.LangSavingRes(), "Saving resources...");
        // "[Language]\n" is 11 bytes, so finding the key at offset 11 shows that any byte-order
        // mark is gone and the value is already UTF-8 after conversion.
        EXPECT_EQ(LanguageFileText(k.file).find("getting_info='" + k.gettingInfo + "'"), 11u);
    }
}

TEST(LanguageTexts, LooseFilesAndTheUserLanguage) {
    vesktest::TempDir dir;
    vesktest::WriteFile(dir / "LanguageMap.ini", kMap);
    vesktest::WriteFile(dir / "Languages/Default.ini", kDefault);
    vesktest::WriteFile(dir / "Languages/de.ini", "[Language]\nupdate_failed='Fehler!'\n");
    // The container is empty, so TLanguage reads the map and language files as loose files under
    // DebugPath.
    TConfStream conf; // empty container: loose files under DebugPath
    conf.DebugPath = dir.path() + "/";
    // The override is set only around construction, which shows the user language is read once
    // when TLanguage is built; clearing it before the checks keeps 1031 from leaking into later
    // tests.
    SetUserLangIDOverride(1031);
    TLanguage de(&conf);
    SetUserLangIDOverride(std::nullopt);
    EXPECT_EQ(de.LangID(), 1031);
    EXPECT_EQ(de.LangUpdateFailed(), "Fehler!");
    // de.ini lacks getting_info, so the loose default file supplies it.
    EXPECT_EQ(de.LangGettingInfo(), "Getting patch info...");
}
