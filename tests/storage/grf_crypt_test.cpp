// The GRF entry cipher: involution of the block transform, the shuffle pair,
// which blocks the mixed cipher touches, and the entry cycle.
#include "storage/GRFCrypt.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

using namespace vesk;

namespace {

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// Indices of the 8-byte blocks that differ between two buffers.
std::vector<size_t> ChangedBlocks(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
    std::vector<size_t> out;
    for (size_t i = 0; i + 8 <= A.size(); i += 8)
        if (!std::equal(A.begin() + i, A.begin() + i + 8, B.begin() + i)) out.push_back(i / 8);
    return out;
}

} // namespace

TEST(GrfCrypt, BlockTransformAndShuffleUndoThemselves) {
    const auto data = RandomBytes(8 * 500, 1);
    auto work = data;
    for (size_t i = 0; i < work.size(); i += 8)
        CryptBlock(&work[i]);
    EXPECT_EQ(ChangedBlocks(data, work).size(), 500u); // it does change every block
    for (size_t i = 0; i < work.size(); i += 8)
        CryptBlock(&work[i]);
    EXPECT_EQ(work, data);

    for (size_t i = 0; i < work.size(); i += 8) {
        ShuffleBlock(&work[i], gcDecipher);
        ShuffleBlock(&work[i], gcEncipher);
    }
    EXPECT_EQ(work, data);

    uint8_t b[8] = {0, 1, 2, 3, 4, 5, 6, 0x2B};
    ShuffleBlock(b, gcDecipher);
    const uint8_t dec[8] = {3, 4, 6, 0, 1, 2, 5, 0x00};
    EXPECT_TRUE(std::equal(b, b + 8, dec));
    uint8_t c[8] = {0, 1, 2, 3, 4, 5, 6, 0x68};
    ShuffleBlock(c, gcEncipher);
    const uint8_t enc[8] = {3, 4, 5, 0, 1, 6, 2, 0x01};
    EXPECT_TRUE(std::equal(c, c + 8, enc));
}

TEST(GrfCrypt, EntryCycle) {
    const struct {
        uint32_t size, cycle;
    } cases[] = {{0, 1},        {9, 1},         {99, 1},          {100, 4},     {999, 4},
                 {1000, 5},     {9999, 5},      {10000, 14},      {100000, 15}, {999999, 15},
                 {1000000, 22}, {10000000, 23}, {4294967295u, 25}};
    for (const auto& c : cases)
        EXPECT_EQ(EntryCycle(c.size), c.cycle) << c.size;
}

TEST(GrfCrypt, WhichBlocksTheCiphersTouch) {
    // 160 bytes or less: every whole block, trailing bytes untouched.
    for (size_t len : {7u, 8u, 13u, 160u, 165u}) {
        SCOPED_TRACE(len);
        const auto data = RandomBytes(len, 2);
        auto full = data, header = data;
        CryptFull(full.data(), static_cast<uint32_t>(len), 4, gcDecipher);
        CryptHeader(header.data(), static_cast<uint32_t>(len));
        EXPECT_EQ(ChangedBlocks(data, full).size(), len / 8);
        EXPECT_EQ(full, header);
        EXPECT_TRUE(std::equal(data.begin() + len / 8 * 8, data.end(), full.begin() + len / 8 * 8));
    }

    // Cycle 5 over 45 blocks: 0-19 and every fifth block get the transform;
    // of the others, counted from 0, every seventh (not the first) is shuffled.
    const auto data = RandomBytes(45 * 8, 3);
    auto work = data;
    CryptFull(work.data(), 45 * 8, 5, gcDecipher);
    std::vector<size_t> expected;
    for (size_t i = 0; i < 20; ++i)
        expected.push_back(i);
    for (size_t i : {20u, 25u, 29u, 30u, 35u, 38u, 40u})
        expected.push_back(i);
    EXPECT_EQ(ChangedBlocks(data, work), expected);
    // Enciphering undoes deciphering.
    CryptFull(work.data(), 45 * 8, 5, gcEncipher);
    EXPECT_EQ(work, data);
    // The header cipher stops after block 19.
    auto head = data;
    CryptHeader(head.data(), 45 * 8);
    EXPECT_EQ(ChangedBlocks(data, head).size(), 20u);
}

TEST(GrfCrypt, LargeEntryProcessesEveryBlock) {
    const auto data = RandomBytes(70000, 4);
    auto work = data;
    DecodeEntry(work.data(), 70000, 0x02, 70000); // cycle 14
    const auto changed = ChangedBlocks(data, work);
    // Transformed: the first 20 and every 14th; shuffled: every 7th of the rest.
    size_t expected = 20;
    long j = -1;
    for (size_t i = 20; i < 8750; ++i) {
        if (i % 14 == 0)
            ++expected;
        else if (++j % 7 == 0 && j != 0)
            ++expected;
    }
    EXPECT_EQ(changed.size(), expected);
    EXPECT_GE(changed.back(), 8740u);

    // Flag precedence: 0x02 wins over 0x04; no flag changes nothing.
    auto both = data, mixed = data, none = data;
    DecodeEntry(both.data(), 70000, 0x06, 70000);
    DecodeEntry(mixed.data(), 70000, 0x02, 70000);
    DecodeEntry(none.data(), 70000, 0x01, 70000);
    EXPECT_EQ(both, mixed);
    EXPECT_EQ(none, data);
}
