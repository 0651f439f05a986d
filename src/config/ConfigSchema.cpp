/*
 * Declares fixed tables that describe each section kind: its key names, the value kind of each
 * key, and optional default, minimum and maximum values. Control sections also list their hook
 * names and a key prefix. Lookups find option sections by name, control sections by type, and keys
 * by name ignoring A-Z case. The Read functions fetch a value from a TValueList using the table's
 * spelling of the key, and apply the default and the range to integers. KeyOf throws logic_error
 * for a key that is not in the table, so the Read functions must be given keys the table holds.
 */
#include "config/ConfigSchema.h"

#include "config/LanguageComponent.h"
#include "config/RemoteOptions.h"
#include "config/ValueList.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

namespace vesk {

namespace {

// Indexed by TModuleType value in SectionKindName, so this order must follow the enum.
constexpr std::array<std::string_view, 8> kKindNames = {
    "Config", "Language", "LangMap", "Button", "ProgressBar", "Label", "NoticeBox", "Image"};

constexpr TKeyRule kMain[] = {
    {"RootURL", vkURL},
    {"RootURL2", vkURL},
    {"RootURL3", vkURL},
    {"RootURL4", vkURL},
    {"RootURL5", vkURL},
    {"RootURL6", vkURL},
    {"RootURL7", vkURL},
    {"RootURL8", vkURL},
    {"RootURL9", vkURL},
    {"RemoteConfigFile", vkText},
    {"StatusFile", vkText},
    {"DefaultGRF", vkText},
    {"ClientEXE", vkText},
    {"ClientParameter", vkText},
    {"FinishOnConnectionFailure", vkBool},
    {"UpdateKey", vkUpdateKey},
};
// Fails the build when the number of vkURL keys differs from cMaxHosts, so adding a RootURL key
// means changing cMaxHosts too.
static_assert(std::count_if(std::begin(kMain), std::end(kMain),
                            [](const TKeyRule& K) { return K.Kind == vkURL; }) == cMaxHosts,
              "RootURL and one alternative for each further host");

constexpr TKeyRule kWindow[] = {{"Style", vkStyle},
                                {"DragHandling", vkBool},
                                {"Background", vkBackground},
                                {"FadeOnDrag", vkBool}};
// Volume: 0 and anything below 2 play at 2 of 100.
constexpr TKeyRule kBGM[] = {
    {"File", vkText}, {"Loop", vkBool}, {"Volume", vkVolume, 2, 2, 100}, {"Directory", vkText}};
constexpr TKeyRule kMisc[] = {{"Title", vkText}, {"HideProgressBarWhenFinish", vkBool}};

constexpr TKeyRule kButton[] = {
    {"Default", vkButtonPicture},
    {"OnHover", vkButtonPicture},
    {"OnDown", vkButtonPicture},
    {"Left", vkInt},
    {"Top", vkInt},
    {"Hook", vkHook},
    {"Mode", vkMode, 0, 0, 0, true},
    {"Action", vkText, 0, 0, 0, true},
    {"ClientEXE", vkText, 0, 0, 0, true},
    {"ClientParameter", vkText, 0, 0, 0, true},
};
// No key here has a default or a range, so a value of 0 reads as 0.
constexpr TKeyRule kProgressBar[] = {
    {"FrontImage", vkBarPicture},
    {"BackImage", vkBarPicture},
    {"Width", vkInt},
    {"Height", vkInt},
    {"Left", vkInt},
    {"Top", vkInt},
    {"FrontColorStart", vkColour},
    {"FrontColorEnd", vkColour},
    {"BackColorStart", vkColour},
    {"BackColorEnd", vkColour},
    {"Hook", vkHook},
};
// A label 0 high is 13 pixels high; a font size of 0 means 8 points.
constexpr TKeyRule kLabel[] = {
    {"AutoResize", vkBool}, {"Width", vkInt},       {"Height", vkInt, 13}, {"Left", vkInt},
    {"Top", vkInt},         {"Alignment", vkAlign}, {"FontName", vkText},  {"FontColor", vkColour},
    {"FontSize", vkInt, 8}, {"Text", vkText},       {"Hook", vkHook},
};
constexpr TKeyRule kNoticeBox[] = {
    {"URL", vkNoticeURL}, {"Width", vkInt}, {"Height", vkInt}, {"Left", vkInt}, {"Top", vkInt}};
constexpr TKeyRule kImage[] = {
    {"Default", vkPicture}, {"Left", vkInt}, {"Top", vkInt}, {"Width", vkInt}, {"Height", vkInt}};

// Hook names each control kind accepts, attached to the section tables below. NoticeBox and Image
// have none.
constexpr std::string_view kButtonHooks[] = {"Start", "Exit", "Cancel"};
constexpr std::string_view kProgressBarHooks[] = {"ProgressChange"};
constexpr std::string_view kLabelHooks[] = {"StatusChange"};

// All four are mtConfig sections, so they are told apart by name through OptionSection.
const TSectionSchema kOptionSections[] = {
    {mtConfig, "Main", kMain, {}, {}},
    {mtConfig, "Window", kWindow, {}, {}},
    {mtConfig, "BGM", kBGM, {}, {}},
    {mtConfig, "Misc", kMisc, {}, {}},
};

// Only Button has a key prefix. HasKeyPrefix compares it with keys already in upper case, so the
// prefix is written in upper case.
const TSectionSchema kControlSections[] = {
    {mtuiButton, "Button", kButton, kButtonHooks, "CHANGE"},
    {mtuiProgressBar, "ProgressBar", kProgressBar, kProgressBarHooks, {}},
    {mtuiLabel, "Label", kLabel, kLabelHooks, {}},
    {mtuiNoticeBox, "NoticeBox", kNoticeBox, {}, {}},
    {mtuiImage, "Image", kImage, {}, {}},
};

} // namespace

// An out-of-range type yields an empty name, which no upper-case type name can equal.
std::string_view SectionKindName(TModuleType Type) {
    return Type < kKindNames.size() ? kKindNames[Type] : std::string_view{};
}

std::span<const TSectionSchema> OptionSections() {
    return kOptionSections;
}

// UpperName must already be upper case, for example "BGM". Only the table's names are upper-cased.
const TSectionSchema* OptionSection(std::string_view UpperName) {
    for (const TSectionSchema& s : kOptionSections)
        if (UpperAZ(std::string(s.Name)) == UpperName) return &s;
    return nullptr;
}

// Returns nullptr for mtConfig, mtLanguage and mtLangMap, which are not controls.
const TSectionSchema* ControlSection(TModuleType Type) {
    for (const TSectionSchema& s : kControlSections)
        if (s.Type == Type) return &s;
    return nullptr;
}

const TSectionSchema& LanguageSection() {
    // Built once, on the first call. The vector lives for the whole program, so the section below
    // can keep referring to its keys.
    static const std::vector<TKeyRule> keys = [] {
        std::vector<TKeyRule> out;
        for (const TLanguage::TText& t : TLanguage::Texts())
            out.push_back({t.Key, t.Format ? vkLangFormat : vkLangText});
        return out;
    }();
    static const TSectionSchema section{mtLanguage, "Language", keys, {}, {}};
    return section;
}

// Returns the first key that matches, ignoring A-Z case.
const TKeyRule* FindKey(const TSectionSchema& Section, std::string_view Key) {
    for (const TKeyRule& k : Section.Keys)
        if (SameTextAZ(k.Key, Key)) return &k;
    return nullptr;
}

const TKeyRule& KeyOf(const TSectionSchema& Section, std::string_view Key) {
    if (const TKeyRule* k = FindKey(Section, Key)) return *k;
    throw std::logic_error("no key " + std::string(Key) + " in the " + std::string(Section.Name) +
                           " table");
}

// For example, with the prefix "CHANGE", "CHANGEFOO" is true and "CHANGE" alone is true. An empty
// prefix is always false.
bool HasKeyPrefix(const TSectionSchema& Section, std::string_view UpperKey) {
    return !Section.KeyPrefix.empty() && UpperKey.size() >= Section.KeyPrefix.size() &&
           UpperKey.substr(0, Section.KeyPrefix.size()) == Section.KeyPrefix;
}

std::string ReadText(const TValueList& Values, const TSectionSchema& Section,
                     std::string_view Key) {
    return Values.GetAsString(KeyOf(Section, Key).Key);
}

bool ReadBool(const TValueList& Values, const TSectionSchema& Section, std::string_view Key) {
    return Values.GetAsBoolean(KeyOf(Section, Key).Key);
}

// A value of 0 is replaced by the default, and it is clamped only when Min < Max. For example,
// Volume 0 becomes 2, and 150 is clamped to 100. FontSize 0 becomes 8 and is not clamped, because
// its Min and Max are both 0.
int32_t ReadInteger(const TValueList& Values, const TSectionSchema& Section, std::string_view Key) {
    const TKeyRule& k = KeyOf(Section, Key);
    int32_t v = Values.GetAsInteger(k.Key);
    if (v == 0) v = k.Default;
    return k.Min < k.Max ? std::clamp(v, k.Min, k.Max) : v;
}

} // namespace vesk
