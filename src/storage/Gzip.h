#pragma once
// The gzip container used by RGZ archives and the status file. It differs
// from RFC 1952 in one point: the body is a zlib stream (RFC 1950, with its
// two-byte header and Adler-32 trailer), not raw deflate data.
#include "platform/Streams.h"

#include <cstdint>

namespace vesk {

// The largest uncompressed length the reader accepts by default. The
// trailer's ISIZE is 32 bits wide, so nothing longer can be checked; the cap
// also keeps a hostile body from filling the disk or memory without bound.
inline constexpr int64_t kGzipDefaultMaxOutput = (int64_t{1} << 32) - 1;

// Writes one container holding the bytes of Source from its position to its
// end (header with no options, zlib body at the default level, CRC-32, ISIZE).
void GzipWriteStream(TStream& Source, TStream& Dest);

// Reads one container from Source's position and writes the uncompressed data
// to Dest at Dest's position. On success Source stands just after the
// trailer. A malformed container raises EDecompressionError("data error");
// zlib's own failures raise EDecompressionError with zlib's text for the
// code. More than MaxOutput uncompressed bytes raise "data error" as well.
void GzipReadStream(TStream& Source, TStream& Dest, int64_t MaxOutput = kGzipDefaultMaxOutput);

// True when Data (Size bytes long) starts with a header the reader accepts:
// at least 11 bytes, 0x1F 0x8B 8 and a flag byte below 0x20.
bool GzipCheckHeader(TStream& Data, int64_t Size);

} // namespace vesk
