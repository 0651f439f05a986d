/*
 * Maps the user's locale to a Windows language identifier and finds the locale's decimal
 * separator. Locale names come from the POSIX environment variables, where the first non-empty of
 * LC_ALL, the category variable and LANG wins. SplitLocale reduces a name to an ASCII-lowercased
 * language and an uppercased territory, and both LangIDFromLocale and the decimal-comma fallback
 * work from that split. A process-wide atomic override can replace the locale-derived identifier
 * from any thread. On Windows the identifier and separator come from the system instead.
 */
#include "platform/UserLanguage.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#ifdef _WIN32
#include "platform/WinUtil.h"
#else
#include <langinfo.h>
#include <locale.h>
#endif

namespace vesk {

namespace {

// One row of the lookup table; several rows may share a LangID (nb_NO and no_NO both give 1044).
struct TLocaleLang {
    const char* Locale; // language, or language_TERRITORY
    uint16_t LangID;
};

// The first entry of each language is its main territory.
constexpr TLocaleLang kLocales[] = {
    {"af_ZA", 1078},  {"ar_SA", 1025},  {"ar_IQ", 2049},  {"ar_EG", 3073},  {"ar_LY", 4097},
    {"ar_DZ", 5121},  {"ar_MA", 6145},  {"ar_TN", 7169},  {"ar_OM", 8193},  {"ar_YE", 9217},
    {"ar_SY", 10241}, {"ar_JO", 11265}, {"ar_LB", 12289}, {"ar_KW", 13313}, {"ar_AE", 14337},
    {"ar_BH", 15361}, {"ar_QA", 16385}, {"be_BY", 1059},  {"bg_BG", 1026},  {"bn_IN", 1093},
    {"bn_BD", 2117},  {"ca_ES", 1027},  {"cs_CZ", 1029},  {"cy_GB", 1106},  {"da_DK", 1030},
    {"de_DE", 1031},  {"de_CH", 2055},  {"de_AT", 3079},  {"de_LU", 4103},  {"de_LI", 5127},
    {"el_GR", 1032},  {"en_US", 1033},  {"en_GB", 2057},  {"en_AU", 3081},  {"en_CA", 4105},
    {"en_NZ", 5129},  {"en_IE", 6153},  {"en_ZA", 7177},  {"en_JM", 8201},  {"en_BZ", 10249},
    {"en_TT", 11273}, {"en_ZW", 12297}, {"en_PH", 13321}, {"en_IN", 16393}, {"en_MY", 17417},
    {"en_SG", 18441}, {"es_ES", 3082},  {"es_MX", 2058},  {"es_GT", 4106},  {"es_CR", 5130},
    {"es_PA", 6154},  {"es_DO", 7178},  {"es_VE", 8202},  {"es_CO", 9226},  {"es_PE", 10250},
    {"es_AR", 11274}, {"es_EC", 12298}, {"es_CL", 13322}, {"es_UY", 14346}, {"es_PY", 15370},
    {"es_BO", 16394}, {"es_SV", 17418}, {"es_HN", 18442}, {"es_NI", 19466}, {"es_PR", 20490},
    {"es_US", 21514}, {"et_EE", 1061},  {"eu_ES", 1069},  {"fa_IR", 1065},  {"fi_FI", 1035},
    {"fil_PH", 1124}, {"fr_FR", 1036},  {"fr_BE", 2060},  {"fr_CA", 3084},  {"fr_CH", 4108},
    {"fr_LU", 5132},  {"fr_MC", 6156},  {"ga_IE", 2108},  {"gl_ES", 1110},  {"he_IL", 1037},
    {"hi_IN", 1081},  {"hr_HR", 1050},  {"hu_HU", 1038},  {"hy_AM", 1067},  {"id_ID", 1057},
    {"is_IS", 1039},  {"it_IT", 1040},  {"it_CH", 2064},  {"ja_JP", 1041},  {"ka_GE", 1079},
    {"kk_KZ", 1087},  {"km_KH", 1107},  {"ko_KR", 1042},  {"lt_LT", 1063},  {"lv_LV", 1062},
    {"mk_MK", 1071},  {"mn_MN", 1104},  {"ms_MY", 1086},  {"ms_BN", 2110},  {"mt_MT", 1082},
    {"nb_NO", 1044},  {"no_NO", 1044},  {"nl_NL", 1043},  {"nl_BE", 2067},  {"nn_NO", 2068},
    {"pl_PL", 1045},  {"pt_BR", 1046},  {"pt_PT", 2070},  {"ro_RO", 1048},  {"ru_RU", 1049},
    {"sk_SK", 1051},  {"sl_SI", 1060},  {"sq_AL", 1052},  {"sv_SE", 1053},  {"sv_FI", 2077},
    {"sw_KE", 1089},  {"ta_IN", 1097},  {"te_IN", 1098},  {"th_TH", 1054},  {"tr_TR", 1055},
    {"uk_UA", 1058},  {"ur_PK", 1056},  {"uz_UZ", 1091},  {"vi_VN", 1066},  {"zh_CN", 2052},
    {"zh_TW", 1028},  {"zh_HK", 3076},  {"zh_SG", 4100},  {"zh_MO", 5124},
};

// Returned for an empty language or one with no row at all, e.g. "C" splits to language "c", which
// no row's language equals.
constexpr uint16_t kDefaultLangID = 1033;

// -1 means no override; an int32_t holds every uint16_t identifier as well as that marker.
std::atomic<int32_t> gOverride{-1};

// Unset and empty variables are both skipped, so LANG= with nothing after it does not hide a later
// name; returns empty when all are empty.
std::string FirstEnv(std::initializer_list<const char*> Names) {
    for (const char* n : Names) {
        const char* v = std::getenv(n);
        if (v && *v) return v;
    }
    return {};
}

// Converts ASCII letters only, so the result does not depend on the C library's current locale.
std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}
std::string Upper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return r;
}

#ifndef _WIN32
// Languages whose numbers are written with a decimal comma, for locales
// that are not installed on this machine.
bool UsesDecimalComma(std::string_view Lang) {
    // Consulted only when newlocale cannot load the named locale.
    static constexpr const char* kComma[] = {
        "af", "az", "be", "bg", "ca", "cs", "da", "de", "el", "es", "et", "eu", "fi", "fr", "gl",
        "hr", "hu", "hy", "id", "is", "it", "ka", "kk", "lt", "lv", "mk", "mn", "nb", "nl", "nn",
        "no", "pl", "pt", "ro", "ru", "sk", "sl", "sq", "sr", "sv", "tr", "uk", "uz", "vi"};
    for (const char* l : kComma)
        if (Lang == l) return true;
    return false;
}
#endif

// "de_DE.UTF-8@euro" -> language "de", territory "DE".
void SplitLocale(std::string_view Locale, std::string& Lang, std::string& Territory) {
    // The codeset and modifier are dropped: "pt-br.UTF-8" gives base "pt-br", language "pt",
    // territory "BR"; "@euro" alone gives an empty language.
    size_t end = Locale.find_first_of(".@");
    std::string_view base = Locale.substr(0, end);
    size_t us = base.find_first_of("_-");
    Lang = Lower(base.substr(0, us));
    // Without a separator the territory is empty, so LangIDFromLocale builds "de_" and falls back
    // to the language's first row.
    Territory = us == std::string_view::npos ? std::string() : Upper(base.substr(us + 1));
}

} // namespace

uint16_t LangIDFromLocale(std::string_view Locale) {
    std::string lang, territory;
    SplitLocale(Locale, lang, territory);
    // Covers "", "_DE" and ".UTF-8", which all split to an empty language.
    if (lang.empty()) return kDefaultLangID;
    const std::string full = lang + "_" + territory;
    const TLocaleLang* main = nullptr;
    for (const auto& e : kLocales) {
        std::string_view name = e.Locale;
        if (name == full) return e.LangID;
        // Remembers only the first row of the language, which the table's order makes its main
        // territory: "de_BE" matches nothing exactly and returns de_DE's 1031.
        if (!main && name.substr(0, name.find('_')) == lang) main = &e;
    }
    return main ? main->LangID : kDefaultLangID;
}

std::string UserMessagesLocale() {
    return FirstEnv({"LC_ALL", "LC_MESSAGES", "LANG"});
}

uint16_t UserDefaultLangID() {
    int32_t o = gOverride.load();
    if (o >= 0) return static_cast<uint16_t>(o);
#ifdef _WIN32
    // The Windows branch ignores the environment variables and asks the system for the UI
    // language.
    return GetUserDefaultUILanguage();
#else
    return LangIDFromLocale(UserMessagesLocale());
#endif
}

void SetUserLangIDOverride(std::optional<uint16_t> LangID) {
    // nullopt stores -1, which UserDefaultLangID reads as no override.
    gOverride.store(LangID ? int32_t(*LangID) : -1);
}

#ifdef _WIN32
std::string UserDecimalSeparator() {
    wchar_t sep[8] = {};
    // On success n counts the terminating null, so n > 1 means a non-empty separator and n - 1
    // drops the null; a failure returns 0 and gives ".".
    const int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, sep, 8);
    return n > 1 ? Narrow(std::wstring_view(sep, size_t(n - 1))) : std::string(".");
}
#else
std::string UserDecimalSeparator() {
    const std::string name = FirstEnv({"LC_ALL", "LC_NUMERIC", "LANG"});
    // These names always use "." and are answered without loading a locale.
    if (name.empty() || name == "C" || name == "POSIX") return ".";
    // Loading a locale costs a tenth of a millisecond: remember the last one.
    static std::mutex cacheLock;
    // Holds one name and its separator; the mutex guards them because any thread may call this.
    static std::string cachedName, cachedSep;
    std::lock_guard lock(cacheLock);
    // The cache is keyed by the variable's value, so changing LC_NUMERIC or LANG makes the next
    // call load again.
    if (name == cachedName) return cachedSep;
    std::string sep;
    if (locale_t loc = newlocale(LC_NUMERIC_MASK, name.c_str(), locale_t(0))) {
        // Copied into the std::string before freelocale, since the text returned by nl_langinfo_l
        // belongs to the locale object.
        sep = nl_langinfo_l(RADIXCHAR, loc);
        freelocale(loc);
        if (sep.empty()) sep = ".";
    } else {
        std::string lang, territory;
        SplitLocale(name, lang, territory);
        // A locale that is not installed is judged by its language alone: "de_AT.UTF-8" gives ",",
        // an unknown language gives ".".
        sep = UsesDecimalComma(lang) ? "," : ".";
    }
    cachedName = name;
    cachedSep = sep;
    return sep;
}

#endif

} // namespace vesk
