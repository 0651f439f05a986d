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

// How the reader takes one line of a patch list. Only plEntry lines make an
// entry; "vesk-tool patchlist check" names the reason for every other one.
enum TPatchLineKind : uint8_t {
    plEntry,
    plComment,      // empty, or starting with //, # or ; (blanks aside)
    plNoBlank,      // no blank between number and name
    plTab,          // a tab where the blank should be
    plLeadingBlank, // the line begins with a blank
    plNotNumber,    // the number field is no number
    plNotPositive,  // the number is 0 or negative
    plNoName,       // nothing after the number
};

struct TPatchLine {
    TPatchLineKind Kind = plComment;
    uint32_t ID = 0;
    std::string_view Field; // the number as written
    std::string_view Name;  // the file name, trimmed
    bool Clamped = false;   // the number was above 4294967295 and is read as that
};

// Splits a line at its first blank into number and name.
TPatchLine ReadPatchLine(std::string_view Line);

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
    // Clamped, when given, tells whether the value was above the range.
    static uint32_t ParseID(std::string_view Field, bool* Clamped = nullptr);

private:
    TPatchIDSource fPatchIDSource;
    std::vector<TPatchItem> fList;
    int32_t fLastIndex = -1;
    uint32_t fLastID = 0;
};

// Splits at CR LF, LF or CR.
std::vector<std::string_view> SplitLines(std::string_view Text);

} // namespace vesk
