#include "config/SectionList.h"

namespace vesk {

TSection* TSectionList::GetValue(int Index) const {
    if (Index < 0 || Index >= Count()) return nullptr;
    return fList[static_cast<size_t>(Index)].get();
}

int TSectionList::Indexof(const std::string& Name) const {
    if (Name.empty()) return -1;
    for (int i = Count() - 1; i >= 0; --i)
        if (fList[static_cast<size_t>(i)]->fName == Name) return i;
    return -1;
}

} // namespace vesk
