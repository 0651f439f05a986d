/*
 * Transforms archive entry data in 8-byte blocks: a single DES-style round, and a byte shuffle for
 * some blocks between those. The DES tables are expanded at start-up into the lookup tables gIP,
 * gFP and gSP that CryptBlock reads. CryptFull and CryptHeader choose which blocks get which
 * transform, and DecodeEntry picks one of them from an entry's flags, with EntryCycle deriving the
 * spacing from the compressed size. Bytes after the last whole block are never changed.
 */
#include "storage/GRFCrypt.h"

#include <array>

namespace vesk {

namespace {

// The published DES tables; bit 1 is the most significant bit of byte 0.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// kFP is the inverse of kIP, so the final permutation undoes the initial one.
constexpr uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Permutation of a 64-bit block as eight byte-indexed lookups, one table per
// input byte.
using TPermTable = std::array<std::array<uint64_t, 256>, 8>;

// For each of the 8 input bytes, all 256 values are precomputed into the output bits they feed;
// since each output bit comes from one input bit, ORing the eight lookups in Permute gives the
// whole permutation. Table[k] is the 1-based source bit of output bit k, counted from the top.
TPermTable MakePerm(const uint8_t (&Table)[64]) {
    TPermTable t{};
    for (int byte = 0; byte < 8; ++byte)
        for (int v = 0; v < 256; ++v) {
            uint64_t in = static_cast<uint64_t>(v) << (56 - 8 * byte);
            uint64_t out = 0;
            for (int k = 0; k < 64; ++k)
                if (in >> (64 - Table[k]) & 1) out |= uint64_t{1} << (63 - k);
            t[byte][v] = out;
        }
    return t;
}

// S-box i followed by the permutation P, indexed by the 6-bit group.
using TSPTable = std::array<std::array<uint32_t, 64>, 8>;

TSPTable MakeSP() {
    TSPTable t{};
    for (int i = 0; i < 8; ++i)
        for (int g = 0; g < 64; ++g) {
            // Row comes from the outer bits of the 6-bit group, column from the middle four: g =
            // 33 (100001) gives row 3, column 0, entry 48.
            const int row = ((g >> 4) & 2) | (g & 1);
            const int col = (g >> 1) & 15;
            // S-box i's 4-bit output sits at nibble i from the top before P is applied.
            const uint32_t s = static_cast<uint32_t>(kS[i][row * 16 + col]) << (28 - 4 * i);
            uint32_t out = 0;
            for (int k = 0; k < 32; ++k)
                if (s >> (32 - kP[k]) & 1) out |= uint32_t{1} << (31 - k);
            t[i][g] = out;
        }
    return t;
}

const TPermTable gIP = MakePerm(kIP);
const TPermTable gFP = MakePerm(kFP);
const TSPTable gSP = MakeSP();

inline uint64_t Permute(const TPermTable& t, uint64_t x) {
    uint64_t r = 0;
    for (int byte = 0; byte < 8; ++byte)
        r |= t[byte][(x >> (56 - 8 * byte)) & 0xFF];
    return r;
}

inline uint32_t Rotl(uint32_t x, unsigned n) {
    // n = 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    return n ? (x << n) | (x >> (32 - n)) : x;
}

// Byte substitution of the shuffle: seven exchanged pairs.
struct TSubst {
    uint8_t v[256];
    constexpr TSubst() : v{} {
        for (int i = 0; i < 256; ++i)
            v[i] = static_cast<uint8_t>(i);
        constexpr uint8_t pairs[7][2] = {{0x00, 0x2B}, {0x01, 0x68}, {0x48, 0x77}, {0x60, 0xFF},
                                         {0x6C, 0x80}, {0xB9, 0xC0}, {0xEB, 0xFE}};
        for (const auto& p : pairs) {
            v[p[0]] = p[1];
            v[p[1]] = p[0];
        }
    }
};
constexpr TSubst kSubst;

} // namespace

void CryptBlock(uint8_t* Block) {
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i)
        x = (x << 8) | Block[i];
    x = Permute(gIP, x);
    const uint32_t r = static_cast<uint32_t>(x);
    uint32_t f = 0;
    // Expansion group i covers bits 4i..4i+5 of R (1-based, wrapping).
    for (unsigned i = 0; i < 8; ++i)
        f |= gSP[i][Rotl(r, (4 * i + 31) & 31) >> 26];
    // Only the left half changes and the halves are not swapped, so CryptBlock applied twice
    // restores a block; one call serves both directions.
    x ^= static_cast<uint64_t>(f) << 32;
    x = Permute(gFP, x);
    for (int i = 7; i >= 0; --i) {
        Block[i] = static_cast<uint8_t>(x);
        x >>= 8;
    }
}

void ShuffleBlock(uint8_t* Block, TGRFCryptDirection Direction) {
    const uint8_t b[8] = {Block[0], Block[1], Block[2], Block[3],
                          Block[4], Block[5], Block[6], Block[7]};
    // Swapping bytes 0,1 with 3,4 undoes itself; bytes 2, 5 and 6 rotate one way or the other by
    // Direction, so enciphering then deciphering restores the order.
    Block[0] = b[3];
    Block[1] = b[4];
    Block[3] = b[0];
    Block[4] = b[1];
    if (Direction == gcDecipher) {
        Block[2] = b[6];
        Block[5] = b[2];
        Block[6] = b[5];
    } else {
        Block[2] = b[5];
        Block[5] = b[6];
        Block[6] = b[2];
    }
    // Each pair maps both ways, so substituting twice gives the byte back.
    Block[7] = kSubst.v[b[7]];
}

void CryptFull(uint8_t* Buffer, uint32_t Len, uint32_t Cycle, TGRFCryptDirection Direction) {
    const uint32_t blocks = Len / 8;
    // A cycle of 0 counts as 1, which DES-processes every block and avoids a modulo by zero.
    if (Cycle == 0) Cycle = 1;
    uint32_t i = 0;
    for (; i < blocks && i < 20; ++i)
        CryptBlock(Buffer + 8 * static_cast<size_t>(i));
    int64_t j = -1;
    for (; i < blocks; ++i) {
        uint8_t* b = Buffer + 8 * static_cast<size_t>(i);
        if (i % Cycle == 0) {
            CryptBlock(b);
        } else {
            ++j;
            // j counts blocks skipped by the cycle from 0; every seventh of them after the first
            // (j = 7, 14, ...) is shuffled. With Cycle 3, blocks 21 and 24 get CryptBlock, while
            // 20, 22 and 23 give j = 0, 1, 2.
            if (j % 7 == 0 && j != 0) ShuffleBlock(b, Direction);
        }
    }
}

void CryptHeader(uint8_t* Buffer, uint32_t Len) {
    const uint32_t blocks = Len / 8;
    for (uint32_t i = 0; i < blocks && i < 20; ++i)
        CryptBlock(Buffer + 8 * static_cast<size_t>(i));
}

// d counts decimal digits, 0 counting as one.
uint32_t EntryCycle(uint32_t CompressedSize) {
    uint32_t d = 1;
    for (uint32_t v = CompressedSize; v >= 10; v /= 10)
        ++d;
    // Example: sizes below 100 give 1; 1234 gives 5; 123456 gives 15; 1234567 gives 22.
    if (d < 3) return 1;
    if (d < 5) return d + 1;
    if (d < 7) return d + 9;
    return d + 15;
}

void DecodeEntry(uint8_t* Buffer, uint32_t Len, uint8_t Flags, uint32_t CompressedSize) {
    // Flag 0x02 wins over 0x04; with neither set the buffer stays as it is.
    if (Flags & 0x02)
        CryptFull(Buffer, Len, EntryCycle(CompressedSize), gcDecipher);
    else if (Flags & 0x04)
        CryptHeader(Buffer, Len);
}

} // namespace vesk
