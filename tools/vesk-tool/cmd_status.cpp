// Status file and patch list commands.
#include "Command.h"

#include "patch/PatchList.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

#include <iostream>

using vesktool::Args;

namespace {

bool ParseUInt32(const std::string& s, uint32_t& out) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

const char* kPatchListUsage =
    "usage: vesk-tool patchlist FILE [--after N]\n"
    "Prints the entries a run would download after the stored patch number N\n"
    "(default 0), in order, one \"ID NAME\" line each.";

int RunPatchList(const Args& args) {
    static const vesktool::Command self{"patchlist", "", kPatchListUsage, nullptr};
    std::string file;
    uint32_t after = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--after") {
            if (i + 1 >= args.size() || !ParseUInt32(args[i + 1], after))
                return vesktool::UsageError(self, "--after needs a number from 0 to 4294967295");
            ++i;
        } else if (file.empty()) {
            file = args[i];
        } else {
            return vesktool::UsageError(self, "unexpected argument '" + args[i] + "'");
        }
    }
    if (file.empty()) return vesktool::UsageError(self, "missing FILE");
    if (!vesk::FileExists(file)) return vesktool::Fail("cannot open '" + file + "'");
    vesk::TPatchList list([after] { return after; });
    try {
        vesk::TFileStream f(file, vesk::fmOpenRead);
        if (!list.Load(f)) return vesktool::Fail("Patch list parsing error.");
    } catch (const vesk::EVeskError& e) {
        return vesktool::Fail(std::string("cannot read '") + file + "': " + e.what());
    }
    std::string name;
    while (list.GetNext(name))
        std::cout << list.LastID() << ' ' << name << '\n';
    return 0;
}

} // namespace

VESK_COMMAND("patchlist", "list the patches a run would fetch", kPatchListUsage, RunPatchList);
