/*
 * Maps an upper-case type name to its section kind by comparing it with the A-Z upper-cased schema
 * name of each kind from mtConfig to mtuiImage, returning nothing when none match.
 */
#include "config/ConfigConst.h"

#include "config/ConfigSchema.h"
#include "platform/CodePage.h"

#include <string>

namespace vesk {

std::optional<TModuleType> ModuleTypeByName(std::string_view UpperName) {
    for (int t = mtConfig; t <= mtuiImage; ++t) {
        const auto type = static_cast<TModuleType>(t);
        if (UpperAZ(std::string(SectionKindName(type))) == UpperName) return type;
    }
    return std::nullopt;
}

} // namespace vesk
