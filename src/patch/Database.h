#pragma once
// The status store: system variables kept as tags in the compound "Sys" of
// the status file, rewritten whenever one changes.
#include "patch/NBTClass.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

// The small tagged value passed to and from the store. Only 16- and 32-bit
// integers and 8-bit strings are stored; any other kind removes a variable.
struct TDbValue {
    enum TKind : uint8_t {
        dvEmpty,
        dvInt8,
        dvUInt8,
        dvInt16,
        dvUInt16,
        dvInt32,
        dvUInt32,
        dvInt64,
        dvUInt64,
        dvDouble,
        dvAnsiString,
        dvWideString,
    };
    TKind fKind = dvEmpty;
    int64_t fInt = 0;
    double fDouble = 0;
    std::string fString;  // 8-bit bytes for dvAnsiString
    std::u16string fWide; // dvWideString

    static TDbValue Int32(int32_t v) { return {dvInt32, v, 0, {}, {}}; }
    static TDbValue UInt32(uint32_t v) { return {dvUInt32, v, 0, {}, {}}; }
    static TDbValue Int16(int16_t v) { return {dvInt16, v, 0, {}, {}}; }
    static TDbValue UInt16(uint16_t v) { return {dvUInt16, v, 0, {}, {}}; }
    static TDbValue Int64(int64_t v) { return {dvInt64, v, 0, {}, {}}; }
    static TDbValue Ansi(std::string v) { return {dvAnsiString, 0, 0, std::move(v), {}}; }
    static TDbValue Wide(std::u16string v) { return {dvWideString, 0, 0, {}, std::move(v)}; }

    bool IsEmpty() const { return fKind == dvEmpty; }
    // The value as text: empty for dvEmpty, decimal for integers.
    std::string ToText() const;
};

class TDatabase {
public:
    // Loads the file when it exists and makes sure "Sys" is there; writes
    // nothing.
    explicit TDatabase(const std::string& FileName);
    TDatabase(const TDatabase&) = delete;
    TDatabase& operator=(const TDatabase&) = delete;

    // An Int tag comes back as a signed 32-bit integer, a String tag as its
    // text; anything else, or nothing, as the empty value.
    TDbValue GetSysVariable(const std::string& AKey) const;
    // Replaces the variable and rewrites the whole file. False when the file
    // could not be written (SaveError tells why); the value stays in memory.
    bool SetSysVariable(const std::string& AKey, const TDbValue& AValue);
    const std::string& SaveError() const { return ANBT->SaveError(); }

    TNBTClass& NBT() { return *ANBT; }
    const std::string& FileName() const { return fFileName; }

private:
    TTagCompound* Sys() const;

    std::unique_ptr<TNBTClass> ANBT;
    std::string fFileName;
};

// A status file of the earlier layout begins with "ACE" and keeps the last
// applied patch number, unsigned 32-bit little-endian, at offset 11. False
// when the file is missing, shorter than 15 bytes or of any other layout.
bool ReadLegacyPatchID(const std::string& FileName, uint32_t& PatchID);

} // namespace vesk
