// The user's language identifier and decimal separator from the locale.
#include "platform/UserLanguage.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vesk;

namespace {
// Replaces the locale variables for the life of the object.
class TLocaleEnv {
public:
    // Saves the values the four variables had before changing any; LC_NUMERIC is always cleared,
    // so only the arguments decide the result.
    TLocaleEnv(const char* All, const char* Messages, const char* Lang) {
        for (const char* n : kNames)
            if (const char* v = std::getenv(n)) fSaved.emplace_back(n, v);
        Set("LC_ALL", All);
        Set("LC_MESSAGES", Messages);
        Set("LC_NUMERIC", nullptr);
        Set("LANG", Lang);
    }
    // Clears all four first, then puts back only the saved ones, so a variable that was unset
    // before stays unset.
    ~TLocaleEnv() {
        for (const char* n : kNames)
            ::unsetenv(n);
        for (const auto& [n, v] : fSaved)
            ::setenv(n.c_str(), v.c_str(), 1);
    }

private:
    // nullptr means unset, which is not the same as the empty string set by other callers.
    static void Set(const char* Name, const char* Value) {
        if (Value)
            ::setenv(Name, Value, 1);
        else
            ::unsetenv(Name);
    }
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LANG"};
    std::vector<std::pair<std::string, std::string>> fSaved;
};
} // namespace

// Codeset and modifier are ignored, case and a hyphen do not matter, a language alone or with an
// unknown region takes the language's default region (de_BE gives de's 1031), and C, POSIX, empty
// and unknown names all give en_US's 1033.
TEST(UserLanguage, LocaleNamesToIdentifiers) {
    struct Case {
        const char* locale;
        uint16_t lid;
    } cases[] = {
        {"en_US.UTF-8", 1033},
        {"de_DE.UTF-8", 1031},
        {"fr_FR", 1036},
        {"es_ES.UTF-8", 3082},
        {"pt_BR.UTF-8", 1046},
        {"ru_RU.KOI8-R", 1049},
        {"zh_CN.GB18030", 2052},
        {"zh_TW.UTF-8", 1028},
        {"ja_JP.eucJP", 1041},
        {"ko_KR.UTF-8", 1042},
        {"th_TH", 1054},
        {"id_ID", 1057},
        {"vi_VN", 1066},
        {"en_GB.UTF-8", 2057},
        {"de_AT", 3079},
        {"de_DE@euro", 1031},
        {"de", 1031},
        {"de_BE", 1031},
        {"zh", 2052},
        {"es_MX", 2058},
        {"EN_us", 1033},
        {"pt-PT", 2070},
        {"C", 1033},
        {"POSIX", 1033},
        {"C.UTF-8", 1033},
        {"", 1033},
        {"xx_YY", 1033},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LangIDFromLocale(c.locale), c.lid) << c.locale;
}

// LC_ALL wins, an empty LC_ALL is skipped, and LC_MESSAGES comes before LANG: in the second case
// de_DE beats fr_FR to give 1031.
TEST(UserLanguage, EnvironmentOrderAndOverride) {
    {
        TLocaleEnv env("ru_RU.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8");
        EXPECT_EQ(UserDefaultLangID(), 1049); // LC_ALL first
    }
    {
        TLocaleEnv env("", "de_DE.UTF-8", "fr_FR.UTF-8");
        EXPECT_EQ(UserDefaultLangID(), 1031); // an empty LC_ALL does not count
    }
    {
        TLocaleEnv env(nullptr, nullptr, "ko_KR.UTF-8");
        EXPECT_EQ(UserDefaultLangID(), 1042);
        // The override wins over the environment until std::nullopt clears it.
        SetUserLangIDOverride(2052);
        EXPECT_EQ(UserDefaultLangID(), 2052);
        SetUserLangIDOverride(std::nullopt);
        EXPECT_EQ(UserDefaultLangID(), 1042);
    }
    {
        // With all variables unset, the result is en_US's 1033.
        TLocaleEnv env(nullptr, nullptr, nullptr);
        EXPECT_EQ(UserDefaultLangID(), 1033);
    }
}

TEST(UserLanguage, DecimalSeparator) {
    struct Case {
        const char* lang;
        const char* sep;
    } cases[] = {
        {nullptr, "."},       {"C", "."},           {"en_US.UTF-8", "."}, {"de_DE.UTF-8", ","},
        {"fr_FR.UTF-8", ","}, {"ja_JP.UTF-8", "."}, {"ru_RU.UTF-8", ","},
    };
    // With LC_ALL and LC_NUMERIC unset, LANG alone decides the separator; unset and C give ".".
    for (const auto& c : cases) {
        TLocaleEnv env(nullptr, nullptr, c.lang);
        EXPECT_EQ(UserDecimalSeparator(), c.sep) << (c.lang ? c.lang : "(unset)");
    }
}
