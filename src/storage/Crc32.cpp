#include "storage/Crc32.h"

#include "platform/CrashReporter.h"
#include "platform/RawIO.h"
#include "platform/Streams.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>
#include <zlib.h>

namespace vesk {

uint32_t CRC32(uint32_t Crc, const void* Data, size_t Len) {
    const auto* p = static_cast<const Bytef*>(Data);
    // zlib takes a 32-bit length; feed huge buffers in slices.
    while (Len > 0) {
        const uInt n = Len > 0x40000000u ? 0x40000000u : static_cast<uInt>(Len);
        Crc = static_cast<uint32_t>(crc32(Crc, p, n));
        p += n;
        Len -= n;
    }
    return Crc;
}

namespace {

// Reads up to Len bytes at Pos, fewer only at the end of the file; -1 on a
// read error.
int64_t ReadFull(int Fd, unsigned char* Out, size_t Len, uint64_t Pos) {
    size_t got = 0;
    while (got < Len) {
        const int64_t n = ReadAtFd(Fd, Out + got, Len - got, Pos + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
}

} // namespace

uint32_t FileCRC32(const std::string& Path) {
    std::unique_ptr<TFileStream> file;
    uint64_t size = 0;
    try {
        file = std::make_unique<TFileStream>(Path, fmOpenRead);
        size = static_cast<uint64_t>(std::max<int64_t>(file->Size(), 0));
    } catch (const EStreamError&) {
        return 0;
    }
    const int fd = file->Handle();
    // Plain reads, not a mapping: a file cut short by another process while
    // it is checksummed must give a wrong sum, never a SIGBUS. The file is
    // cut in chunks that two threads take in turn, each reading a chunk into
    // a buffer that stays in its processor's cache and checksumming it; the
    // chunks' sums are then joined in order (zlib's crc32_combine). On a
    // busy machine the second thread may not run: then this one takes every
    // chunk, and is no slower than reading alone.
    AdviseSequential(fd);
    constexpr size_t kChunk = 256u << 10;
    const uint64_t chunks = size / kChunk;
    struct TPart {
        uint32_t Crc = 0;
        uint32_t Len = 0;
    };
    std::vector<TPart> parts(chunks);
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
        for (;;) {
            const uint64_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= chunks || failed.load(std::memory_order_relaxed)) return;
            const int64_t n = ReadFull(fd, buf.get(), kChunk, k * kChunk);
            if (n < 0) {
                failed = true;
                return;
            }
            parts[k] = {static_cast<uint32_t>(crc32(0, buf.get(), static_cast<uInt>(n))),
                        static_cast<uint32_t>(n)};
        }
    };
    if (chunks >= 8) {
        std::thread helper([&] {
            PrepareThreadForCrashReports();
            work();
        });
        work();
        helper.join();
    } else {
        work();
    }
    if (failed) {
        return 0; // an unreadable file has the checksum 00000000
    }
    uint32_t crc = 0;
    bool ended = false;
    const uLong fullChunk = crc32_combine_gen(static_cast<z_off_t>(kChunk));
    for (const TPart& p : parts) {
        crc = p.Len == kChunk
                  ? static_cast<uint32_t>(crc32_combine_op(crc, p.Crc, fullChunk))
                  : static_cast<uint32_t>(crc32_combine(crc, p.Crc, static_cast<z_off_t>(p.Len)));
        if (p.Len < kChunk) {
            ended = true; // cut short while it was read
            break;
        }
    }
    // The tail after the whole chunks, and whatever was added meanwhile.
    if (!ended) {
        std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
        for (uint64_t pos = chunks * kChunk;;) {
            const int64_t n = ReadFull(fd, buf.get(), kChunk, pos);
            if (n < 0) {
                crc = 0;
                break;
            }
            if (n == 0) break;
            crc = CRC32(crc, buf.get(), static_cast<size_t>(n));
            pos += static_cast<uint64_t>(n);
        }
    }
    return crc;
}

std::string CRC32ToText(uint32_t Crc) {
    char s[9];
    std::snprintf(s, sizeof s, "%08x", Crc);
    return s;
}

bool SameChecksum(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i) {
        char a = A[i], b = B[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

} // namespace vesk
