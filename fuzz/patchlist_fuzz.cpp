// Patch list parser and GetNext. The first four bytes give the stored patch
// number.
#include "patch/PatchList.h"

#include <cstdlib>
#include <cstring>

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 4) return 0;
    uint32_t stored;
    std::memcpy(&stored, Data, 4);
    TPatchList l([stored] { return stored; });
    const bool ok =
        l.LoadFromText(std::string_view(reinterpret_cast<const char*>(Data) + 4, Size - 4));
    if (!ok && l.Count() != 0) abort(); // only a list without entries can be refused
    for (const auto& e : l.Items()) {
        if (e.ID == 0 || e.FileName.empty() || uint8_t(e.FileName.front()) <= ' ' ||
            uint8_t(e.FileName.back()) <= ' ')
            abort();
    }
    std::string name;
    size_t handed = 0;
    bool first = true;
    while (l.GetNext(name)) {
        if (name.empty() || (first && l.LastID() <= stored)) abort();
        first = false;
        if (++handed > l.Count()) abort();
    }
    if (!name.empty()) abort();
    return 0;
}
