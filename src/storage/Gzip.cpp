/*
 * Reads and writes the gzip-style container declared in Gzip.h. The writer makes two passes over
 * Source: it first reads to the end for the CRC-32 and length, then rewinds and compresses, so
 * Source must be able to seek back. The reader checks the header and skips its optional fields,
 * then inflates in fixed chunks. It finally rewinds Source over the input zlib did not consume and
 * checks the trailer against what was written.
 */
#include "storage/Gzip.h"

#include "platform/Errors.h"
#include "platform/ZlibUtil.h"

#include <vector>
#include <zlib.h>

namespace vesk {

namespace {
constexpr size_t kChunk = 32768;
constexpr uint8_t kId1 = 0x1F, kId2 = 0x8B, kCmDeflate = 8;
// A flag byte of 0x20 or more has reserved bits set, and both the reader and GzipCheckHeader
// reject it.
constexpr uint8_t kFlagHeaderCrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10,
                  kFlagLimit = 0x20;

[[noreturn]] void DataError() {
    throw EDecompressionError("data error");
}

// zlib's fixed text for a return code, as zError gives it.
[[noreturn]] void ZlibError(int rc) {
    throw EDecompressionError(zError(rc));
}

uint32_t GetLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void SkipToNul(TStream& Source) {
    uint8_t c;
    while (Source.Read(&c, 1) == 1 && c != 0) {
    }
}

struct Inflater {
    z_stream zs{};
    Inflater() {
        int rc = inflateInit(&zs);
        if (rc != Z_OK) ZlibError(rc);
    }
    ~Inflater() { inflateEnd(&zs); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};
} // namespace

void GzipWriteStream(TStream& Source, TStream& Dest) {
    const int64_t start = Source.Position();
    std::vector<uint8_t> buf(kChunk);
    uLong crc = crc32(0L, Z_NULL, 0);
    int64_t total = 0;
    for (;;) {
        size_t n = Source.Read(buf.data(), buf.size());
        if (n == 0) break;
        crc = crc32(crc, buf.data(), static_cast<uInt>(n));
        total += static_cast<int64_t>(n);
    }
    // The rewind makes the compressor start from the same byte the checksum pass started from.
    Source.SetPosition(start);

    const uint8_t header[10] = {kId1, kId2, kCmDeflate, 0, 0, 0, 0, 0, 0, 0};
    Dest.WriteBuffer(header, sizeof header);
    DeflateStream(Source, -1, Dest, Z_DEFAULT_COMPRESSION);
    Dest.WriteLE<uint32_t>(static_cast<uint32_t>(crc));
    // ISIZE keeps only the low 32 bits, so a length of 4294967297 is stored as 1.
    Dest.WriteLE<uint32_t>(static_cast<uint32_t>(total));
}

void GzipReadStream(TStream& Source, TStream& Dest, int64_t MaxOutput) {
    uint8_t header[10];
    if (Source.Read(header, sizeof header) != sizeof header) DataError();
    if (header[0] != kId1 || header[1] != kId2 || header[2] != kCmDeflate ||
        header[3] >= kFlagLimit)
        DataError();
    const uint8_t flags = header[3];
    if (flags & kFlagExtra) {
        uint8_t xlen[2];
        if (Source.Read(xlen, 2) != 2) DataError();
        // XLEN is little-endian: bytes 0x06 0x00 skip six bytes of extra field.
        Source.Seek(xlen[0] | xlen[1] << 8, soCurrent);
    }
    if (flags & kFlagName) SkipToNul(Source);
    if (flags & kFlagComment) SkipToNul(Source);
    if (flags & kFlagHeaderCrc) Source.Seek(2, soCurrent);
    // If the header fields end at or beyond the end of Source, there is no body to inflate.
    if (Source.Position() >= Source.Size()) DataError();

    const int64_t destStart = Dest.Position();
    Inflater inf;
    std::vector<uint8_t> in(kChunk), out(kChunk);
    uLong crc = crc32(0L, Z_NULL, 0);
    int64_t produced = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        // Input is refilled only after zlib has taken every byte it was given.
        if (inf.zs.avail_in == 0) {
            size_t got = Source.Read(in.data(), in.size());
            // A body cut short: zlib's "buffer error", as inflate reports
            // when it can make no progress.
            if (got == 0) ZlibError(Z_BUF_ERROR);
            inf.zs.next_in = in.data();
            inf.zs.avail_in = static_cast<uInt>(got);
        }
        inf.zs.next_out = out.data();
        inf.zs.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&inf.zs, Z_NO_FLUSH);
        // No preset dictionary is ever supplied, so a stream that asks for one is reported as a
        // data error.
        if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) ZlibError(rc);
        const size_t n = out.size() - inf.zs.avail_out;
        // A buffer error is only a stall when output space was free and input remained; with
        // avail_in at zero, the loop refills instead.
        if (rc == Z_BUF_ERROR && n == 0 && inf.zs.avail_in != 0) ZlibError(rc);
        if (n) {
            produced += static_cast<int64_t>(n);
            // The cap is tested before writing, so Dest never receives a chunk past MaxOutput.
            if (produced > MaxOutput) DataError();
            crc = crc32(crc, out.data(), static_cast<uInt>(n));
            Dest.WriteBuffer(out.data(), n);
        }
    }
    // Give back what zlib read past its stream: that is the trailer.
    Source.Seek(-static_cast<int64_t>(inf.zs.avail_in), soCurrent);

    uint8_t trailer[8];
    if (Source.Read(trailer, sizeof trailer) != sizeof trailer) DataError();
    // The trailer is checked against both Dest's growth and the bytes counted here.
    const int64_t destLen = Dest.Size() - destStart;
    if (GetLE32(trailer) != static_cast<uint32_t>(crc) ||
        GetLE32(trailer + 4) != static_cast<uint32_t>(destLen) || destLen != produced)
        DataError();
}

bool GzipCheckHeader(TStream& Data, int64_t Size) {
    // Eleven is ten header bytes plus at least one body byte.
    if (Size < 11) return false;
    // This reads from the stream's start whatever its current position, and leaves it just after
    // the header.
    Data.SetPosition(0);
    uint8_t header[10];
    if (Data.Read(header, sizeof header) != sizeof header) return false;
    return header[0] == kId1 && header[1] == kId2 && header[2] == kCmDeflate &&
           header[3] < kFlagLimit;
}

} // namespace vesk
