/*
 * Implements the tagged value and its conversions between text, integer and flag, plus the integer
 * parser they use. The integer and Boolean setters clear the stored text so that only one
 * representation is set. Each getter converts from whatever type is stored.
 */
#include "config/Value.h"

#include <limits>

namespace vesk {

TValuePtr IntegerValue(int64_t V) {
    auto v = std::make_unique<TValue>();
    v->fType = vtInteger;
    v->fInteger = V;
    return v;
}

void TValue::SetAsInteger(int32_t v) {
    fType = vtInteger;
    fInteger = v;
    fString.clear();
}

void TValue::SetAsString(const std::string& v) {
    fType = vtString;
    fString = v;
}

void TValue::SetAsBoolean(bool v) {
    fType = vtBoolean;
    fBoolean = v;
    fString.clear();
}

std::string TValue::GetAsString() const {
    switch (fType) {
    case vtString:
        return fString;
    case vtInteger:
        return std::to_string(fInteger);
    case vtObject:
        return {};
    case vtBoolean:
        // A Boolean reads as the text "1" or "0".
        return fBoolean ? "1" : "0";
    }
    return {};
}

int32_t TValue::GetAsInteger() const {
    switch (fType) {
    case vtString: {
        int32_t v = 0;
        // Text that TryStrToInt rejects reads as 0, not as an error.
        return TryStrToInt(fString, v) ? v : 0;
    }
    case vtInteger:
        // Keeps only the low 32 bits: 4294967296 reads as 0 and 4294967295 as -1.
        return static_cast<int32_t>(static_cast<uint32_t>(fInteger & 0xFFFFFFFF));
    case vtObject:
        return 0;
    case vtBoolean:
        return fBoolean ? 1 : 0;
    }
    return 0;
}

bool TValue::GetAsBoolean() const {
    switch (fType) {
    case vtString:
        // Any non-empty text is true, "0" and "false" included.
        return !fString.empty();
    case vtInteger:
        return fInteger != 0;
    case vtObject:
        return false;
    case vtBoolean:
        return fBoolean;
    }
    return false;
}

bool TryStrToInt(const std::string& Text, int32_t& Out) {
    size_t i = 0, n = Text.size();
    while (i < n && (Text[i] == ' ' || Text[i] == '\t'))
        ++i;
    bool neg = false;
    if (i < n && (Text[i] == '+' || Text[i] == '-')) {
        neg = Text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < n && Text[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < n && Text[i] == '0' && (Text[i + 1] == 'x' || Text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    } else if (i < n && (Text[i] == 'x' || Text[i] == 'X')) {
        hex = true;
        ++i;
    }
    // Fails when nothing follows the blanks, sign or hex prefix, so "", "-" and "0x" are not
    // numbers.
    if (i >= n) return false;
    uint64_t v = 0;
    for (; i < n; ++i) {
        char c = Text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        // Stops as soon as the magnitude passes 32 bits, which also keeps the 64-bit accumulator
        // from overflowing.
        if (v > 0xFFFFFFFFull) return false;
    }
    if (hex) {
        // Hexadecimal texts give the 32-bit pattern ($FFFFFFFF is -1).
        int64_t r = static_cast<int32_t>(static_cast<uint32_t>(v));
        // The sign applies to the 32-bit pattern: "-$1" gives -1 and "-$FFFFFFFF" gives 1.
        Out = static_cast<int32_t>(neg ? -r : r);
        return true;
    }
    int64_t r = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    // The decimal range is asymmetric: "-2147483648" is accepted, "2147483648" is rejected.
    if (r < std::numeric_limits<int32_t>::min() || r > std::numeric_limits<int32_t>::max())
        return false;
    Out = static_cast<int32_t>(r);
    return true;
}

} // namespace vesk
