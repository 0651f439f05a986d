#pragma once
// What the HTTP and FTP clients share about their transfer handle: one-time
// library set-up, the options both set, and callbacks that must not let an
// exception cross the library's C frames.
#include <curl/curl.h>

#include <chrono>
#include <exception>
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
    // Clears every option (kept connections stay) and sets the common ones.
    void Restart();

private:
    CURL* fHandle = nullptr;
};

// Seconds without a single byte after which a transfer, a connect or an
// awaited server reply counts as failed, so that a stalled peer never hangs
// the patcher.
inline constexpr long kStallSeconds = 90;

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
// then stalls goes out from the library's progress callback (Due), which
// runs at least once a second while nothing arrives.
class TReadGather {
public:
    static constexpr size_t kRead = 256u << 10;
    static constexpr std::chrono::milliseconds kInterval{10};

    void Reset() {
        fPending.clear();
        fLast = std::chrono::steady_clock::now();
    }
    // Keeps the piece; true when the gathered read should go out now.
    bool Add(const char* Data, size_t Count) {
        if (fPending.capacity() < kRead) fPending.reserve(kRead);
        fPending.append(Data, Count);
        return fPending.size() >= kRead || std::chrono::steady_clock::now() - fLast >= kInterval;
    }
    const std::string& Pending() const { return fPending; }
    // True when kept bytes have waited past the interval.
    bool Due() const {
        return !fPending.empty() && std::chrono::steady_clock::now() - fLast >= kInterval;
    }
    // After the read went out.
    void Sent() {
        fPending.clear();
        fLast = std::chrono::steady_clock::now();
    }

private:
    std::string fPending;
    std::chrono::steady_clock::time_point fLast;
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
