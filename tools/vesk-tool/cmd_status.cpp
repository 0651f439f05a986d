// Status file commands.
#include "Command.h"
#include "Inspect.h"

#include "patch/Database.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

#include <cstdio>
#include <iostream>
#include <sstream>

using vesktool::Args;

namespace {

const char* kShowUsage = "usage: vesk-tool status show FILE\n"
                         "Prints patch_id=N (patch_id= when absent), then every tag of the\n"
                         "status file, one per line: PATH TYPE VALUE.";
const char* kSetUsage = "usage: vesk-tool status set FILE N\n"
                        "Stores N (0 to 4294967295) as patch_id, rewriting the status file.";

// Writes each byte as two lowercase hex digits; b holds both digits and the terminating NUL. For
// example, bytes 0x0A 0xFF become "0aff".
std::string Hex(std::string_view d) {
    std::string out;
    char b[3];
    for (unsigned char c : d) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// Prints one line per tag, then recurses into lists and compounds, extending the path for each
// level. Element 2 of list "L" is printed as "L[2]", and child "patch_id" of "Sys" as
// "Sys:patch_id".
void PrintTag(std::ostream& os, const vesk::TTag& t, const std::string& path) {
    using namespace vesk;
    os << path << ' ' << TagTypeName(t.TagType());
    switch (t.TagType()) {
    case TAG_Byte:
        // The byte is cast to unsigned so it prints as a number rather than as a character.
        os << ' ' << unsigned(static_cast<const TTagByte&>(t).Value) << '\n';
        break;
    case TAG_Short:
        os << ' ' << static_cast<const TTagShort&>(t).Value << '\n';
        break;
    case TAG_Int:
        os << ' ' << static_cast<const TTagInt&>(t).Value << '\n';
        break;
    case TAG_Long:
        os << ' ' << static_cast<const TTagLong&>(t).Value << '\n';
        break;
    case TAG_Float:
        os << ' ' << static_cast<const TTagFloat&>(t).Value << '\n';
        break;
    case TAG_Double:
        os << ' ' << static_cast<const TTagDouble&>(t).Value << '\n';
        break;
    case TAG_String:
        os << ' ' << static_cast<const TTagString&>(t).Value << '\n';
        break;
    case TAG_ByteArray: {
        std::string_view d = static_cast<const TTagByteArray&>(t).Data.View();
        // Prints the length followed by every byte in hex, so a 3-byte array prints as "3 bytes"
        // and six hex digits.
        os << ' ' << d.size() << " bytes " << Hex(d) << '\n';
        break;
    }
    case TAG_List: {
        const auto& l = static_cast<const TTagList&>(t);
        os << " of " << TagTypeName(l.TagID) << ", " << l.List.size() << " elements\n";
        for (size_t i = 0; i < l.List.size(); ++i)
            PrintTag(os, *l.List[i], path + "[" + std::to_string(i) + "]");
        break;
    }
    case TAG_Compound: {
        const auto& c = static_cast<const TTagCompound&>(t);
        os << ", " << c.List.size() << " children\n";
        for (const auto& [name, child] : c.List)
            PrintTag(os, *child, path + ":" + name);
        break;
    }
    // Any other tag type gets only its path and type name.
    default:
        os << '\n';
    }
}

int RunStatusShow(const Args& args) {
    static const vesktool::Command self{"status show", "", kShowUsage, nullptr};
    if (args.size() != 1) return vesktool::UsageError(self, "expected FILE");
    const std::string& file = args[0];
    if (!vesk::FileExists(file)) return vesktool::Fail("no status file '" + file + "'");
    vesk::TNBTClass nbt;
    if (!nbt.Load(file))
        return vesktool::Fail("cannot read status file '" + file +
                              "' (damaged container or tag stream)");
    std::ostringstream os;
    os << "patch_id=";
    // An Int is printed as uint32_t, so a stored -1 shows as 4294967295. A String is printed as it
    // is. Any other type, or a missing tag, leaves "patch_id=" with nothing after it.
    if (vesk::TTag* t = nbt.GetTag("Sys:patch_id")) {
        if (t->TagType() == vesk::TAG_Int)
            os << uint32_t(static_cast<vesk::TTagInt*>(t)->Value);
        else if (t->TagType() == vesk::TAG_String)
            os << static_cast<vesk::TTagString*>(t)->Value;
    }
    os << '\n';
    // Walks the root compound, so each top-level tag starts a path with its own name.
    for (const auto& [name, child] : nbt.Root()->List)
        PrintTag(os, *child, name);
    std::cout << os.str();
    return 0;
}

int RunStatusSet(const Args& args) {
    static const vesktool::Command self{"status set", "", kSetUsage, nullptr};
    if (args.size() != 2) return vesktool::UsageError(self, "expected FILE and N");
    uint32_t n = 0;
    // Values outside 0 to 4294967295, and text that is not a number, are usage errors with exit
    // code 2.
    if (!vesktool::ParseUInt32(args[1], n))
        return vesktool::UsageError(self, "N must be a number from 0 to 4294967295");
    vesk::TDatabase db(args[0]);
    if (!db.SetSysVariable("patch_id", vesk::TDbValue::UInt32(n)))
        return vesktool::Fail("cannot write status file '" + args[0] + "'");
    return 0;
}

} // namespace

VESK_COMMAND("status show", "print the stored patch number and the status file's tags", kShowUsage,
             RunStatusShow);
VESK_COMMAND("status set", "store a patch number in the status file", kSetUsage, RunStatusSet);
