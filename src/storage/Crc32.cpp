#include "storage/Crc32.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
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
    // Plain reads, not a mapping: a file cut short by another process while
    // it is checksummed must give a wrong sum, never a SIGBUS. A second
    // thread reads the next blocks while this one checksums, so the copy out
    // of the page cache overlaps the checksum.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr size_t kChunk = 1u << 20;
    constexpr size_t kSlots = 4;
    struct TSlot {
        std::unique_ptr<unsigned char[]> Data{new unsigned char[kChunk]};
        ssize_t Len = 0; // bytes, 0 at the end, -1 after a read error
    } slots[kSlots];
    std::mutex lock;
    std::condition_variable filled, emptied;
    size_t produced = 0, consumed = 0;
    bool stop = false;
    std::thread reader([&] {
        for (;;) {
            {
                std::unique_lock lk(lock);
                emptied.wait(lk, [&] { return stop || produced - consumed < kSlots; });
                if (stop) return;
            }
            TSlot& slot = slots[produced % kSlots];
            ssize_t n;
            do {
                n = ::read(fd, slot.Data.get(), kChunk);
            } while (n < 0 && errno == EINTR);
            slot.Len = n < 0 ? -1 : n;
            {
                std::lock_guard lk(lock);
                ++produced;
            }
            filled.notify_one();
            if (n <= 0) return;
        }
    });
    uint32_t crc = 0;
    for (;;) {
        {
            std::unique_lock lk(lock);
            filled.wait(lk, [&] { return produced > consumed; });
        }
        const TSlot& slot = slots[consumed % kSlots];
        if (slot.Len <= 0) {
            if (slot.Len < 0) crc = 0; // an unreadable file has the checksum 00000000
            break;
        }
        crc = CRC32(crc, slot.Data.get(), static_cast<size_t>(slot.Len));
        {
            std::lock_guard lk(lock);
            ++consumed;
        }
        emptied.notify_one();
    }
    {
        std::lock_guard lk(lock);
        stop = true;
    }
    emptied.notify_one();
    reader.join();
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
