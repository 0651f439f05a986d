#pragma once
// The keyless DES-derived scrambling of GRF entry data and old-layout names.
// Every function works in place on whole 8-byte blocks and never allocates;
// trailing bytes after the last whole block are left alone.
#include <cstddef>
#include <cstdint>

namespace vesk {

enum TGRFCryptDirection : uint8_t { gcDecipher, gcEncipher };

// One DES round with an all-zero key between the initial and final
// permutations, halves not swapped: its own inverse.
void CryptBlock(uint8_t* Block);
// Byte shuffle of one block in the given direction (each undoes the other).
void ShuffleBlock(uint8_t* Block, TGRFCryptDirection Direction);
// Mixed cipher: the first 20 blocks, then every Cycle-th block, with a byte
// shuffle on every seventh block of the rest. Len is a full 32-bit length.
void CryptFull(uint8_t* Buffer, uint32_t Len, uint32_t Cycle, TGRFCryptDirection Direction);
// Header cipher: the first min(20, Len / 8) blocks only.
void CryptHeader(uint8_t* Buffer, uint32_t Len);
// Cycle of an entry from the number of decimal digits of its compressed size.
uint32_t EntryCycle(uint32_t CompressedSize);
// Undoes the cipher of an entry's stored bytes (read over its aligned size
// Len): flag 0x02 the mixed cipher, else 0x04 the header cipher.
void DecodeEntry(uint8_t* Buffer, uint32_t Len, uint8_t Flags, uint32_t CompressedSize);

} // namespace vesk
