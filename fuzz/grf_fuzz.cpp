// Opens arbitrary bytes as a GRF archive and extracts every entry, by handle,
// by name and through the walk; then changes it (an entry added, one
// replaced, one deleted, one renamed), saves, opens it again, and repacks
// it. Failures must be results or exceptions the caller can handle, never
// crashes, hangs or unbounded allocations, and what was saved must read back.
#include "platform/Errors.h"
#include "platform/Streams.h"
#include "storage/StorageGRF.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace vesk;

namespace {

void Write(const std::string& Path, const uint8_t* Data, size_t Size) {
    FILE* f = std::fopen(Path.c_str(), "wb");
    if (!f) return;
    if (Size) std::fwrite(Data, 1, Size, f);
    std::fclose(f);
}

// Changes a writable archive and checks that the save reads back.
void Change(TStorageGRF& Grf, const std::string& Path) {
    if (Grf.Version() != 0x200 && Grf.Version() != 0x300) return;
    std::string first;
    for (auto en = Grf.Files().GetEnumerator(); en.MoveNext();)
        if (!TStorageGRF::Entry(en.Current())->Deleted) {
            first = en.Current()->Name;
            break;
        }
    TMemoryStream added(std::string("fuzz entry content"));
    if (!Grf.Add(std::string("fuzz\\added"), added)) return;
    if (!first.empty()) {
        TMemoryStream replaced(std::string(300, 'r'));
        Grf.Add(first, replaced);
        Grf.Rename(first, first + ".moved");
        Grf.Delete(first + ".moved");
    }
    if (!Grf.Save()) return;
    Grf.Close();
    if (!Grf.Open(Path)) std::abort(); // a save that does not open again
    std::string s;
    if (!Grf.ExtractToString(std::string("fuzz\\added"), s) || s != "fuzz entry content")
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    // In memory where there is a tmpfs: every save waits for the disk.
    static const std::string path =
        std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/vesk_grf_fuzz_" +
        std::to_string(::getpid()) + ".grf";
    static const std::string packed = path + ".packed";
    Write(path, Data, Size);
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
            if (grf.LiveBytes() > static_cast<uint64_t>(grf.ArchiveSize())) std::abort();
            if (grf.Repack(packed)) {
                TStorageGRF copy;
                if (!copy.Open(packed) || copy.FileCount() != grf.FileCount()) std::abort();
                if (copy.LiveBytes() != static_cast<uint64_t>(copy.ArchiveSize())) std::abort();
            }
            Change(grf, path);
        }
    } catch (const EVeskError&) {
    }
    grf.Close();
    std::remove(packed.c_str());
    return 0;
}
