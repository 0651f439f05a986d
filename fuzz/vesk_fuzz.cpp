// Patch archive reader: any file must open or fail cleanly, and any walk
// must end with entries or a raised stream error, never a crash or a hang.
// The archive is then applied to a scratch game folder the way the patcher
// applies it: whatever the names say, nothing may appear outside that
// folder (a finding aborts).
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "platform/ZlibUtil.h"
#include "storage/StorageManager.h"
#include "storage/StorageVesk.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

std::string ScratchDir() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    const std::string dir = std::string(base) + "/vesk-fuzz-" + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/game");
    return dir;
}

// The scratch folder holds the archive and the game folder, nothing else.
void CheckNothingOutside(const std::string& Dir) {
    for (const auto& e : std::filesystem::directory_iterator(Dir)) {
        const std::string name = e.path().filename().string();
        if (name != "p.vsk" && name != "game") {
            std::fprintf(stderr, "written outside the game folder: %s\n", name.c_str());
            std::abort();
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static const std::string dir = ScratchDir();
    const std::string path = dir + "/p.vsk";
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
    s.Close();

    // Applied into the scratch game folder, a few dozen entries at most.
    const std::string game = dir + "/game";
    {
        vesk::TStorageManager m;
        m.SetGameDir(game);
        m.SetDefaultGRF("data.grf");
        m.SetExtractLimit(48);
        try {
            m.PatchFile(path);
        } catch (const vesk::EVeskError&) {
        }
    }
    CheckNothingOutside(dir);
    std::error_code ec;
    std::filesystem::remove_all(game, ec);
    std::filesystem::create_directories(game, ec);
    return 0;
}
