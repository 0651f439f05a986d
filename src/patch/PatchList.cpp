#include "patch/PatchList.h"

#include "platform/CodePage.h"

#include <limits>

namespace vesk {

std::vector<std::string_view> SplitLines(std::string_view Text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] != '\r' && Text[i] != '\n') continue;
        lines.push_back(Text.substr(start, i - start));
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < Text.size()) lines.push_back(Text.substr(start));
    return lines;
}

uint32_t TPatchList::ParseID(std::string_view Field) {
    size_t i = 0;
    bool negative = false;
    if (!Field.empty() && Field[0] == '-') {
        negative = true;
        i = 1;
    }
    if (i == Field.size()) return 0;
    uint64_t v = 0;
    for (; i < Field.size(); ++i) {
        const char c = Field[i];
        if (c < '0' || c > '9') return 0;
        v = v * 10 + uint64_t(c - '0');
        // Beyond the 64-bit range the text is no number at all.
        if (v > uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0)) return 0;
    }
    if (negative || v == 0) return 0;
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
}

namespace {

// A text that made no entry counts as a broken list when it reads like a
// markup page (its first visible character is "<") or like binary data (a NUL,
// or more than one control character in ten that is no line or tab break).
bool LooksLikePageOrBinary(std::string_view Text) {
    std::string_view t = TrimControl(Text);
    if (t.empty()) return false;
    if (t.front() == '<') return true;
    size_t controls = 0;
    for (unsigned char c : Text) {
        if (c == 0) return true;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) ++controls;
    }
    return controls * 10 > Text.size();
}

} // namespace

bool TPatchList::LoadFromText(std::string_view Bytes) {
    const std::string text = DecodeTextBytes(Bytes);
    size_t added = 0;
    for (std::string_view line : SplitLines(text)) {
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        const uint32_t id = ParseID(line.substr(0, blank));
        if (id == 0) continue;
        std::string_view name = TrimControl(line.substr(blank + 1));
        if (name.empty()) continue;
        fList.push_back(TPatchItem{id, std::string(name)});
        ++added;
    }
    return added > 0 || !LooksLikePageOrBinary(text);
}

bool TPatchList::Load(TStream& Data) {
    std::string bytes;
    char buf[32768];
    for (;;) {
        const size_t n = Data.Read(buf, sizeof buf);
        if (n == 0) break;
        bytes.append(buf, n);
    }
    return LoadFromText(bytes);
}

bool TPatchList::GetNext(std::string& FileName) {
    FileName.clear();
    if (fLastIndex < 0) {
        const uint32_t stored = fPatchIDSource ? fPatchIDSource() : 0;
        int32_t found = -1;
        for (size_t i = 0; i < fList.size(); ++i)
            if (fList[i].ID > stored) {
                found = int32_t(i);
                break;
            }
        if (found < 0) return false;
        fLastIndex = found;
    } else {
        if (size_t(fLastIndex) + 1 >= fList.size()) return false;
        ++fLastIndex;
    }
    const TPatchItem& item = fList[size_t(fLastIndex)];
    FileName = item.FileName;
    fLastID = item.ID;
    return true;
}

} // namespace vesk
