/*
 * Keeps system variables as tags under a "Sys" compound in a tag document loaded from the status
 * file. The constructor only makes sure "Sys" exists in memory; GetSysVariable reads through a
 * "Sys:" path, and SetSysVariable replaces one tag and then saves the whole document.
 * ReadLegacyPatchID reads a file of the older layout directly, apart from the document.
 */
#include "patch/Database.h"

#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

namespace vesk {

std::string TDbValue::ToText() const {
    switch (fKind) {
    case dvEmpty:
        return {};
    case dvDouble:
        return std::to_string(fDouble);
    case dvAnsiString:
        return fString;
    case dvWideString: {
        std::string out;
        for (char16_t c : fWide)
            out.push_back(c < 0x80 ? char(c) : '?');
        return out;
    }
    case dvUInt64:
        return std::to_string(uint64_t(fInt));
    default:
        return std::to_string(fInt);
    }
}

TDatabase::TDatabase(const std::string& FileName)
    : ANBT(std::make_unique<TNBTClass>()), fFileName(FileName) {
    if (FileExists(FileName)) ANBT->Load(FileName);
    // Only a missing "Sys" is added; a tag of another type named "Sys" stays, and Sys() returns
    // null until SetSysVariable replaces it.
    if (!ANBT->Root()->Get("Sys")) new TTagCompound("Sys", ANBT->Root());
}

TTagCompound* TDatabase::Sys() const {
    TTag* t = ANBT->Root()->Get("Sys");
    if (!t || t->TagType() != TAG_Compound) return nullptr;
    return static_cast<TTagCompound*>(t);
}

TDbValue TDatabase::GetSysVariable(const std::string& AKey) const {
    TTag* t = ANBT->GetTag("Sys:" + AKey);
    if (!t) return {};
    if (t->TagType() == TAG_Int) return TDbValue::Int32(static_cast<TTagInt*>(t)->Value);
    if (t->TagType() == TAG_String) return TDbValue::Ansi(static_cast<TTagString*>(t)->Value);
    return {};
}

bool TDatabase::SetSysVariable(const std::string& AKey, const TDbValue& AValue) {
    TTagCompound* sys = Sys();
    if (!sys) {
        // "Sys" is some other kind of tag in a foreign file: replace it, so
        // the variable has a home.
        ANBT->Root()->Remove("Sys");
        sys = new TTagCompound("Sys", ANBT->Root());
    }
    sys->Remove(AKey);
    switch (AValue.fKind) {
    case TDbValue::dvInt16:
    case TDbValue::dvUInt16:
    case TDbValue::dvInt32:
    case TDbValue::dvUInt32:
        // All four integer kinds become one Int tag by a 32-bit wrap: UInt32(4000000000) is stored
        // as -294967296 and comes back from GetSysVariable as that Int32, while Int16(-5) stays
        // -5.
        new TTagInt(AKey, sys, int32_t(uint32_t(AValue.fInt)));
        break;
    case TDbValue::dvAnsiString:
        new TTagString(AKey, sys, AValue.fString);
        break;
    default:
        break; // other kinds are not stored: the variable is gone
    }
    return ANBT->Save(fFileName);
}

bool ReadLegacyPatchID(const std::string& FileName, uint32_t& PatchID) {
    if (!FileExists(FileName)) return false;
    try {
        TFileStream f(FileName, fmOpenRead);
        uint8_t head[15];
        // A file shorter than the 15 header bytes is not of this layout.
        if (f.Read(head, sizeof head) != sizeof head) return false;
        if (head[0] != 'A' || head[1] != 'C' || head[2] != 'E') return false;
        // Bytes 11 to 14 are read low byte first: 0x2A 0x01 0x00 0x00 gives 0x012A, which is 298.
        PatchID = uint32_t(head[11]) | uint32_t(head[12]) << 8 | uint32_t(head[13]) << 16 |
                  uint32_t(head[14]) << 24;
        return true;
    } catch (const EVeskError&) {
        return false;
    }
}

} // namespace vesk
