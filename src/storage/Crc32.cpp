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
    // thread reads the next chunks while this one checksums, so the copy out
    // of the page cache overlaps the checksum. On a busy machine that thread
    // may not run when needed: then this one reads the next chunk itself
    // rather than wait, and is never slower than reading alone.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr size_t kChunk = 1024u << 10;
    constexpr uint64_t kSlots = 4;
    enum TState : uint8_t { sFree, sReading, sFilled };
    struct TSlot {
        std::unique_ptr<unsigned char[]> Data{new unsigned char[kChunk]};
        ssize_t Len = 0; // bytes, 0 at the end, -1 after a read error
        TState State = sFree;
    } slots[kSlots];
    auto readChunk = [&](uint64_t Index, TSlot& Slot) {
        ssize_t n;
        do {
            n = ::pread(fd, Slot.Data.get(), kChunk, static_cast<off_t>(Index * kChunk));
        } while (n < 0 && errno == EINTR);
        return n < 0 ? ssize_t{-1} : n;
    };
    std::mutex lock;
    std::condition_variable changed;
    uint64_t claimed = 0, consumed = 0; // chunks handed out to be read, chunks checksummed
    bool stop = false, ended = false;
    std::thread reader([&] {
        for (;;) {
            uint64_t k;
            {
                std::unique_lock lk(lock);
                changed.wait(lk, [&] { return stop || ended || claimed < consumed + kSlots; });
                if (stop || ended) return;
                k = claimed++;
                slots[k % kSlots].State = sReading;
            }
            TSlot& slot = slots[k % kSlots];
            const ssize_t n = readChunk(k, slot);
            {
                std::lock_guard lk(lock);
                slot.Len = n;
                slot.State = sFilled;
                if (n <= 0) ended = true;
            }
            changed.notify_all();
        }
    });
    uint32_t crc = 0;
    for (uint64_t c = 0;; ++c) {
        TSlot& slot = slots[c % kSlots];
        bool mine = false;
        {
            std::unique_lock lk(lock);
            if (slot.State != sFilled && claimed == c) {
                // Not started: read it here.
                ++claimed;
                slot.State = sReading;
                mine = true;
            } else {
                changed.wait(lk, [&] { return slot.State == sFilled; });
            }
        }
        if (mine) {
            const ssize_t n = readChunk(c, slot);
            std::lock_guard lk(lock);
            slot.Len = n;
            slot.State = sFilled;
            if (n <= 0) ended = true;
        }
        if (slot.Len <= 0) {
            if (slot.Len < 0) crc = 0; // an unreadable file has the checksum 00000000
            break;
        }
        crc = CRC32(crc, slot.Data.get(), static_cast<size_t>(slot.Len));
        {
            std::lock_guard lk(lock);
            slot.State = sFree;
            ++consumed;
        }
        changed.notify_all();
    }
    {
        std::lock_guard lk(lock);
        stop = true;
    }
    changed.notify_all();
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
