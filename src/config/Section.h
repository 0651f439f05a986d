#pragma once
// One parsed configuration section: [Type:Name] and its values.
#include "config/ConfigConst.h"
#include "config/ValueList.h"

#include <string>

namespace vesk {

class TSection {
public:
    TSection(std::string AName, std::string ASectionType, TModuleType AModuleType)
        : fName(std::move(AName)), SectionType(std::move(ASectionType)), ModuleType(AModuleType) {}

    const std::string& Name() const { return fName; }

    std::string fName;       // upper-case; empty when the header has no name
    std::string SectionType; // upper-case type name
    TModuleType ModuleType;
    TValueList Values;
};
using PSection = TSection*;

} // namespace vesk
