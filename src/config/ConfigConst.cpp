#include "config/ConfigConst.h"

#include <array>

namespace vesk {

namespace {
constexpr std::array<std::string_view, 8> kNames = {
    "CONFIG", "LANGUAGE", "LANGMAP", "BUTTON", "PROGRESSBAR", "LABEL", "NOTICEBOX", "IMAGE"};
}

std::string_view ModuleTypeName(TModuleType T) {
    return T < kNames.size() ? kNames[T] : std::string_view{};
}

std::optional<TModuleType> ModuleTypeByName(std::string_view UpperName) {
    for (size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == UpperName) return static_cast<TModuleType>(i);
    return std::nullopt;
}

} // namespace vesk
