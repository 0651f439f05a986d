#pragma once
// What config.ini may hold: the section kinds, each kind's keys with the kind
// of value they take, their defaults and limits, and the hooks a control
// answers to. The option readers, the controls, "vesk-tool config check" and
// "vesk-tool skin" all read these tables, so a key is declared here once and
// the checks know it as soon as a reader does.
#include "config/ConfigConst.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

class TValueList;

// How a key's value is meant; the checks warn where the text cannot mean it.
enum TValueKind : uint8_t {
    vkText,
    vkInt,
    vkColour, // $BBGGRR
    vkBool,
    vkHook,          // one of the section kind's hooks
    vkStyle,         // 'none', 'single' or 'sizeable'
    vkAlign,         // 'left', 'center' or 'right'
    vkButtonPicture, // .jpg or .png
    vkBarPicture,    // .bmp, .jpg, .jpeg or .png
    vkBackground,    // .jpg, .png or .bmp; the window cannot start without it
    vkPicture,
    vkURL,       // an address ending with "/"
    vkNoticeURL, // http://, file://, or a path under RootURL
    vkVolume,
    vkMode, // what a button without a hook does, 1 to 5
    vkLangText,
    vkLangFormat, // a text with "%s" and "%%"
    vkUpdateKey,  // a public key as "vesk-tool keygen" prints it
};

struct TKeyRule {
    std::string_view Key; // as operators write it; compared without regard to case
    TValueKind Kind = vkText;
    // An integer key that is 0 or absent reads as Default; with Min < Max it
    // is kept within Min..Max.
    int32_t Default = 0;
    int32_t Min = 0;
    int32_t Max = 0;
    // Read only by a button without a Hook.
    bool WithoutHook = false;
};

struct TSectionSchema {
    TModuleType Type;
    // [Config:Main] and the other option sections: their name as written;
    // controls: the kind's name ("Button").
    std::string_view Name;
    std::span<const TKeyRule> Keys;
    std::span<const std::string_view> Hooks;
    // Keys made of this and another section's name (ChangeNEWS), or "".
    std::string_view KeyPrefix;
};

// "Button", "ProgressBar", "Config", ... as operators write the kind.
std::string_view SectionKindName(TModuleType Type);

// The option sections ([Config:Main] and so on), in the order they are named.
std::span<const TSectionSchema> OptionSections();
// The option section of an upper-case name ("MAIN"), or nullptr.
const TSectionSchema* OptionSection(std::string_view UpperName);
// The table of a control kind, or nullptr for the kinds that are no control.
const TSectionSchema* ControlSection(TModuleType Type);
// The texts of a language file, built from the language reader's table.
const TSectionSchema& LanguageSection();

// The key of a table, letter case aside, or nullptr.
const TKeyRule* FindKey(const TSectionSchema& Section, std::string_view Key);
// The key of a table for a reader: asking for a key the table lacks throws
// std::logic_error, so no reader takes a key the checks do not know.
const TKeyRule& KeyOf(const TSectionSchema& Section, std::string_view Key);
// Whether an upper-case key begins with the section's key prefix.
bool HasKeyPrefix(const TSectionSchema& Section, std::string_view UpperKey);

// A key's value as the readers take it: missing keys give "", false and 0;
// integers get the key's default and limits.
std::string ReadText(const TValueList& Values, const TSectionSchema& Section, std::string_view Key);
bool ReadBool(const TValueList& Values, const TSectionSchema& Section, std::string_view Key);
int32_t ReadInteger(const TValueList& Values, const TSectionSchema& Section, std::string_view Key);

} // namespace vesk
