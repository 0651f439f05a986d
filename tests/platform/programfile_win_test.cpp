// Replacing a program file and taking large blocks of memory on Windows.
#include "WinTestSupport.h"
#include "platform/LargeBlock.h"
#include "platform/ProgramFile.h"

#include <gtest/gtest.h>

using namespace vesk;
using vesktest::Exists;
using vesktest::ReadFileText;
using vesktest::TWinTempDir;
using vesktest::WriteFileText;

TEST(ProgramFileWindows, TheNewProgramTakesTheOldOnesPlace) {
    TWinTempDir dir;
    WriteFileText(dir / "client.exe", "old program");
    WriteFileText(dir / "client.exe.tmp", "new program");
    // On success the new file replaces the old one under its name, and the temporary name is gone.
    ASSERT_TRUE(PlaceProgram(dir / "client.exe.tmp", dir / "client.exe"));
    EXPECT_EQ(ReadFileText(dir / "client.exe"), "new program");
    EXPECT_FALSE(Exists(dir / "client.exe.tmp"));

    // Nothing to place, or a folder: the old program stays.
    EXPECT_FALSE(PlaceProgram(dir / "missing.tmp", dir / "client.exe"));
    // A folder with the temporary name is refused as a source, and the program already in place is
    // left untouched.
    ASSERT_TRUE(CreateDirectoryW(Widen(dir / "folder.tmp").c_str(), nullptr));
    EXPECT_FALSE(PlaceProgram(dir / "folder.tmp", dir / "client.exe"));
    EXPECT_EQ(ReadFileText(dir / "client.exe"), "new program");
}

TEST(LargeBlockWindows, ZeroedBlocksOfAnySize) {
    TLargeBlock block;
    // The sizes run from zero up to 300 MiB; a request for zero still gives a one-byte block.
    for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(300) << 20}) {
        block.Allocate(size);
        ASSERT_NE(block.Data(), nullptr);
        EXPECT_EQ(block.Size(), size ? size : 1);
        const size_t last = block.Size() - 1;
        EXPECT_EQ(block.Data()[0], 0);
        EXPECT_EQ(block.Data()[last], 0);
        block.Data()[last] = 7;
        // Contains covers the half-open range from Data to Data plus Size, so one past the last
        // byte is outside.
        EXPECT_TRUE(block.Contains(block.Data() + last));
        EXPECT_FALSE(block.Contains(block.Data() + block.Size()));
    }
    TLargeBlock other;
    // Swapping with an empty block moves the 300 MiB block to other and leaves block empty.
    other.Swap(block);
    EXPECT_EQ(block.Data(), nullptr);
    EXPECT_EQ(other.Size(), size_t(300) << 20);
    // Reset releases the memory and leaves no data behind.
    other.Reset();
    EXPECT_EQ(other.Data(), nullptr);
}
