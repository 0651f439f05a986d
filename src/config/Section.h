#pragma once
// One parsed configuration section: [Type:Name] and its values.
#include "config/ConfigConst.h"
#include "config/ModularType.h"
#include "config/ValueList.h"

#include <string>
#include <vector>

namespace vesk {

// One "Key=value" line as the parser met it, repeats included (the values
// keep the first), so that diagnostics can name its line and what was written.
struct TKeyPlace {
    std::string Key;   // upper-case
    std::string Shown; // as written
    int Line = 0;
    TMEToken Kind = CTI_EOF; // the value's token; CTI_EOF: no value (Key=)
    std::string Text;        // a text without its quotes, "true", "false", or the number
};

class TSection {
public:
    TSection(std::string AName, std::string ASectionType, TModuleType AModuleType)
        : fName(std::move(AName)), SectionType(std::move(ASectionType)), ModuleType(AModuleType) {}

    const std::string& Name() const { return fName; }

    std::string fName;       // upper-case; empty when the header has no name
    std::string SectionType; // upper-case type name
    TModuleType ModuleType;
    TValueList Values;
    int Line = 0;      // of the header
    std::string Shown; // the header as written ("[Button:Start]")
    std::vector<TKeyPlace> Places;
};
using PSection = TSection*;

} // namespace vesk
