#pragma once
// The download clients' common base: one whole file per Get, streamed into a
// caller's stream, with two progress events. One client per address scheme.
#include "platform/Streams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vesk {

class TNetworkComponent;

// Total size of the transfer now starting, 0 while unknown. Counts are 64-bit
// so that files past 2 GiB report sane numbers.
using TEventWorkBegin = std::function<void(TNetworkComponent* ASender, int64_t AWorkCountMax)>;
// Bytes received so far in this transfer: a running total, not an increment.
using TEventWork = std::function<void(TNetworkComponent* ASender, int64_t AWorkCount)>;

enum TNetworkMode : uint8_t { nmHTTP, nmFTP, nmFile };

// What the server said of the file whose answer is about to arrive, told
// before the first byte of it reaches the stream.
struct TFileIdentity {
    std::string URL;
    // False for an answer that is no part of the file (an error page); the
    // bytes that follow are not the file's.
    bool FileAnswer = false;
    // Where the file's bytes of this answer start: the resume offset when the
    // answer continues the kept bytes, 0 when it brings the file whole.
    int64_t Offset = 0;
    int64_t Size = 0;      // the file's whole size, 0 when unknown
    std::string Validator; // HTTP: the ETag or Last-Modified; FTP: the MDTM time
};
// False stops the transfer: the kept bytes do not belong to the file the
// server now has, and the transfer is to be tried again from byte 0.
using TEventIdentity = std::function<bool(const TFileIdentity& Identity)>;

// Seconds without a single byte after which a transfer counts as stalled
// (and is tried again): long enough for a slow server's first answer, short
// enough that a frozen link is left before the player gives up.
inline constexpr long kStallSeconds = 30;

// What a transfer may cost before it counts as failed. The defaults serve
// players; a caller (a test, too) gives its own through the engine context.
struct TTransferLimits {
    // A peer that trickles a byte now and then holds a run as firmly as one
    // that sends nothing: slower than LowSpeedBytes a second for
    // LowSpeedSeconds in a row fails like a stall.
    long LowSpeedBytes = 1024;
    long LowSpeedSeconds = 60;
    // Seconds to wait for a connection, for an awaited server reply, or for
    // the next byte of a transfer.
    long StallSeconds = kStallSeconds;
    // A transfer that is cut, stalls or meets a passing server error is tried
    // again up to Retries times, resuming after the bytes it already holds.
    // The first wait is RetryDelayMs and each next one doubles; a server's
    // Retry-After replaces it, bounded by RetryMaxDelayMs.
    int Retries = 5;
    int64_t RetryDelayMs = 1000;
    int64_t RetryMaxDelayMs = 60000;
    // The largest file a transfer accepts, in bytes (0: no bound). A size the
    // server announces above it is refused before anything is received.
    int64_t MaxFileSize = 0;
    // The bound of the files a run holds in memory whole: the remote
    // configuration and the patch list.
    int64_t MaxInMemorySize = int64_t(4) << 20;
};

class TNetworkComponent {
public:
    TNetworkComponent() = default;
    virtual ~TNetworkComponent() = default;
    TNetworkComponent(const TNetworkComponent&) = delete;
    TNetworkComponent& operator=(const TNetworkComponent&) = delete;

    // Diagnostics only: the protocol's last reply code (0 for files).
    virtual int16_t LastErrorCode() const = 0;

    virtual void SetOnWorkBegin(TEventWorkBegin Event) { fOnWorkBegin = std::move(Event); }
    virtual void SetOnWork(TEventWork Event) { fOnWork = std::move(Event); }
    const TEventWorkBegin& OnWorkBegin() const { return fOnWorkBegin; }
    const TEventWork& OnWork() const { return fOnWork; }
    void SetOnIdentity(TEventIdentity Event) { fOnIdentity = std::move(Event); }
    const TEventIdentity& OnIdentity() const { return fOnIdentity; }

    // Fetches the whole file named by URL and writes it to AData from its
    // current position. True on success; after a failure AData may hold part of
    // the file or an error page, which the caller discards.
    virtual bool Get(const std::string& URL, TStream& AData) = 0;
    // The same into a string (only the file client supports it).
    virtual bool Get(const std::string& URL, std::string& OutPut) = 0;

    virtual void Disconnect() {}

    // Bounds of every later transfer.
    void SetLimits(const TTransferLimits& Limits) { fLimits = Limits; }
    const TTransferLimits& Limits() const { return fLimits; }
    // Asked while a transfer runs (at least once a second, and for each
    // piece received): true stops it, and Get returns false.
    void SetAbortCheck(std::function<bool()> Check) { fAbortCheck = std::move(Check); }
    bool AbortRequested() const { return fAbortCheck && fAbortCheck(); }
    // The last transfer was stopped because the abort check asked for it.
    bool Aborted() const { return fAborted; }
    // The last transfer was refused because the file is larger than
    // Limits().MaxFileSize.
    bool TooLarge() const { return fTooLarge; }

    // A file of certificate authorities trusted for https:// instead of the
    // system's store (empty: the system's store). Only tests and an operator
    // who asks for it set one; verification itself is always on.
    void SetCAFile(std::string Path) { fCAFile = std::move(Path); }
    const std::string& CAFile() const { return fCAFile; }
    // Why the last transfer broke off, in the library's words: a connection
    // that failed, a certificate refused, a body cut short. Empty after a
    // complete transfer (whatever its reply code) and for clients that do
    // not tell.
    const std::string& LastErrorText() const { return fLastErrorText; }
    // True when the last transfer failed because the server's certificate
    // was refused (untrusted, expired, issued for another host).
    bool CertificateRefused() const { return fCertificateRefused; }

    // The next Get continues a file whose first Offset bytes the stream
    // already holds, just before its position (a Range or REST request). A
    // server that cannot continue it sends it whole: the client then moves
    // the stream back by Offset and cuts it there first. Each Get uses the
    // offset once.
    void SetResumeFrom(int64_t Offset) { fResumeFrom = Offset; }
    int64_t ResumeFrom() const { return fResumeFrom; }
    // What identified URL's file when its kept bytes were received (an
    // earlier run's): a resume of it is asked only for that file (If-Range).
    virtual void SetResumeValidator(const std::string& URL, const std::string& Validator) {
        (void)URL;
        (void)Validator;
    }
    // After a Get: how many bytes from the Get's start offset hold the
    // file's own content (the kept bytes and what continued them; never an
    // error page).
    int64_t KeptBytes() const { return fKept; }
    // The last failure may pass when tried again: the transfer was cut,
    // stalled, or the server answered with a passing error.
    bool Retryable() const { return fRetryable; }
    // The server's Retry-After in milliseconds, -1 when it gave none.
    int64_t RetryAfterMs() const { return fRetryAfterMs; }
    // The last transfer was stopped because no byte came for StallSeconds.
    bool Stalled() const { return fStalled; }
    // The server sent the whole file instead of continuing it: the stream
    // was moved back by the resume offset first.
    bool StartedOver() const { return fStartedOver; }

    static std::string URLFileName(const std::string& FileName);
    static std::string URLEncode(const std::string& Input);

protected:
    // Fire the events when they are set.
    void DoWorkBegin(int64_t AWorkCountMax) {
        if (fOnWorkBegin) fOnWorkBegin(this, AWorkCountMax);
    }
    void DoWork(int64_t AWorkCount) {
        if (fOnWork) fOnWork(this, AWorkCount);
    }
    bool DoIdentity(const TFileIdentity& Identity) { return !fOnIdentity || fOnIdentity(Identity); }

    TEventWorkBegin fOnWorkBegin;
    TEventWork fOnWork;
    TEventIdentity fOnIdentity;
    std::string fCAFile;
    std::string fLastErrorText;
    bool fCertificateRefused = false;
    TTransferLimits fLimits;
    std::function<bool()> fAbortCheck;
    bool fAborted = false;
    bool fTooLarge = false;
    int64_t fResumeFrom = 0;
    int64_t fKept = 0;
    bool fRetryable = false;
    int64_t fRetryAfterMs = -1;
    bool fStalled = false;
    bool fStartedOver = false;
};

// One more try of a transfer, as the status line and the verbose run tell it.
struct TRetryNotice {
    std::string URL;
    int Attempt = 0;        // 1 for the first retry
    int Of = 0;             // the retries allowed
    int64_t ResumeFrom = 0; // the byte the retry continues from (0: whole file)
    int64_t WaitMs = 0;     // the wait before it
    std::string Why;        // what ended the attempt before
};

// The Retry-After value of an HTTP answer in milliseconds (seconds or an
// HTTP date, counted from Now in seconds since the epoch); -1 when it is
// neither.
int64_t ParseRetryAfter(const std::string& Value, int64_t Now);
// Parses "bytes FIRST-LAST/TOTAL" (TOTAL may be "*": -1). False when it is
// not that form.
bool ParseContentRange(const std::string& Value, int64_t& First, int64_t& Last, int64_t& Total);

// The text after the last "/" of FileName; all of it when it holds no "/".
std::string URLFileName(const std::string& FileName);
// Percent-encodes every character except A-Z a-z 0-9 - . / _ (UTF-8 input).
std::string URLEncode(const std::string& Input);

// The client mode for an address, by its scheme, compared case-sensitively:
// "http://" or "https://", "ftp://", "file://"; nothing for any other address.
std::optional<TNetworkMode> NetworkModeOf(const std::string& URL);
// The address as it may be shown or logged: a password given as
// user:password@ is replaced by "***".
std::string URLForDisplay(const std::string& URL);
// The text of a file refused for its size: "NAME is larger than 4 MiB".
std::string TooLargeText(const std::string& Name, int64_t Limit);
// A new client of the given mode.
std::unique_ptr<TNetworkComponent> NewNetworkComponent(TNetworkMode Mode);

} // namespace vesk
