/*
 * Checks the gzip container reader and writer of storage/Gzip.h through in-memory streams.
 * Containers are built by hand in Container as well as by the writer, so reading is tested against
 * the layout itself. Read also checks that the reader consumed exactly the container, and
 * ReadError turns an EDecompressionError into its message for comparison. The body between the
 * 10-byte header and the 8-byte trailer is a zlib stream as DeflateBuffer makes it, not raw
 * deflate, and the last test confirms the writer's output with Python.
 */
#include "TestSupport.h"
#include "platform/Streams.h"
#include "platform/ZlibUtil.h"
#include "storage/Gzip.h"

#include <gtest/gtest.h>
#include <random>
#include <zlib.h>

using namespace vesk;
using vesktest::Le32;
using vesktest::Noise;

namespace {

// zlib's CRC-32 seeded with 0, as stored in the trailer; empty input gives 0.
uint32_t Crc(const std::string& s) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// A container built by hand, so the reader is checked against the layout and
// not only against our own writer.
std::string Container(const std::string& data, uint8_t flags = 0, const std::string& options = "") {
    // Header: the two magic bytes, method 8, the given flags, modification time bytes 1 2 3 4,
    // extra flags 0 and OS 3; options go before the body, and the trailer is CRC then size, each
    // 32-bit little-endian.
    std::string s = {char(0x1F), char(0x8B), 8, char(flags), 1, 2, 3, 4, 0, 3};
    return s + options + DeflateBuffer(data, 6) + Le32(Crc(data)) +
           Le32(static_cast<uint32_t>(data.size()));
}

std::string Write(const std::string& data) {
    TMemoryStream src(data), dst;
    GzipWriteStream(src, dst);
    return dst.ToString();
}

// Fails the test unless the reader stops exactly at the end of the source.
std::string Read(const std::string& container) {
    TMemoryStream src(container), dst;
    GzipReadStream(src, dst);
    EXPECT_EQ(src.Position(), src.Size());
    return dst.ToString();
}

// Returns the exception text or no error; a caller's dst lets it inspect what was written before
// the failure.
std::string ReadError(const std::string& container, TMemoryStream* dst = nullptr) {
    TMemoryStream src(container), local;
    try {
        GzipReadStream(src, dst ? *dst : local);
    } catch (const EDecompressionError& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(Gzip, RoundTripsAnyContent) {
    const std::string cases[] = {"", "a", std::string(100000, 'x'), Noise(200000, 7),
                                 "line\r\nwith\0nul"};
    for (const auto& data : cases) {
        std::string c = Write(data);
        // Fixed header, no options.
        ASSERT_GE(c.size(), 18u);
        // The writer's header is fixed: magic, method 8, then zeros for flags, time, extra flags
        // and OS.
        EXPECT_EQ(c.substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\0", 10));
        EXPECT_EQ(c.substr(c.size() - 8), Le32(Crc(data)) + Le32(uint32_t(data.size())));
        EXPECT_EQ(Read(c), data);
    }
}

TEST(Gzip, EmptySourceGivesHeaderEmptyZlibStreamAndZeroTrailer) {
    std::string c = Write("");
    // Empty input still gets a body, the default-level zlib stream of nothing, and a trailer of
    // eight zero bytes since CRC and size are both 0.
    EXPECT_EQ(c.substr(10, c.size() - 18), DeflateBuffer("", Z_DEFAULT_COMPRESSION));
    EXPECT_EQ(c.substr(c.size() - 8), std::string(8, '\0'));
    EXPECT_EQ(Read(c), "");
}

TEST(Gzip, WriterStartsAtSourcePositionAndReaderAtDestPosition) {
    TMemoryStream src(std::string("skipme:payload")), c;
    // The writer reads from the source's current position, skipping skipme:, and the reader
    // appends at the destination's position, after keep.
    src.SetPosition(7);
    GzipWriteStream(src, c);
    TMemoryStream dst(std::string("keep"));
    dst.Seek(0, soEnd);
    c.SetPosition(0);
    GzipReadStream(c, dst);
    EXPECT_EQ(dst.ToString(), "keeppayload");
}

TEST(Gzip, ReaderStopsJustAfterTrailer) {
    // Two containers back to back, then unrelated bytes.
    std::string a = Noise(70000, 1), b = "second";
    TMemoryStream src(Write(a) + Write(b) + "tail"), out1, out2;
    GzipReadStream(src, out1);
    // The reader leaves the source right after the first trailer, so a second call reads the next
    // container and tail stays unread.
    EXPECT_EQ(src.Position(), int64_t(Write(a).size()));
    GzipReadStream(src, out2);
    EXPECT_EQ(out1.ToString(), a);
    EXPECT_EQ(out2.ToString(), b);
    EXPECT_EQ(src.ReadString(4), "tail");
}

// Each row sets flag bits with their fields in the standard order: extra with a two-byte length,
// then NUL-terminated name and comment, then two header CRC bytes the reader skips unchecked; flag
// 0x01 adds no field.
TEST(Gzip, OptionalHeaderFieldsAreSkipped) {
    const std::string data = "the content";
    struct Case {
        uint8_t flags;
        std::string options;
    } cases[] = {
        {0x04, std::string("\x03\x00xyz", 5)},
        {0x08, std::string("name.txt\0", 9)},
        {0x10, std::string("a comment\0", 10)},
        {0x02, "\xAA\xBB"}, // header CRC: skipped, not checked
        {0x1C, std::string("\x02\x00zz", 4) + std::string("n\0c\0", 4)},
        {0x1E, std::string("\x00\x00", 2) + std::string("n\0c\0", 4) + "\x01\x02"},
        {0x01, ""}, // text flag: no field
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.flags));
        EXPECT_EQ(Read(Container(data, c.flags, c.options)), data);
    }
}

TEST(Gzip, MalformedContainersRaise) {
    const std::string good = Container("payload data");
    auto patched = [&](size_t at, char v) {
        std::string s = good;
        s[at] = v;
        return s;
    };
    // Standard gzip: raw deflate body, which zlib rejects at its header.
    std::string rawDeflate;
    {
        z_stream zs{};
        // Window bits of -15 omit the zlib header; the result is spliced between the good
        // container's header and trailer.
        deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string in = "payload data", out(256, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = uInt(in.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = uInt(out.size());
        deflate(&zs, Z_FINISH);
        out.resize(zs.total_out);
        deflateEnd(&zs);
        rawDeflate = good.substr(0, 10) + out + good.substr(good.size() - 8);
    }
    struct Case {
        const char* what;
        std::string input;
        std::string error;
    } cases[] = {
        {"empty", "", "data error"},
        {"short header", good.substr(0, 9), "data error"},
        {"ID1", patched(0, 0x1E), "data error"},
        {"ID2", patched(1, 0), "data error"},
        {"CM", patched(2, 7), "data error"},
        {"FLG 0x20", patched(3, 0x20), "data error"},
        {"header only", good.substr(0, 10), "data error"},
        {"extra length cut", Container("x", 0x04).substr(0, 11), "data error"},
        {"body cut", good.substr(0, 14), "buffer error"},
        {"trailer cut", good.substr(0, good.size() - 3), "data error"},
        {"bad CRC", patched(good.size() - 8, char(good[good.size() - 8] ^ 1)), "data error"},
        {"bad ISIZE", patched(good.size() - 4, char(good[good.size() - 4] + 1)), "data error"},
        {"raw deflate body", rawDeflate, "data error"},
        {"garbage body", good.substr(0, 10) + std::string(40, '\xFF'), "data error"},
    };
    // Only a body cut short gives buffer error; every other fault, including a reserved flag bit,
    // a cut trailer and a CRC or size mismatch, gives data error.
    for (const auto& c : cases)
        EXPECT_EQ(ReadError(c.input), c.error) << c.what;
}

TEST(Gzip, DataIsWrittenBeforeTrailerMismatchIsReported) {
    std::string c = Container("written anyway");
    // Corrupting the size field leaves the body decodable, so its bytes reach dst before the
    // trailer check fails; callers must discard output on error.
    c[c.size() - 1] ^= 0x40;
    TMemoryStream dst;
    EXPECT_EQ(ReadError(c, &dst), "data error");
    EXPECT_EQ(dst.ToString(), "written anyway");
}

TEST(Gzip, OutputCapStopsBombs) {
    // 64 MiB of zeros compress to about 64 KiB; a 1 MiB cap refuses them
    // long before the end.
    std::string zeros(64 << 20, '\0');
    TMemoryStream src(Write(zeros)), dst;
    zeros.clear();
    // The third argument caps output bytes; dst may pass the cap by up to 32768 bytes before the
    // reader stops.
    EXPECT_THROW(GzipReadStream(src, dst, 1 << 20), EDecompressionError);
    EXPECT_LE(dst.Size(), (1 << 20) + 32768);
}

TEST(Gzip, CheckHeaderNeedsElevenBytes) {
    struct Case {
        std::string data;
        bool ok;
    } cases[] = {
        {std::string("\x1F\x8B\x08\x00", 4) + std::string(6, '\0'), false}, // 10 bytes
        {std::string("\x1F\x8B\x08\x00", 4) + std::string(7, '\0'), true},
        {std::string("\x1F\x8B\x08\x1F", 4) + std::string(7, '\0'), true},
        {std::string("\x1F\x8B\x08\x20", 4) + std::string(7, '\0'), false},
        {std::string("\x1F\x8B\x09\x00", 4) + std::string(7, '\0'), false},
        {std::string("\x1F\x8C\x08\x00", 4) + std::string(7, '\0'), false},
    };
    for (const auto& c : cases) {
        TMemoryStream s(c.data);
        s.Seek(0, soEnd);
        // GzipCheckHeader needs at least 11 bytes, the magic, method 8 and no flag bit above 0x1F;
        // exactly 10 otherwise valid bytes fail.
        EXPECT_EQ(GzipCheckHeader(s, s.Size()), c.ok) << c.data.size();
    }
}

TEST(Gzip, WriterOutputIsAZlibStreamBetweenHeaderAndTrailer) {
    // Checked with Python's zlib and binascii, an independent implementation.
    if (vesktest::PythonPath().empty()) GTEST_SKIP() << "no Python to read the stream with";
    vesktest::TempDir dir;
    const std::string data = Noise(5000, 3) + std::string(5000, 'q');
    vesktest::WriteFile(dir / "c.bin", Write(data));
    vesktest::WriteFile(dir / "d.bin", data);
    auto r = vesktest::Run({vesktest::PythonPath(), "-c",
                            "import sys,zlib,struct\n"
                            "c=open(sys.argv[1],'rb').read(); d=open(sys.argv[2],'rb').read()\n"
                            "crc,isize=struct.unpack('<II',c[-8:])\n"
                            "assert zlib.decompress(c[10:-8])==d\n"
                            "assert crc==zlib.crc32(d) and isize==len(d)\n"
                            "print('ok')\n",
                            dir / "c.bin", dir / "d.bin"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
}
