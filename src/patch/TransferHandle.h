#pragma once
// What the HTTP and FTP clients share about their transfer handle: one-time
// library set-up, the options both set, and callbacks that must not let an
// exception cross the library's C frames.
#include <curl/curl.h>

#include "patch/NetworkComponent.h"
#include "platform/Streams.h"

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace vesk {

// Owns one easy handle; the library is initialised once per process.
class TTransferHandle {
public:
    TTransferHandle();
    ~TTransferHandle();
    TTransferHandle(const TTransferHandle&) = delete;
    TTransferHandle& operator=(const TTransferHandle&) = delete;

    CURL* Get() const { return fHandle; }
    // Clears every option (kept connections stay) and sets the common ones:
    // the stall and low-speed bounds of Limits, and its largest file size.
    void Restart(const TTransferLimits& Limits);

private:
    CURL* fHandle = nullptr;
};

// Percent-encodes the bytes that cannot appear in an address as they stand
// (controls, blank, non-ASCII and a few delimiters) and leaves every other
// byte, "%" included, alone: an already encoded address passes unchanged.
std::string EscapeAddressBytes(const std::string& Text, bool KeepQuery);

// The library hands received data over in pieces of at most 16 KiB. Passed
// on one by one, a large file on a fast link would mean tens of thousands of
// stream writes and progress events (each a status signal to the window).
// Pieces are gathered into reads of up to 256 KiB instead; a read goes out as
// soon as it is full or 10 ms after the previous one, so a slow transfer
// still reports every piece as it arrives. A piece kept when the transfer
// then stalls goes out from the library's progress callback, which runs at
// least once a second while nothing arrives. The HTTP and FTP clients hand
// their data and progress callbacks over to one gather.
class TReadGather {
public:
    static constexpr size_t kRead = 256u << 10;
    static constexpr std::chrono::milliseconds kInterval{10};

    // Starts a transfer into Data; Sent(n) runs on the library's thread
    // after each read of n bytes went out (it reports progress). MaxBytes
    // (0: none) bounds what the transfer may bring; Abort, asked for each
    // piece and each progress call, stops it when true.
    // StallSeconds (0: none) stops a transfer that brought no byte for that
    // long. While nothing arrives for two seconds, Sent(0) runs once a second
    // so that the waiting can be shown.
    void Start(TStream& Data, std::function<void(int64_t Bytes)> Sent, int64_t MaxBytes = 0,
               std::function<bool()> Abort = {}, long StallSeconds = 0);
    // The write callback's work: keeps the piece and sends the gathered read
    // when it is due. Returns the bytes taken; 0 stops the transfer.
    size_t Take(const char* Piece, size_t Count);
    // The progress callback's work: sends kept bytes that have waited past
    // the interval. 0 lets the transfer go on, 1 stops it.
    int Progress();
    // After the transfer: sends what arrived before its end, a premature one
    // too, and forgets the stream. Rethrows an error that a callback caught.
    void Finish();

    // A write into the stream failed (the transfer was stopped).
    bool WriteFailed() const { return fWriteFailed; }
    // The transfer was stopped because Abort asked for it.
    bool Aborted() const { return fAborted; }
    // The transfer was stopped because it brought more than MaxBytes.
    bool TooLarge() const { return fTooLarge; }
    // The transfer was stopped because nothing came for StallSeconds.
    bool Stalled() const { return fStalled; }
    // Where callbacks keep an error to be rethrown by Finish.
    std::exception_ptr& Error() { return fError; }

private:
    bool Due() const {
        return !fPending.empty() && std::chrono::steady_clock::now() - fLast >= kInterval;
    }
    // Writes the gathered bytes and reports them; false when the transfer
    // must stop.
    bool PassOn();

    std::string fPending;
    std::chrono::steady_clock::time_point fLast;
    TStream* fData = nullptr;
    std::function<void(int64_t)> fSent;
    bool fWriteFailed = false;
    std::exception_ptr fError;
    int64_t fMaxBytes = 0;
    int64_t fTaken = 0;
    std::function<bool()> fAbort;
    bool fAborted = false;
    bool fTooLarge = false;
    bool fStalled = false;
    long fStallSeconds = 0;
    std::chrono::steady_clock::time_point fLastByte, fLastIdle;
};

// Runs F inside a library callback. An exception is kept in Error for the
// caller to rethrow after the transfer; the callback then reports failure.
template <class F> bool GuardCallback(std::exception_ptr& Error, F&& Fn) {
    try {
        Fn();
        return true;
    } catch (...) {
        if (!Error) Error = std::current_exception();
        return false;
    }
}

} // namespace vesk
