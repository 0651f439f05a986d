#pragma once
// The ordered list of parsed sections; it owns them.
#include "config/Section.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

class TSectionList {
public:
    void Add(std::unique_ptr<TSection> ASection);
    // The section at Index, or nullptr when out of range.
    TSection* GetValue(int Index) const;
    TSection* Items(int Index) const { return GetValue(Index); }
    // Index of the section whose name equals Name exactly, searching from the
    // last one; -1 when there is none or Name is empty.
    int Indexof(const std::string& Name) const;
    int Count() const { return static_cast<int>(fList.size()); }

private:
    std::vector<std::unique_ptr<TSection>> fList;
    // Name -> index of the last section of that name, so that checking a new
    // header stays cheap however many sections a text has.
    std::unordered_map<std::string, int> fByName;
};

} // namespace vesk
