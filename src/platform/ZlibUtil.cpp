#include "platform/ZlibUtil.h"

#include <algorithm>
#include <vector>
#include <zlib.h>

namespace vesk {

namespace {
constexpr size_t kChunk = 1 << 16;

std::string ZMsg(const z_stream& zs, int rc) {
    if (zs.msg) return zs.msg;
    switch (rc) {
    case Z_BUF_ERROR:
        return "buffer error";
    case Z_MEM_ERROR:
        return "insufficient memory";
    case Z_DATA_ERROR:
        return "data error";
    case Z_STREAM_ERROR:
        return "stream error";
    default:
        return "zlib error " + std::to_string(rc);
    }
}

struct InflateGuard {
    z_stream zs{};
    InflateGuard() {
        if (inflateInit(&zs) != Z_OK) throw EDecompressionError("insufficient memory");
    }
    ~InflateGuard() { inflateEnd(&zs); }
};
struct DeflateGuard {
    z_stream zs{};
    explicit DeflateGuard(int level) {
        if (deflateInit(&zs, level) != Z_OK) throw ECompressionError("insufficient memory");
    }
    ~DeflateGuard() { deflateEnd(&zs); }
};
} // namespace

int64_t InflateStream(TStream& In, int64_t InLen, TStream& Out, int64_t MaxOut) {
    InflateGuard g;
    std::vector<uint8_t> ib(kChunk), ob(kChunk);
    int64_t left = InLen;
    int64_t written = 0;
    int rc = Z_OK;
    bool inputDone = false;
    while (rc != Z_STREAM_END) {
        if (g.zs.avail_in == 0 && !inputDone) {
            size_t want = left < 0 ? kChunk : static_cast<size_t>(std::min<int64_t>(left, kChunk));
            size_t got = want ? In.Read(ib.data(), want) : 0;
            if (left >= 0) left -= static_cast<int64_t>(got);
            if (got == 0) inputDone = true;
            g.zs.next_in = ib.data();
            g.zs.avail_in = static_cast<uInt>(got);
        }
        g.zs.next_out = ob.data();
        g.zs.avail_out = static_cast<uInt>(ob.size());
        rc = inflate(&g.zs, Z_NO_FLUSH);
        if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && !inputDone))
            throw EDecompressionError(rc == Z_BUF_ERROR ? "unexpected end of data"
                                                        : ZMsg(g.zs, rc));
        size_t n = ob.size() - g.zs.avail_out;
        if (n) {
            written += static_cast<int64_t>(n);
            if (MaxOut >= 0 && written > MaxOut)
                throw EDecompressionError("inflated data larger than expected");
            Out.WriteBuffer(ob.data(), n);
        }
        if (rc == Z_BUF_ERROR && inputDone) throw EDecompressionError("unexpected end of data");
        if (inputDone && g.zs.avail_in == 0 && rc != Z_STREAM_END && n == 0)
            throw EDecompressionError("unexpected end of data");
    }
    return written;
}

std::string InflateBuffer(std::string_view In, size_t ExpectedSize, int64_t MaxOut) {
    InflateGuard g;
    std::string out;
    out.resize(ExpectedSize ? ExpectedSize : std::max<size_t>(In.size() * 4, 64));
    g.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(In.data()));
    g.zs.avail_in = static_cast<uInt>(In.size());
    size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            size_t grow = out.size() * 2;
            if (MaxOut >= 0 && used >= static_cast<size_t>(MaxOut))
                throw EDecompressionError("inflated data larger than expected");
            if (MaxOut >= 0) grow = std::min(grow, static_cast<size_t>(MaxOut) + 1);
            out.resize(grow);
        }
        g.zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        g.zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, 1u << 30));
        uInt before = g.zs.avail_out;
        int rc = inflate(&g.zs, Z_NO_FLUSH);
        used += before - g.zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
        if (rc == Z_BUF_ERROR && g.zs.avail_in == 0)
            throw EDecompressionError("unexpected end of data");
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw EDecompressionError(ZMsg(g.zs, rc));
        if (MaxOut >= 0 && used > static_cast<size_t>(MaxOut))
            throw EDecompressionError("inflated data larger than expected");
    }
    if (MaxOut >= 0 && used > static_cast<size_t>(MaxOut))
        throw EDecompressionError("inflated data larger than expected");
    out.resize(used);
    return out;
}

std::string DeflateBuffer(std::string_view In, int Level) {
    DeflateGuard g(Level);
    std::string out;
    out.resize(deflateBound(&g.zs, static_cast<uLong>(In.size())));
    g.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(In.data()));
    g.zs.avail_in = static_cast<uInt>(In.size());
    g.zs.next_out = reinterpret_cast<Bytef*>(out.data());
    g.zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&g.zs, Z_FINISH);
    if (rc != Z_STREAM_END) throw ECompressionError(ZMsg(g.zs, rc));
    out.resize(g.zs.total_out);
    return out;
}

int64_t DeflateStream(TStream& In, int64_t InLen, TStream& Out, int Level) {
    DeflateGuard g(Level);
    std::vector<uint8_t> ib(kChunk), ob(kChunk);
    int64_t left = InLen;
    int64_t written = 0;
    int flush = Z_NO_FLUSH;
    int rc;
    do {
        if (g.zs.avail_in == 0 && flush == Z_NO_FLUSH) {
            size_t want = left < 0 ? kChunk : static_cast<size_t>(std::min<int64_t>(left, kChunk));
            size_t got = want ? In.Read(ib.data(), want) : 0;
            if (left >= 0) left -= static_cast<int64_t>(got);
            if (got == 0 || left == 0) flush = Z_FINISH;
            if (left > 0 && got == 0) throw EReadError("Stream read error");
            g.zs.next_in = ib.data();
            g.zs.avail_in = static_cast<uInt>(got);
        }
        g.zs.next_out = ob.data();
        g.zs.avail_out = static_cast<uInt>(ob.size());
        rc = deflate(&g.zs, flush);
        if (rc == Z_STREAM_ERROR) throw ECompressionError(ZMsg(g.zs, rc));
        size_t n = ob.size() - g.zs.avail_out;
        if (n) Out.WriteBuffer(ob.data(), n);
        written += static_cast<int64_t>(n);
    } while (rc != Z_STREAM_END);
    return written;
}

} // namespace vesk
