// CRC-32 of buffers and files and its checksum text.
#include "TestSupport.h"
#include "storage/Crc32.h"

#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>

using namespace vesk;

TEST(Crc32, StandardValuesAndText) {
    struct Case {
        std::string data;
        uint32_t crc;
        const char* text;
    } cases[] = {
        {"abc", 0x352441C2u, "352441c2"},
        {"", 0u, "00000000"},
        {"123456789", 0xCBF43926u, "cbf43926"},
        {std::string(1, '\0'), 0xD202EF8Du, "d202ef8d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CRC32(c.data), c.crc) << c.text;
        EXPECT_EQ(CRC32ToText(c.crc), c.text);
    }
    // Chained updates give the CRC of the concatenation.
    EXPECT_EQ(CRC32(CRC32(0, "12345", 5), "6789", 4), 0xCBF43926u);
    EXPECT_TRUE(SameChecksum("352441C2", "352441c2"));
    EXPECT_FALSE(SameChecksum("352441c3", "352441c2"));
    EXPECT_FALSE(SameChecksum("352441c", "352441c2"));
}

TEST(Crc32, FileChecksum) {
    vesktest::TempDir dir;
    std::string big(9 * (1 << 20) + 12345, '\0');
    std::mt19937 rng(7);
    for (auto& c : big)
        c = static_cast<char>(rng());
    vesktest::WriteFile(dir / "big.bin", big);
    // Files are checksummed in chunks of 256 KiB joined in order, by two
    // threads from eight chunks on: sizes on and beside those borders.
    const size_t chunk = 256 << 10;
    for (size_t n : {chunk - 1, chunk, chunk + 1, 8 * chunk - 1, 8 * chunk, 8 * chunk + 1,
                     37 * chunk + 4097}) {
        const std::string part = big.substr(0, n);
        vesktest::WriteFile(dir / "part.bin", part);
        EXPECT_EQ(FileCRC32(dir / "part.bin"), CRC32(part)) << n;
    }
    vesktest::WriteFile(dir / "empty.bin", "");
    vesktest::WriteFile(dir / "abc.txt", "abc");
    EXPECT_EQ(FileCRC32(dir / "big.bin"), CRC32(big));
    EXPECT_EQ(FileCRC32(dir / "abc.txt"), 0x352441C2u);
    EXPECT_EQ(FileCRC32(dir / "empty.bin"), 0u);
    EXPECT_EQ(FileCRC32(dir / "missing.bin"), 0u);
    EXPECT_EQ(FileCRC32(dir.path()), 0u); // a folder reads no bytes
    EXPECT_EQ(CRC32ToText(FileCRC32(dir / "missing.bin")), "00000000");
}
