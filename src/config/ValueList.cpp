/*
 * Each value is owned by a map under its key as given, and a plain pointer to it goes into fOrder
 * so that iteration follows insertion order. Lookups upper-case the key before searching the map.
 */
#include "config/ValueList.h"

#include "platform/CodePage.h"

namespace vesk {

PTValue TValueList::Add(const std::string& Key) {
    auto [it, added] = fMap.try_emplace(Key);
    // A repeated key leaves the existing value untouched and returns nullptr, so a key's first
    // value is the one kept.
    if (!added) return nullptr;
    it->second = std::make_unique<TValue>();
    it->second->fKey = Key;
    fOrder.push_back(it->second.get());
    return it->second.get();
}

PTValue TValueList::GetValue(std::string_view Key) const {
    auto it = fMap.find(UpperAZ(Key));
    return it == fMap.end() ? nullptr : it->second.get();
}

int32_t TValueList::GetAsInteger(std::string_view Name) const {
    PTValue v = GetValue(Name);
    return v ? v->GetAsInteger() : 0;
}

std::string TValueList::GetAsString(std::string_view Name) const {
    PTValue v = GetValue(Name);
    return v ? v->GetAsString() : std::string();
}

bool TValueList::GetAsBoolean(std::string_view Name) const {
    PTValue v = GetValue(Name);
    return v ? v->GetAsBoolean() : false;
}

} // namespace vesk
