/*
 * Reads a patch list's text into ordered entries of number and file name and hands them out one at
 * a time. LoadFromText decodes the bytes, splits them into lines, classifies each with
 * ReadPatchLine and keeps only plEntry lines; Load collects a stream's remaining bytes and passes
 * them on. GetNext asks the patch number source on its first call only, then walks the list in
 * order, so entries after the first pending one are handed out whatever their numbers.
 */
#include "patch/PatchList.h"

#include "platform/CodePage.h"

#include <limits>

namespace vesk {

// Example: "a\r\nb\n" gives "a","b" and "a\n\nb" gives "a","","b"; a final break adds no empty
// line. The views point into Text and live only as long as it does.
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

uint32_t TPatchList::ParseID(std::string_view Field, bool* Clamped) {
    if (Clamped) *Clamped = false;
    size_t i = 0;
    bool negative = false;
    if (!Field.empty() && Field[0] == '-') {
        negative = true;
        i = 1;
    }
    // An empty field or a lone "-" gives 0.
    if (i == Field.size()) return 0;
    uint64_t v = 0;
    for (; i < Field.size(); ++i) {
        const char c = Field[i];
        if (c < '0' || c > '9') return 0;
        v = v * 10 + uint64_t(c - '0');
        // Beyond the 64-bit range the text is no number at all.
        if (v > uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0)) return 0;
    }
    // A negative number is read in full and only then refused, so "-5" and "-0" both give 0.
    if (negative || v == 0) return 0;
    // Example: "4294967296" is above the range, so the result is 4294967295 with Clamped set.
    if (v <= 0xFFFFFFFFull) return uint32_t(v);
    if (Clamped) *Clamped = true;
    return 0xFFFFFFFFu;
}

TPatchLine ReadPatchLine(std::string_view Line) {
    TPatchLine r;
    const std::string_view trimmed = TrimControl(Line);
    if (trimmed.empty() || trimmed.rfind("//", 0) == 0 || trimmed.rfind("#", 0) == 0 ||
        trimmed.rfind(";", 0) == 0)
        return r; // such a line never starts with a digit, so it makes no entry either
    // The comment test uses the trimmed line, but the blank is searched in the raw line, so a line
    // starting with a blank reports plLeadingBlank.
    const size_t blank = Line.find(' ');
    if (blank == std::string_view::npos) {
        r.Kind = Line.find('\t') != std::string_view::npos ? plTab : plNoBlank;
        return r;
    }
    if (blank == 0) {
        r.Kind = plLeadingBlank;
        return r;
    }
    r.Field = Line.substr(0, blank);
    r.ID = TPatchList::ParseID(r.Field, &r.Clamped);
    if (r.ID == 0) {
        // Example: "abc" or "1x" gives plNotNumber; "0" or "-3" gives plNotPositive.
        const bool number = r.Field.find_first_not_of("-0123456789") == std::string_view::npos &&
                            r.Field.find_first_of("0123456789") != std::string_view::npos;
        r.Kind = number ? plNotPositive : plNotNumber;
        return r;
    }
    r.Name = TrimControl(Line.substr(blank + 1));
    r.Kind = r.Name.empty() ? plNoName : plEntry;
    return r;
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
    // Counts over the untrimmed text; tab, line breaks and form feed are not counted. Example: 11
    // control bytes in 100 give 110 > 100, a broken list; 10 do not.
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
        const TPatchLine l = ReadPatchLine(line);
        if (l.Kind != plEntry) continue;
        fList.push_back(TPatchItem{l.ID, std::string(l.Name)});
        ++added;
    }
    // Entries are appended to earlier loads, and duplicates are kept; empty text makes no entry
    // yet returns true.
    return added > 0 || !LooksLikePageOrBinary(text);
}

bool TPatchList::Load(TStream& Data) {
    std::string bytes;
    char buf[32768];
    for (;;) {
        // Reads in 32 KiB pieces until Read returns 0.
        const size_t n = Data.Read(buf, sizeof buf);
        if (n == 0) break;
        bytes.append(buf, n);
    }
    return LoadFromText(bytes);
}

bool TPatchList::GetNext(std::string& FileName) {
    FileName.clear();
    if (fLastIndex < 0) {
        // The source is asked only here, on the first call.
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
        // At the end the index stays put, so every later call also returns false.
        if (size_t(fLastIndex) + 1 >= fList.size()) return false;
        ++fLastIndex;
    }
    const TPatchItem& item = fList[size_t(fLastIndex)];
    FileName = item.FileName;
    fLastID = item.ID;
    return true;
}

} // namespace vesk
