#pragma once
// A keyed list of configuration values. Keys are stored as given (the parser
// passes upper-case keys) and looked up upper-cased.
#include "config/Value.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk {

class TValueList {
public:
    TValueList() = default;
    TValueList(const TValueList&) = delete;
    TValueList& operator=(const TValueList&) = delete;

    // A new empty-text value under Key, or nullptr when Key is already there.
    PTValue Add(const std::string& Key);
    // The value under Key upper-cased (a to z), or nullptr.
    PTValue GetValue(std::string_view Key) const;
    PTValue Items(std::string_view Key) const { return GetValue(Key); }

    // Missing keys give 0, empty text and false.
    int32_t GetAsInteger(std::string_view Name) const;
    std::string GetAsString(std::string_view Name) const;
    bool GetAsBoolean(std::string_view Name) const;

    size_t Count() const { return fOrder.size(); }

    // Walks the values in the order they were added (the order of the text).
    std::vector<PTValue>::const_iterator begin() const { return fOrder.begin(); }
    std::vector<PTValue>::const_iterator end() const { return fOrder.end(); }

private:
    std::unordered_map<std::string, TValuePtr> fMap;
    std::vector<PTValue> fOrder;
};

} // namespace vesk
