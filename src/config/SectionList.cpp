/*
 * Owns the parsed sections in file order and maps each section name to an index, so that a name
 * lookup is a single hash probe.
 */
#include "config/SectionList.h"

namespace vesk {

TSection* TSectionList::GetValue(int Index) const {
    if (Index < 0 || Index >= Count()) return nullptr;
    return fList[static_cast<size_t>(Index)].get();
}

void TSectionList::Add(std::unique_ptr<TSection> ASection) {
    // Count() before the push_back is the new section's index; the assignment replaces an earlier
    // entry, so the last section of a name wins, and unnamed sections stay out of the map.
    if (!ASection->fName.empty()) fByName[ASection->fName] = Count();
    fList.push_back(std::move(ASection));
}

int TSectionList::Indexof(const std::string& Name) const {
    if (Name.empty()) return -1;
    auto it = fByName.find(Name);
    return it == fByName.end() ? -1 : it->second;
}

} // namespace vesk
