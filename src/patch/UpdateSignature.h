#pragma once
// Signed downloads. An operator who sets UpdateKey publishes beside every
// file a detached signature, FILE.sig: one line of base64 holding the 64-byte
// Ed25519 signature of the 64-byte SHA-512 digest of the file's bytes. The
// digest is taken from the download's own writes, so a file is checked while
// it streams and never held in memory whole. Keys are one line of base64 too:
// NAME.pub the 32-byte public key (also the UpdateKey text), NAME.key the
// 32-byte seed followed by the public key.
#include "patch/NetworkComponent.h"
#include "platform/Streams.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vesk {

class TEngineContext;
class TNetworkComponent;

inline constexpr size_t cUpdatePublicKeySize = 32;
inline constexpr size_t cUpdateSecretKeySize = 64; // seed + public key
inline constexpr size_t cUpdateSignatureSize = 64;
inline constexpr const char* cSignatureSuffix = ".sig";

using TUpdateDigest = std::array<uint8_t, 64>;

// Base64 (RFC 4648, with padding) of Bytes, on one line without a line end.
std::string EncodeBase64(std::string_view Bytes);
// Decodes one line of base64 that holds exactly Size bytes. Blanks and a line
// end around it are allowed; anything else (a second line, a wrong length,
// letters outside the alphabet, a non-canonical ending) is refused.
bool DecodeBase64Line(std::string_view Text, size_t Size, std::string& Bytes);

// SHA-512 over bytes handed over piece by piece.
class TUpdateDigestor {
public:
    TUpdateDigestor();
    ~TUpdateDigestor();
    TUpdateDigestor(const TUpdateDigestor&) = delete;
    TUpdateDigestor& operator=(const TUpdateDigestor&) = delete;

    void Update(const void* Data, size_t Count);
    // The digest of everything handed over; the digestor starts afresh.
    TUpdateDigest Final();

private:
    struct TState;
    std::unique_ptr<TState> fState;
};

// The digest of a whole file, read in blocks. False when it cannot be read.
bool DigestFile(const std::string& Path, TUpdateDigest& Digest);

// Passes writes on to Target, which must start empty, and digests them. A
// writer that cuts the stream back (a transfer that resumes or starts over)
// has the bytes kept read back into a fresh digest; one that moves about
// otherwise makes the digest worthless: the stream then counts as tainted and
// never verifies.
class TDigestingStream : public TStream {
public:
    explicit TDigestingStream(TStream& Target) : fTarget(Target) {}

    size_t Read(void*, size_t) override { return 0; }
    size_t Write(const void* Buffer, size_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return fTarget.Size(); }
    void SetSize(int64_t NewSize) override;

    // The target already holds kept bytes before its position (a download
    // continued from an earlier run): they are read back into the digest.
    void AdoptKept();
    bool Tainted() const { return fTainted || fMoved; }
    TUpdateDigest Final() { return fDigestor.Final(); }

private:
    TStream& fTarget;
    TUpdateDigestor fDigestor;
    int64_t fDigested = 0; // bytes digested: the stream's first bytes
    bool fTainted = false;
    bool fMoved = false; // away from the end without a cut there
};

// A public key that checks signatures.
class TUpdateKey {
public:
    // Takes the key from its base64 line; false (and no key) when it is not
    // one of 32 bytes or those bytes are no sound public key (see
    // PublicKeyWeakness). Why, when given, receives the reason.
    bool Load(std::string_view Text, std::string* Why = nullptr);
    bool Valid() const { return fKey.size() == cUpdatePublicKeySize; }
    // True when SignatureText (one line of base64) is this key's signature
    // of Digest.
    bool Verify(const TUpdateDigest& Digest, std::string_view SignatureText) const;

private:
    std::string fKey; // raw bytes
};

// Why the 32 bytes of a public key cannot serve to check signatures, or ""
// when they can: bytes that decode to no point of the curve (as Ed25519
// decodes them, a y at or past the field's prime included), or a point of
// small order (the identity among them), for which one trivial signature
// verifies for every file.
std::string PublicKeyWeakness(std::string_view PublicKey);

// The operator's side. Raw bytes in and out; the tool writes them as base64.
// A new key pair from the system's random source.
bool GenerateUpdateKey(std::string& SecretKey, std::string& PublicKey);
// The 64-byte signature of Digest. False when SecretKey is not a secret key
// whose second half is the public key of its first.
bool SignDigest(std::string_view SecretKey, const TUpdateDigest& Digest, std::string& Signature);
// The public key a secret key holds, once checked as above; empty when it is
// no valid secret key.
std::string PublicKeyOf(std::string_view SecretKey);

// What each download point calls instead of its client's Get: a transfer
// that may pass when tried again is tried again, after a wait, continuing
// from the bytes already received. Without a configured key it is otherwise
// the client's Get. With one, it first fetches the
// signature (URL followed by ".sig", without progress events), then the file
// into AData, digesting it on the way, and succeeds only when the signature
// verifies: a file that fails has been written to AData but must not be used.
// It also hands the client the extra certificate authority file, if any.
class TSignedGet {
public:
    // KeyText: the UpdateKey option (empty: no signatures). CAFile: the file
    // of certificates trusted for https:// instead of the system's store
    // (empty: the system's store).
    TSignedGet(const std::string& KeyText, std::string CAFile);
    // The key and the certificate file the engine was configured with.
    explicit TSignedGet(const TEngineContext& Context);

    // Told before each retry of a transfer (the wait follows it).
    void SetOnRetry(std::function<void(const TRetryNotice&)> Event);

    // Told when a file that failed its signature after a resume is fetched
    // whole once more.
    void SetOnRefetch(std::function<void(const std::string& URL)> Event) {
        fOnRefetch = std::move(Event);
    }

    // Name: the file as the status text names it. Resume: how many bytes of
    // the file AData already holds just before its position (kept from an
    // earlier run); the transfer continues after them.
    bool Get(TNetworkComponent& Client, const std::string& URL, TStream& AData,
             const std::string& Name, int64_t Resume = 0);

    // Why the last Get failed, when it was more than a failed transfer: a
    // missing or bad signature, an unusable UpdateKey or a refused server
    // certificate. Empty otherwise.
    const std::string& Reason() const { return fReason; }
    // Text, followed by " (" Reason ")" when there is one: the module's own
    // failure text with the cause added.
    std::string Explain(const std::string& Text) const;

private:
    bool Transfer(TNetworkComponent& Client, const std::string& URL, TStream& AData,
                  int64_t Resume = 0);

    bool fSigned = false;
    bool fResumed = false; // the last Get continued kept bytes
    std::function<void(const TRetryNotice&)> fOnRetry;
    std::function<void(const std::string&)> fOnRefetch;
    TUpdateKey fKey;
    std::string fCAFile;
    std::string fReason;
};

} // namespace vesk
