// Gzip container and RGZ walk: any input must read or raise a decompression
// error, never crash, hang or grow past the content cap.
#include "platform/Errors.h"
#include "platform/Streams.h"
#include "storage/Gzip.h"
#include "storage/StorageRGZ.h"

#include <cstdint>
#include <string>
#include <unistd.h>

namespace {
constexpr int64_t kCap = 16 << 20;

std::string ScratchFile() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(base) + "/rgz-fuzz-" + std::to_string(getpid()) + ".rgz";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0) return 0;
    // First byte odd: the rest is record content, wrapped here in a valid
    // container so that the record walk is reached. Even: the rest is the
    // archive as it is.
    std::string archive;
    if (Data[0] & 1) {
        vesk::TReadOnlyMemStream content(Data + 1, Size - 1);
        vesk::TMemoryStream wrapped;
        vesk::GzipWriteStream(content, wrapped);
        archive = wrapped.ToString();
    } else {
        archive.assign(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    }
    // The container alone, in memory.
    {
        vesk::TReadOnlyMemStream in(archive.data(), archive.size());
        vesk::TMemoryStream out;
        try {
            vesk::GzipReadStream(in, out, kCap);
        } catch (const vesk::EDecompressionError&) {
        } catch (const vesk::EStreamError&) {
        }
    }
    // The archive walk through its temporary file. The game folder lies
    // under a file, so no folder can be made for the names.
    static const std::string path = ScratchFile();
    {
        vesk::TFileStream f(path, vesk::fmCreate);
        if (!archive.empty()) f.WriteBuffer(archive.data(), archive.size());
    }
    vesk::TStorageRGZ s;
    s.SetGameDir("/dev/null/game");
    s.SetMaxContent(kCap);
    if (!s.Open(path)) return 0;
    try {
        s.ExtractAll([](const char* Name, uint32_t RealSize, vesk::TVeskFileFlag, bool,
                        vesk::TStream& Entry) {
            char buf[4096];
            (void)Name[0];
            uint32_t left = RealSize;
            while (left) {
                size_t n = Entry.Read(buf, left < sizeof buf ? left : sizeof buf);
                if (n == 0) __builtin_trap(); // the walk promised RealSize bytes
                left -= uint32_t(n);
            }
            return true;
        });
    } catch (const vesk::EDecompressionError&) {
    }
    if (access((path + ".temp").c_str(), F_OK) == 0) __builtin_trap();
    return 0;
}
