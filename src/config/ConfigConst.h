#pragma once
// The kinds of configuration sections and the type names that select them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk {

enum TModuleType : uint8_t {
    mtConfig,
    mtLanguage,
    mtLangMap,
    mtuiButton,
    mtuiProgressBar,
    mtuiLabel,
    mtuiNoticeBox,
    mtuiImage,
};

// The kind selected by an upper-case type name ("BUTTON"), if any; the
// names are those of SectionKindName in the schema.
std::optional<TModuleType> ModuleTypeByName(std::string_view UpperName);

} // namespace vesk
