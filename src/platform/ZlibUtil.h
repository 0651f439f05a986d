#pragma once
// zlib streams (RFC 1950) between byte streams and buffers. Failures raise
// EDecompressionError / ECompressionError with zlib's message.
#include "platform/Streams.h"

#include <string>
#include <string_view>

namespace vesk {

// Inflates one zlib stream read from In (at most InLen bytes from its
// position, InLen < 0: to the end) and writes the result to Out. Returns the
// number of bytes written. MaxOut >= 0 bounds the output (0 allows none;
// EDecompressionError when exceeded), so absurd sizes cannot exhaust memory;
// MaxOut < 0 sets no bound.
int64_t InflateStream(TStream& In, int64_t InLen, TStream& Out, int64_t MaxOut = -1);
// Inflates a whole buffer; ExpectedSize is a size hint (0 if unknown), MaxOut
// bounds the output as above.
std::string InflateBuffer(std::string_view In, size_t ExpectedSize = 0, int64_t MaxOut = -1);
// The same into Out, reusing its memory (a caller inflating many small
// streams spends nothing on allocation once Out has grown).
void InflateInto(std::string_view In, std::string& Out, int64_t MaxOut = -1);
// Deflates a buffer into one zlib stream.
std::string DeflateBuffer(std::string_view In, int Level = 9);
// Deflates In (from its position, InLen bytes, < 0: to the end) into Out;
// returns the compressed length.
int64_t DeflateStream(TStream& In, int64_t InLen, TStream& Out, int Level = 9);

} // namespace vesk
