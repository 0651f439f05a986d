#pragma once
// The patch list published by the server: one patch per line, a number and a
// file name, handed out in list order from the first entry above the stored
// patch number.
#include "platform/Streams.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct TPatchItem {
    uint32_t ID = 0; // never 0
    std::string FileName;
};

class TPatchList {
public:
    // Where GetNext learns the number of the last applied patch. Without a
    // source every entry counts as pending (stored number 0).
    using TPatchIDSource = std::function<uint32_t()>;

    TPatchList() = default;
    explicit TPatchList(TPatchIDSource PatchIDSource) : fPatchIDSource(std::move(PatchIDSource)) {}
    TPatchList(const TPatchList&) = delete;
    TPatchList& operator=(const TPatchList&) = delete;

    // Reads the text from the stream's position to its end and appends the
    // entries. False when the bytes make no entry and look like an HTML page
    // or binary data (an error page served as the list, a wrong file).
    bool Load(TStream& Data);
    bool LoadFromText(std::string_view Bytes);

    // The next patch to apply; FileName is empty when the result is false.
    bool GetNext(std::string& FileName);

    uint32_t LastID() const { return fLastID; }
    const std::vector<TPatchItem>& Items() const { return fList; }
    size_t Count() const { return fList.size(); }

    // Parses the number field: decimal with an optional leading "-", read as a
    // 64-bit value and clamped to 0..4294967295; anything else gives 0.
    static uint32_t ParseID(std::string_view Field);

private:
    TPatchIDSource fPatchIDSource;
    std::vector<TPatchItem> fList;
    int32_t fLastIndex = -1;
    uint32_t fLastID = 0;
};

// Splits at CR LF, LF or CR.
std::vector<std::string_view> SplitLines(std::string_view Text);

} // namespace vesk
