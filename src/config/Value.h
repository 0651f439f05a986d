#pragma once
// The tagged value of configuration keys and UI signal payloads.
#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

enum TValueType : uint8_t { vtString, vtInteger, vtObject, vtBoolean };

struct TValue {
    TValueType fType = vtString;
    std::string fKey;    // upper-case key inside a TValueList; empty for payloads
    std::string fString; // UTF-8 text of a vtString value
    int64_t fInteger = 0;
    void* fObject = nullptr; // no part of the system stores objects
    bool fBoolean = false;

    void SetAsInteger(int32_t v);
    void SetAsString(const std::string& v);
    void SetAsBoolean(bool v);

    std::string GetAsString() const;
    int32_t GetAsInteger() const;
    bool GetAsBoolean() const;
};
using PTValue = TValue*;
using TValuePtr = std::unique_ptr<TValue>;

// A new integer payload (of a "progress" signal, say), 64 bits wide.
TValuePtr IntegerValue(int64_t V);

// Reads text as a signed 32-bit integer: leading blanks, an optional sign,
// then decimal digits or hexadecimal digits after "$", "0x", "0X", "x", "X".
// False when the text is no such number, has anything after it or does not fit.
bool TryStrToInt(const std::string& Text, int32_t& Out);

} // namespace vesk
