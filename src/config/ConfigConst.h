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

// "CONFIG", "BUTTON", ... for a kind.
std::string_view ModuleTypeName(TModuleType T);
// The kind selected by an upper-case type name, if any.
std::optional<TModuleType> ModuleTypeByName(std::string_view UpperName);

} // namespace vesk
