// Opens arbitrary bytes as a GRF archive and extracts every entry, by handle,
// by name and through the walk. Failures must be results or exceptions the
// caller can handle, never crashes, hangs or unbounded allocations.
#include "platform/Errors.h"
#include "platform/Streams.h"
#include "storage/StorageGRF.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static const std::string path = "/tmp/vesk_grf_fuzz_" + std::to_string(::getpid()) + ".grf";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return 0;
        if (Size) std::fwrite(Data, 1, Size, f);
        std::fclose(f);
    }
    // One storage for every input: its bucket table is large.
    static TStorageGRF grf;
    try {
        if (grf.Open(path)) {
            for (auto en = grf.Files().GetEnumerator(); en.MoveNext();) {
                std::string s;
                TMemoryStream m;
                try {
                    grf.ExtractToString(en.Current(), s);
                } catch (const EVeskError&) {
                }
                try {
                    grf.ExtractToStream(std::string(en.Current()->Name), m);
                } catch (const EVeskError&) {
                }
            }
            uint64_t total = 0;
            grf.ExtractAll([&](const char*, uint32_t, TVeskFileFlag, bool, TStream& D) {
                total += static_cast<uint64_t>(D.Size());
                return true;
            });
            TMemoryStream probe(std::string(reinterpret_cast<const char*>(Data), Size));
            grf.CheckHeader(probe, probe.Size());
        }
    } catch (const EVeskError&) {
    }
    grf.Close();
    return 0;
}
