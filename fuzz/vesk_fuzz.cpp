// Patch archive reader: any file must open or fail cleanly, and any walk
// must end with entries or a raised stream error, never a crash or a hang.
#include "platform/Errors.h"
#include "platform/Streams.h"
#include "platform/ZlibUtil.h"
#include "storage/StorageVesk.h"

#include <cstdint>
#include <string>
#include <unistd.h>

namespace {
// Swallows inflated bytes; entries are inflated as a target would.
class TSink : public vesk::TStream {
public:
    size_t Read(void*, size_t) override { return 0; }
    size_t Write(const void*, size_t Count) override { return Count; }
    int64_t Seek(int64_t, vesk::TSeekOrigin) override { return 0; }
    void SetSize(int64_t) override {}
};

std::string ScratchFile() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(base) + "/vesk-fuzz-" + std::to_string(getpid()) + ".vsk";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static const std::string path = ScratchFile();
    {
        vesk::TFileStream f(path, vesk::fmCreate);
        if (Size) f.WriteBuffer(Data, Size);
    }
    vesk::TStorageVesk s;
    vesk::TReadOnlyMemStream mem(Data, Size);
    s.CheckHeader(mem, int64_t(Size));
    try {
        if (!s.Open(path)) return 0;
        int calls = 0;
        s.ExtractAll([&](const char* Name, uint32_t RealSize, vesk::TVeskFileFlag Flag, bool,
                         vesk::TStream& Entry) {
            (void)Name[0];
            if (Flag == vesk::ftAdd) {
                TSink sink;
                try {
                    vesk::InflateStream(Entry, -1, sink, int64_t(RealSize) + 1);
                } catch (const vesk::EDecompressionError&) {
                }
            }
            return ++calls < 100000;
        });
    } catch (const vesk::EVeskError&) {
    }
    return 0;
}
