/*
 * Converts between zlib streams and byte streams or in-memory buffers, in both directions. The
 * inflating functions borrow a per-thread z_stream and its two 64 KiB buffers through
 * TInflaterLease, which resets them for each stream and falls back to a private inflater when the
 * shared one is already in use further up the call stack. Deflating builds a fresh z_stream each
 * time. Every zlib failure, truncated input and output beyond a caller's bound is raised as an
 * exception carrying zlib's message or a fixed text.
 */
#include "platform/ZlibUtil.h"

#include <algorithm>
#include <memory>
#include <vector>
#include <zlib.h>

namespace vesk {

namespace {
// Size of each read from In and each write to Out in the stream functions.
constexpr size_t kChunk = 1 << 16;
// A MaxOut at or below 1 MiB lets InflateInto size its output once, up front.
constexpr int64_t kKnownSizeRoom = 1 << 20;
constexpr size_t kFastPathRoom = 512; // zlib's fast path wants 258 bytes of room

// zlib's own message is preferred because it names the fault; the fixed texts cover codes returned
// without one.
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

// Ties inflateInit to inflateEnd so the state is released on every path, including exceptions.
struct InflateGuard {
    z_stream zs{};
    InflateGuard() {
        if (inflateInit(&zs) != Z_OK) throw EDecompressionError("insufficient memory");
    }
    ~InflateGuard() { inflateEnd(&zs); }
};

// One inflater and its buffers per thread, reset for each stream: a patch of
// many small entries would otherwise spend its time setting up and clearing
// 160 KiB of state and buffers per entry. A nested use (a stream whose
// writes inflate again) gets its own.
struct TThreadInflater {
    // Initialised once per thread and reused; TInflaterLease calls inflateReset before each
    // stream.
    InflateGuard Guard;
    std::unique_ptr<uint8_t[]> In{new uint8_t[kChunk]}, Out{new uint8_t[kChunk]};
    // Set while a lease holds this inflater, so a nested lease on the same thread takes a fresh
    // one instead.
    bool Busy = false;
};

class TInflaterLease {
public:
    // Busy is set last, so if inflateReset throws, the shared inflater stays free for the next
    // lease.
    TInflaterLease() {
        thread_local TThreadInflater shared;
        if (!shared.Busy) {
            fInflater = &shared;
        } else {
            fOwn = std::make_unique<TThreadInflater>();
            fInflater = fOwn.get();
        }
        z_stream& zs = fInflater->Guard.zs;
        if (inflateReset(&zs) != Z_OK) throw EDecompressionError("stream error");
        // Input left over from the stream before is no part of this one.
        zs.next_in = nullptr;
        zs.avail_in = 0;
        fInflater->Busy = true;
    }
    ~TInflaterLease() { fInflater->Busy = false; }
    // Not copyable: a copy would clear Busy a second time while the first lease is still decoding.
    TInflaterLease(const TInflaterLease&) = delete;
    TInflaterLease& operator=(const TInflaterLease&) = delete;
    TThreadInflater* operator->() const { return fInflater; }

private:
    TThreadInflater* fInflater;
    std::unique_ptr<TThreadInflater> fOwn;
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
    TInflaterLease lease;
    z_stream& zs = lease->Guard.zs;
    uint8_t* const ib = lease->In.get();
    uint8_t* const ob = lease->Out.get();
    int64_t left = InLen;
    int64_t written = 0;
    int rc = Z_OK;
    bool inputDone = false;
    while (rc != Z_STREAM_END) {
        if (zs.avail_in == 0 && !inputDone) {
            // InLen < 0 reads whole chunks until In runs dry. With InLen 100000 the reads ask for
            // 65536, then 34464, then 0; the zero-byte read marks the input done.
            size_t want = left < 0 ? kChunk : static_cast<size_t>(std::min<int64_t>(left, kChunk));
            size_t got = want ? In.Read(ib, want) : 0;
            if (left >= 0) left -= static_cast<int64_t>(got);
            if (got == 0) inputDone = true;
            zs.next_in = ib;
            zs.avail_in = static_cast<uInt>(got);
        }
        zs.next_out = ob;
        zs.avail_out = static_cast<uInt>(kChunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        // No dictionary is ever supplied, so a stream that asks for one counts as bad data.
        if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
        // Z_BUF_ERROR only means no progress was possible; it is tolerated while more input can
        // still arrive.
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && !inputDone))
            throw EDecompressionError(rc == Z_BUF_ERROR ? "unexpected end of data" : ZMsg(zs, rc));
        size_t n = kChunk - zs.avail_out;
        if (n) {
            written += static_cast<int64_t>(n);
            // Checked before the write, so output past MaxOut never reaches Out; MaxOut 0 fails on
            // the first output byte.
            if (MaxOut >= 0 && written > MaxOut)
                throw EDecompressionError("inflated data larger than expected");
            Out.WriteBuffer(ob, n);
        }
        if (rc == Z_BUF_ERROR && inputDone) throw EDecompressionError("unexpected end of data");
        // No input left, none buffered and no output from this call means the stream was cut
        // short.
        if (inputDone && zs.avail_in == 0 && rc != Z_STREAM_END && n == 0)
            throw EDecompressionError("unexpected end of data");
    }
    return written;
}

std::string InflateBuffer(std::string_view In, size_t ExpectedSize, int64_t MaxOut) {
    std::string out;
    // ExpectedSize 0 starts at four times the input, at least 64 bytes; InflateInto grows or
    // replaces this as needed.
    out.resize(ExpectedSize ? ExpectedSize : std::max<size_t>(In.size() * 4, 64));
    InflateInto(In, out, MaxOut);
    return out;
}

void InflateInto(std::string_view In, std::string& out, int64_t MaxOut) {
    TInflaterLease lease;
    InflateGuard& g = lease->Guard;
    // A first guess of the size (the room a reused Out has, up to four times
    // the input); it grows as needed. A known size up to kKnownSizeRoom is
    // taken whole, with room to spare: the inflater then decodes to the end
    // on its fast path and needs no second call to find the stream's end.
    if (MaxOut >= 0 && MaxOut <= kKnownSizeRoom) {
        // The 512 spare bytes let inflate reach the stream's end in a single call even when the
        // output exactly fills MaxOut.
        out.resize(size_t(MaxOut) + kFastPathRoom);
    } else {
        const size_t guess = std::max<size_t>(In.size() * 4, 64);
        // A reused string keeps its capacity, but a fresh one starts at a quarter of the guess.
        // For a 1000-byte input the guess is 4000: with capacity 10000 the size becomes 4000, with
        // capacity 0 it becomes 1000.
        if (out.size() < guess) out.resize(std::min(guess, std::max(out.capacity(), guess / 4)));
    }
    // The quarter-guess can be tiny: a 10-byte input gives min(64, 16) = 16, raised here to 64.
    if (out.size() < 64) out.resize(64);
    // The cast only satisfies zlib's non-const pointer type; inflate reads the input and does not
    // write to it.
    g.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(In.data()));
    g.zs.avail_in = static_cast<uInt>(In.size());
    size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            size_t grow = out.size() * 2;
            // The buffer is full and the stream has not ended, so a used count already at MaxOut
            // means more output than allowed.
            if (MaxOut >= 0 && used >= static_cast<size_t>(MaxOut))
                throw EDecompressionError("inflated data larger than expected");
            // Growth stops at MaxOut + 1, so one byte past the bound is enough to detect an
            // oversize stream.
            if (MaxOut >= 0) grow = std::min(grow, static_cast<size_t>(MaxOut) + 1);
            out.resize(grow);
        }
        g.zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        // avail_out is a uInt, so each call is limited to 1 GiB of room.
        g.zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, 1u << 30));
        uInt before = g.zs.avail_out;
        int rc = inflate(&g.zs, Z_NO_FLUSH);
        used += before - g.zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
        // zlib could make no progress with all input consumed, so the data ended before the stream
        // did; with input left, the loop grows the buffer instead.
        if (rc == Z_BUF_ERROR && g.zs.avail_in == 0)
            throw EDecompressionError("unexpected end of data");
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw EDecompressionError(ZMsg(g.zs, rc));
        if (MaxOut >= 0 && used > static_cast<size_t>(MaxOut))
            throw EDecompressionError("inflated data larger than expected");
    }
    if (MaxOut >= 0 && used > static_cast<size_t>(MaxOut))
        throw EDecompressionError("inflated data larger than expected");
    // Shrinks to the decoded size; the capacity stays for the caller's next stream.
    out.resize(used);
}

std::string DeflateBuffer(std::string_view In, int Level) {
    DeflateGuard g(Level);
    std::string out;
    // deflateBound is the largest possible output, so the single Z_FINISH call below must reach
    // Z_STREAM_END; anything else is raised.
    out.resize(deflateBound(&g.zs, static_cast<uLong>(In.size())));
    g.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(In.data()));
    g.zs.avail_in = static_cast<uInt>(In.size());
    g.zs.next_out = reinterpret_cast<Bytef*>(out.data());
    g.zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&g.zs, Z_FINISH);
    if (rc != Z_STREAM_END) throw ECompressionError(ZMsg(g.zs, rc));
    // total_out counts from this z_stream's init, which is exactly this buffer's output.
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
        // After switching to Z_FINISH no more reads happen; the loop only drains deflate's pending
        // output.
        if (g.zs.avail_in == 0 && flush == Z_NO_FLUSH) {
            size_t want = left < 0 ? kChunk : static_cast<size_t>(std::min<int64_t>(left, kChunk));
            size_t got = want ? In.Read(ib.data(), want) : 0;
            if (left >= 0) left -= static_cast<int64_t>(got);
            // InLen 0 reads nothing and finishes at once, producing a valid empty zlib stream.
            if (got == 0 || left == 0) flush = Z_FINISH;
            // A read that returns nothing before InLen bytes have arrived is a short source, not
            // the end of the data.
            if (left > 0 && got == 0) throw EReadError("Stream read error");
            g.zs.next_in = ib.data();
            g.zs.avail_in = static_cast<uInt>(got);
        }
        g.zs.next_out = ob.data();
        g.zs.avail_out = static_cast<uInt>(ob.size());
        rc = deflate(&g.zs, flush);
        // Z_BUF_ERROR just means no progress on this pass and is not fatal; only a stream error is
        // raised.
        if (rc == Z_STREAM_ERROR) throw ECompressionError(ZMsg(g.zs, rc));
        size_t n = ob.size() - g.zs.avail_out;
        if (n) Out.WriteBuffer(ob.data(), n);
        written += static_cast<int64_t>(n);
    } while (rc != Z_STREAM_END);
    return written;
}

} // namespace vesk
