/*
 * Sets up the network library once per process and gives each client an easy handle with the
 * shared timeout and size options. It also gathers received pieces into larger stream writes while
 * watching for abort, overflow and stalls, and percent-encodes the address bytes that cannot stand
 * as they are. For each transfer the owner calls Start to reset the gather, Take from the write
 * callback, Progress from the progress callback, and Finish to flush and rethrow a kept error.
 */
#include "patch/TransferHandle.h"

#include "platform/Errors.h"

#include <mutex>
#include <utility>

namespace vesk {

namespace {
void GlobalInit() {
    static std::once_flag once;
    // If the lambda throws, the flag stays unset, so the next handle tries the initialisation
    // again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw EVeskError("Cannot initialise the network library");
    });
}
} // namespace

TTransferHandle::TTransferHandle() {
    GlobalInit();
    fHandle = curl_easy_init();
    if (!fHandle) throw EVeskError("Cannot create a network transfer handle");
}

TTransferHandle::~TTransferHandle() {
    curl_easy_cleanup(fHandle);
}

void TTransferHandle::Restart(const TTransferLimits& Limits) {
    // Nothing set for an earlier transfer carries over: every common option is set again after the
    // reset.
    curl_easy_reset(fHandle);
    // Several clients may run on several threads: no signals for timeouts.
    curl_easy_setopt(fHandle, CURLOPT_NOSIGNAL, 1L);
    // A stalled or trickling peer must never hang the patcher.
    curl_easy_setopt(fHandle, CURLOPT_CONNECTTIMEOUT, Limits.StallSeconds);
    curl_easy_setopt(fHandle, CURLOPT_SERVER_RESPONSE_TIMEOUT, Limits.StallSeconds);
    // With either number zero, no low-speed bound is set after the reset.
    if (Limits.LowSpeedBytes > 0 && Limits.LowSpeedSeconds > 0) {
        curl_easy_setopt(fHandle, CURLOPT_LOW_SPEED_LIMIT, Limits.LowSpeedBytes);
        curl_easy_setopt(fHandle, CURLOPT_LOW_SPEED_TIME, Limits.LowSpeedSeconds);
    }
    // An announced length above the bound is refused before the body comes;
    // a body without one is bounded as it arrives (TReadGather).
    if (Limits.MaxFileSize > 0)
        curl_easy_setopt(fHandle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(Limits.MaxFileSize));
    // Larger reads mean fewer callbacks and stream writes per megabyte.
    curl_easy_setopt(fHandle, CURLOPT_BUFFERSIZE, 256L * 1024L);
}

void TReadGather::Start(TStream& Data, std::function<void(int64_t)> Sent, int64_t MaxBytes,
                        std::function<bool()> Abort, long StallSeconds) {
    fData = &Data;
    fSent = std::move(Sent);
    fWriteFailed = false;
    fError = nullptr;
    fMaxBytes = MaxBytes;
    fTaken = 0;
    fAbort = std::move(Abort);
    fAborted = false;
    fTooLarge = false;
    fStalled = false;
    fStallSeconds = StallSeconds;
    fPending.clear();
    if (fPending.capacity() < kRead) fPending.reserve(kRead);
    fLast = std::chrono::steady_clock::now();
    fLastByte = fLastIdle = fLast;
}

size_t TReadGather::Take(const char* Piece, size_t Count) {
    // Returning less than Count makes the library end the transfer with a write error; an aborted
    // piece is not counted.
    if (fAbort && fAbort()) {
        fAborted = true;
        return 0;
    }
    fTaken += static_cast<int64_t>(Count);
    if (Count > 0) fLastByte = std::chrono::steady_clock::now();
    // The piece is counted before the check, so one that crosses the bound is refused whole: with
    // MaxBytes 1000 and 900 taken, a piece of 200 makes 1100 and none of it is kept.
    if (fMaxBytes > 0 && fTaken > fMaxBytes) {
        fTooLarge = true;
        return 0;
    }
    fPending.append(Piece, Count);
    // Fast 16 KiB pieces go out sixteen at a time as one 256 KiB write; a piece arriving more than
    // 10 ms after the last write goes out at once.
    if (fPending.size() < kRead && std::chrono::steady_clock::now() - fLast < kInterval)
        return Count;
    return PassOn() ? Count : 0;
}

int TReadGather::Progress() {
    if (fAbort && fAbort()) {
        fAborted = true;
        return 1;
    }
    // A stop is already under way from the call whose write or callback failed.
    if (fWriteFailed || fError) return 0;
    const auto now = std::chrono::steady_clock::now();
    // Measured from the last byte received; Start sets fLastByte, so a transfer that never brings
    // a byte stalls StallSeconds after Start.
    if (fStallSeconds > 0 && now - fLastByte >= std::chrono::seconds(fStallSeconds)) {
        fStalled = true;
        return 1;
    }
    if (Due()) return PassOn() ? 0 : 1;
    // Only with nothing kept and after 2 s without bytes; fLastIdle limits these calls to one a
    // second.
    if (fPending.empty() && fSent && now - fLastByte >= std::chrono::seconds(2) &&
        now - fLastIdle >= std::chrono::seconds(1)) {
        fLastIdle = now;
        if (!GuardCallback(fError, [&] { fSent(0); })) return 1;
    }
    return 0;
}

void TReadGather::Finish() {
    if (!fWriteFailed && !fError && !fPending.empty()) PassOn();
    fData = nullptr;
    fSent = nullptr;
    fAbort = nullptr;
    // The exchange clears the kept error, so the gather can be started again.
    if (fError) std::rethrow_exception(std::exchange(fError, nullptr));
}

bool TReadGather::PassOn() {
    try {
        fData->WriteBuffer(fPending.data(), fPending.size());
    } catch (const EStreamError&) {
        // A stream error is reported through WriteFailed, any other exception is kept for Finish;
        // in both cases the bytes stay unsent.
        fWriteFailed = true;
        return false;
    } catch (...) {
        if (!fError) fError = std::current_exception();
        return false;
    }
    const auto n = static_cast<int64_t>(fPending.size());
    // Clearing keeps the reserved capacity for the next read.
    fPending.clear();
    fLast = std::chrono::steady_clock::now();
    return !fSent || GuardCallback(fError, [&] { fSent(n); });
}

std::string EscapeAddressBytes(const std::string& Text, bool KeepQuery) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(Text.size());
    for (unsigned char c : Text) {
        bool escape = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' ||
                      c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
        // For example, "a b?c" becomes "a%20b%3Fc" when KeepQuery is false.
        if (!KeepQuery && (c == '?' || c == '#' || c == ';')) escape = true;
        if (escape) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace vesk
