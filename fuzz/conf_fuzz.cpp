// Feeds arbitrary bytes to the configuration container reader: loading and
// reading every entry must never crash, hang or allocate without bound.
#include "config/LibConfigStream.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    vesk::TReadOnlyMemStream in(Data, Size);
    vesk::TConfStream c;
    c.DebugPath = "/nonexistent-vesk-fuzz/"; // keep loose-file lookups off the disk
    if (!c.Load(in)) return 0;
    std::vector<std::string> names;
    for (const auto& f : c.Files())
        names.push_back(f->Name);
    for (const auto& n : names) {
        vesk::TMemoryStream out;
        c.Get(n, out);
    }
    vesk::TMemoryStream out;
    c.Get("config.ini", out);
    return 0;
}
