#include "storage/Crc32.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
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

uint32_t FileCRC32(const std::string& Path) {
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint32_t crc = 0;
    // Plain reads, not a mapping: a file cut short by another process while
    // it is checksummed must give a wrong sum, never a SIGBUS. Blocks of
    // 256 KiB stay in the cache between the copy and the checksum.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr size_t kChunk = 256u << 10;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    for (;;) {
        const ssize_t n = ::read(fd, buf.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            crc = 0; // an unreadable file has the checksum 00000000
            break;
        }
        if (n == 0) break;
        crc = CRC32(crc, buf.get(), static_cast<size_t>(n));
    }
    ::close(fd);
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
