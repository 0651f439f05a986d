#pragma once
// The standard CRC-32 (that of zlib and gzip) over buffers and files, and its
// checksum text: eight hexadecimal digits compared without regard to case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// Continues Crc (0 to start) over Len bytes; the result is the finished CRC
// of everything seen so far, so calls chain.
uint32_t CRC32(uint32_t Crc, const void* Data, size_t Len);
inline uint32_t CRC32(std::string_view Data) {
    return CRC32(0, Data.data(), Data.size());
}

// CRC-32 of a whole file; a file that cannot be opened gives 0, as does an
// empty one.
uint32_t FileCRC32(const std::string& Path);

// "352441c2": exactly eight lower-case hexadecimal digits.
std::string CRC32ToText(uint32_t Crc);
// Whether two checksum texts are equal, ignoring letter case.
bool SameChecksum(std::string_view A, std::string_view B);

} // namespace vesk
