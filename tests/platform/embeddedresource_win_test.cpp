// The container of a Windows program is its RCDATA resource "CONFIG":
// written by the system's resource update, found again at its place in the
// file, and the program still runs.
#include "WinTestSupport.h"
#include "platform/EmbeddedResource.h"
#include "platform/Process.h"
#include "platform/Streams.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace vesk;
using vesktest::ReadFileText;
using vesktest::TWinTempDir;
using vesktest::WriteFileText;

namespace {
std::string EmbeddedBytes(const std::string& Exe) {
    int64_t off = -1, len = -1;
    if (!FindEmbeddedResource(Exe, off, len)) return "<none>";
    return ReadFileText(Exe).substr(size_t(off), size_t(len));
}

bool Runs(const std::string& Exe, const std::string& Dir) {
    // The helper gets an output path and one word; the test passes only if that word comes back in
    // the file.
    const int pid = StartDetached({Exe, Dir + "/ran.bin", "ok"});
    if (pid <= 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!vesktest::Exists(Dir + "/ran.bin") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The file can appear before the helper has finished writing it, so this pause gives the last
    // write time to land.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Three bytes, not two: the helper ends each word with a NUL, so "ok" is stored as "ok\0".
    return ReadFileText(Dir + "/ran.bin") == std::string("ok", 3);
}
} // namespace

TEST(EmbeddedResourceWindows, AProgramCarriesItsContainerAsAResource) {
    TWinTempDir dir;
    // The container is "ELY" plus 5000 bytes of i*7; since 7 is odd, this cycles through every
    // byte value, zero included, so the round trip is checked on binary content of 5003 bytes.
    std::string container = "ELY";
    for (int i = 0; i < 5000; ++i)
        container += char(i * 7);
    WriteFileText(dir / "conf.bin", container);
    // The unpatched helper carries no resource yet.
    EXPECT_EQ(EmbeddedBytes(VESK_ECHO_ARGS), "<none>");

    std::string error;
    ASSERT_TRUE(EmbedResource(VESK_ECHO_ARGS, dir / "conf.bin", dir / "patcher.exe", error))
        << error;
    EXPECT_EQ(EmbeddedBytes(dir / "patcher.exe"), container);
    // No trailer: the resource is the one place the container is.
    const std::string file = ReadFileText(dir / "patcher.exe");
    EXPECT_NE(file.substr(file.size() - 8), "VESKCONF");
    EXPECT_TRUE(Runs(dir / "patcher.exe", dir.path()));

    // Embedding again replaces the resource.
    WriteFileText(dir / "conf2.bin", "ELY second");
    ASSERT_TRUE(EmbedResource(dir / "patcher.exe", dir / "conf2.bin", dir / "patcher.exe", error))
        << error;
    EXPECT_EQ(EmbeddedBytes(dir / "patcher.exe"), "ELY second");
    // Embedding with the same file as input and output leaves no temporary ".part" file behind.
    EXPECT_FALSE(vesktest::Exists(dir / "patcher.exe.part"));
}

TEST(EmbeddedResourceWindows, AnAppendedContainerIsReplacedByTheResource) {
    TWinTempDir dir;
    // A program that an older embed gave an appended container.
    std::string exe = ReadFileText(VESK_ECHO_ARGS);
    // The appended layout is the container, then its 8-byte offset, then its 8-byte length, then
    // the "VESKCONF" tag; the offset equals the helper's size, so "ELYold" starts right after the
    // program.
    const uint64_t off = exe.size(), len = 6;
    exe += "ELYold";
    exe.append(reinterpret_cast<const char*>(&off), 8);
    exe.append(reinterpret_cast<const char*>(&len), 8);
    exe += "VESKCONF";
    WriteFileText(dir / "old.exe", exe);
    EXPECT_EQ(EmbeddedBytes(dir / "old.exe"), "ELYold");
    WriteFileText(dir / "conf.bin", "ELY new");
    std::string error;
    ASSERT_TRUE(EmbedResource(dir / "old.exe", dir / "conf.bin", dir / "new.exe", error)) << error;
    EXPECT_EQ(EmbeddedBytes(dir / "new.exe"), "ELY new");
    // Not only is the trailer read no more: the old container's bytes are gone from the output.
    EXPECT_EQ(ReadFileText(dir / "new.exe").find("ELYold"), std::string::npos);
    EXPECT_TRUE(Runs(dir / "new.exe", dir.path()));
}

// A shell script is not a Windows program, so it cannot take a resource, and the container is
// appended with the trailer instead.
TEST(EmbeddedResourceWindows, OtherFilesGetTheAppendedContainer) {
    TWinTempDir dir;
    WriteFileText(dir / "patcher", "#!/bin/sh\n");
    WriteFileText(dir / "conf.bin", "ELY x");
    std::string error;
    ASSERT_TRUE(EmbedResource(dir / "patcher", dir / "conf.bin", dir / "out", error)) << error;
    EXPECT_EQ(EmbeddedBytes(dir / "out"), "ELY x");
    const std::string file = ReadFileText(dir / "out");
    EXPECT_EQ(file.substr(file.size() - 8), "VESKCONF");
}
