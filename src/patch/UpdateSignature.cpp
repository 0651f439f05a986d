#include "patch/UpdateSignature.h"

#include "config/EmbedOptions.h"
#include "patch/EngineContext.h"
#include "patch/NetworkComponent.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace vesk {

namespace {

// The longest signature file taken: one line of 88 characters and a line
// end, with room for blanks. Anything longer is no signature file.
constexpr int64_t kMaxSignatureFile = 4096;

std::string_view TrimLine(std::string_view Text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!Text.empty() && blank(Text.front()))
        Text.remove_prefix(1);
    while (!Text.empty() && blank(Text.back()))
        Text.remove_suffix(1);
    return Text;
}

const unsigned char* Bytes(std::string_view Text) {
    return reinterpret_cast<const unsigned char*>(Text.data());
}

// The library sets itself up once per process; every call below needs it.
bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// A counter of writes that refuses more than a signature file can hold, so
// a hostile server cannot fill the memory through it.
class TSignatureStream : public TMemoryStream {
public:
    size_t Write(const void* Buffer, size_t Count) override {
        if (Size() + static_cast<int64_t>(Count) > kMaxSignatureFile) {
            fOverflow = true;
            return 0;
        }
        return TMemoryStream::Write(Buffer, Count);
    }
    bool Overflow() const { return fOverflow; }

private:
    bool fOverflow = false;
};

// Clears a client's progress events for a while and gives them back, also
// when the transfer raises.
class TQuietEvents {
public:
    explicit TQuietEvents(TNetworkComponent& Client)
        : fClient(Client), fBegin(Client.OnWorkBegin()), fWork(Client.OnWork()),
          fIdentity(Client.OnIdentity()) {
        fClient.SetOnWorkBegin({});
        fClient.SetOnWork({});
        fClient.SetOnIdentity({});
    }
    ~TQuietEvents() {
        fClient.SetOnWorkBegin(std::move(fBegin));
        fClient.SetOnWork(std::move(fWork));
        fClient.SetOnIdentity(std::move(fIdentity));
    }
    TQuietEvents(const TQuietEvents&) = delete;
    TQuietEvents& operator=(const TQuietEvents&) = delete;

private:
    TNetworkComponent& fClient;
    TEventWorkBegin fBegin;
    TEventWork fWork;
    TEventIdentity fIdentity;
};

// The encoding of a point (RFC 8032, 5.1.2): y little-endian in 255 bits,
// the sign of x in the top bit. The library decodes y modulo p and takes
// x = 0 with either sign, so both other spellings are refused here first.
bool CanonicalEncoding(std::string_view Key) {
    unsigned char y[32];
    std::memcpy(y, Key.data(), 32);
    const bool sign = (y[31] & 0x80) != 0;
    y[31] &= 0x7F;
    // p = 2^255 - 19: y is at or past it when its bytes from the top are
    // 7f ff .. ff and its lowest byte at least ed.
    bool pastPrime = y[0] >= 0xED && y[31] == 0x7F;
    for (int i = 1; i < 31 && pastPrime; ++i)
        pastPrime = y[i] == 0xFF;
    if (pastPrime) return false;
    // x is zero exactly where y is 1 or p - 1; zero has no negative.
    static const unsigned char kOne[32] = {1};
    static const unsigned char kPMinusOne[32] = {0xEC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    return !(sign && (std::memcmp(y, kOne, 32) == 0 || std::memcmp(y, kPMinusOne, 32) == 0));
}

} // namespace

std::string PublicKeyWeakness(std::string_view PublicKey) {
    if (PublicKey.size() != cUpdatePublicKeySize) return "not 32 bytes";
    if (!SodiumReady()) return "not a key the library takes";
    const auto* key = Bytes(PublicKey);
    // The sum of a point with itself is refused for anything that does not
    // decode to a point of the curve.
    unsigned char p[32];
    if (!CanonicalEncoding(PublicKey) || crypto_core_ed25519_add(p, key, key) != 0)
        return "not a point of the curve";
    // The group has order 8 * l with l prime: a point has small order (1, 2,
    // 4 or 8) exactly when eight times it is the identity. Such a key lets
    // the signature (R = identity, S = 0) verify for every file.
    for (int i = 0; i < 2; ++i)
        if (crypto_core_ed25519_add(p, p, p) != 0) return "not a point of the curve";
    static const unsigned char kIdentity[32] = {1};
    if (std::memcmp(p, kIdentity, 32) == 0) return "a point of small order";
    return {};
}

std::string EncodeBase64(std::string_view Data) {
    if (!SodiumReady()) return {};
    std::string out(sodium_base64_ENCODED_LEN(Data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), Bytes(Data), Data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool DecodeBase64Line(std::string_view Text, size_t Size, std::string& Out) {
    Out.clear();
    Text = TrimLine(Text);
    if (Size == 0 || Text.size() != 4 * ((Size + 2) / 3)) return false;
    if (!SodiumReady()) return false;
    std::string raw(Text.size() / 4 * 3, '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), Text.data(),
                          Text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len != Size)
        return false;
    raw.resize(Size);
    // The decoder forgives stray padding and loose trailing bits: only the
    // one canonical spelling of these bytes is taken.
    if (EncodeBase64(raw) != Text) return false;
    Out = std::move(raw);
    return true;
}

struct TUpdateDigestor::TState {
    crypto_hash_sha512_state Hash;
    void Start() {
        if (!SodiumReady() || crypto_hash_sha512_init(&Hash) != 0)
            throw EVeskError("Cannot start a SHA-512 digest");
    }
};

TUpdateDigestor::TUpdateDigestor() : fState(std::make_unique<TState>()) {
    fState->Start();
}

TUpdateDigestor::~TUpdateDigestor() = default;

void TUpdateDigestor::Update(const void* Data, size_t Count) {
    if (Count > 0)
        crypto_hash_sha512_update(&fState->Hash, static_cast<const unsigned char*>(Data), Count);
}

TUpdateDigest TUpdateDigestor::Final() {
    TUpdateDigest out{};
    crypto_hash_sha512_final(&fState->Hash, out.data());
    fState->Start();
    return out;
}

bool DigestFile(const std::string& Path, TUpdateDigest& Digest) {
    try {
        TFileStream file(Path, fmOpenRead);
        TUpdateDigestor digestor;
        std::vector<char> block(1 << 20);
        while (const size_t n = file.Read(block.data(), block.size()))
            digestor.Update(block.data(), n);
        Digest = digestor.Final();
        return true;
    } catch (const EStreamError&) {
        return false;
    }
}

size_t TDigestingStream::Write(const void* Buffer, size_t Count) {
    const size_t n = fTarget.Write(Buffer, Count);
    fDigestor.Update(Buffer, n);
    fDigested += static_cast<int64_t>(n);
    return n;
}

int64_t TDigestingStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    // Asking where the stream is moves nothing; a move that is followed by a
    // cut there (a transfer that starts over or drops an error page) is
    // made good by SetSize; any other move taints the digest.
    const int64_t pos = fTarget.Seek(Offset, Origin);
    if (pos != fDigested) fMoved = true;
    return pos;
}

void TDigestingStream::AdoptKept() {
    const int64_t kept = fTarget.Position();
    if (kept == 0 || fDigested != 0 || fTainted) return;
    // As if more had been written and cut back to the kept bytes: SetSize
    // reads them back into a fresh digest.
    fDigested = kept + 1;
    SetSize(kept);
}

void TDigestingStream::SetSize(int64_t NewSize) {
    fTarget.SetSize(NewSize);
    if (fTainted) return;
    if (NewSize > fDigested || fTarget.Position() != NewSize) {
        fTainted = true;
        return;
    }
    if (NewSize == fDigested) {
        fMoved = false;
        return;
    }
    // The kept bytes are read back into a fresh digest: a resumed file is
    // digested whole, exactly as one fetched at once.
    fDigestor.Final();
    fDigested = 0;
    fTarget.Seek(0, soBeginning);
    std::vector<char> block(256u << 10);
    while (fDigested < NewSize) {
        const size_t want = size_t(std::min<int64_t>(NewSize - fDigested, int64_t(block.size())));
        const size_t got = fTarget.Read(block.data(), want);
        if (got == 0) {
            fTainted = true;
            break;
        }
        fDigestor.Update(block.data(), got);
        fDigested += static_cast<int64_t>(got);
    }
    fTarget.Seek(NewSize, soBeginning);
    fMoved = false;
}

bool TUpdateKey::Load(std::string_view Text, std::string* Why) {
    auto refuse = [&](std::string Reason) {
        fKey.clear();
        if (Why) *Why = std::move(Reason);
        return false;
    };
    if (!DecodeBase64Line(Text, cUpdatePublicKeySize, fKey))
        return refuse("not one line of base64 holding 32 bytes");
    // A point off the curve or of small order is refused here, with the
    // reason, rather than by every check made with it later.
    if (std::string weak = PublicKeyWeakness(fKey); !weak.empty()) return refuse(std::move(weak));
    if (Why) Why->clear();
    return true;
}

bool TUpdateKey::Verify(const TUpdateDigest& Digest, std::string_view SignatureText) const {
    std::string signature;
    if (!Valid() || !DecodeBase64Line(SignatureText, cUpdateSignatureSize, signature)) return false;
    return crypto_sign_verify_detached(Bytes(signature), Digest.data(), Digest.size(),
                                       Bytes(fKey)) == 0;
}

bool GenerateUpdateKey(std::string& SecretKey, std::string& PublicKey) {
    if (!SodiumReady()) return false;
    std::string pub(cUpdatePublicKeySize, '\0'), secret(cUpdateSecretKeySize, '\0');
    if (crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                            reinterpret_cast<unsigned char*>(secret.data())) != 0)
        return false;
    // The secret key is the seed followed by the public key.
    PublicKey = std::move(pub);
    SecretKey = std::move(secret);
    return true;
}

std::string PublicKeyOf(std::string_view SecretKey) {
    if (SecretKey.size() != cUpdateSecretKeySize || !SodiumReady()) return {};
    std::string pub(cUpdatePublicKeySize, '\0');
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    const bool made = crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(pub.data()), secret,
                                               Bytes(SecretKey)) == 0;
    sodium_memzero(secret, sizeof secret);
    // The stored half must agree: a damaged or mixed-up key file signs
    // nothing.
    return made && pub == SecretKey.substr(32) ? pub : std::string();
}

bool SignDigest(std::string_view SecretKey, const TUpdateDigest& Digest, std::string& Signature) {
    Signature.clear();
    if (PublicKeyOf(SecretKey).empty()) return false;
    std::string out(cUpdateSignatureSize, '\0');
    if (crypto_sign_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr, Digest.data(),
                             Digest.size(), Bytes(SecretKey)) != 0)
        return false;
    Signature = std::move(out);
    return true;
}

TSignedGet::TSignedGet(const std::string& KeyText, std::string CAFile)
    : fSigned(!TrimLine(KeyText).empty()), fCAFile(std::move(CAFile)) {
    if (fSigned) fKey.Load(KeyText);
}

TSignedGet::TSignedGet(const TEngineContext& Context)
    : TSignedGet(Context.LocalOptions ? Context.LocalOptions->Main->UpdateKey() : std::string(),
                 Context.CAFile) {
    fOnRetry = Context.Hooks().OnRetry;
}

void TSignedGet::SetOnRetry(std::function<void(const TRetryNotice&)> Event) {
    // The engine's own listener (the verbose run) keeps hearing too.
    if (fOnRetry && Event)
        fOnRetry = [a = std::move(fOnRetry), b = std::move(Event)](const TRetryNotice& N) {
            a(N);
            b(N);
        };
    else if (Event)
        fOnRetry = std::move(Event);
}

std::string TSignedGet::Explain(const std::string& Text) const {
    return fReason.empty() ? Text : Text + " (" + fReason + ")";
}

bool TSignedGet::Transfer(TNetworkComponent& Client, const std::string& URL, TStream& AData,
                          int64_t Resume) {
    const int64_t start = AData.Position() - Resume;
    Client.SetResumeFrom(Resume);
    if (Resume > 0) fResumed = true;
    const TTransferLimits& limits = Client.Limits();
    int64_t wait = limits.RetryDelayMs;
    for (int attempt = 0;; ++attempt) {
        if (Client.Get(URL, AData)) return true;
        if (Client.CertificateRefused()) fReason = Client.LastErrorText();
        if (!Client.Retryable() || attempt >= limits.Retries || Client.AbortRequested())
            return false;
        // Only the file's own bytes are kept: an error page goes.
        const int64_t kept = std::max<int64_t>(0, Client.KeptBytes());
        if (AData.Position() != start + kept || AData.Size() != start + kept) {
            AData.Seek(start + kept, soBeginning);
            AData.SetSize(start + kept);
        }
        TRetryNotice notice;
        notice.URL = URL;
        notice.Attempt = attempt + 1;
        notice.Of = limits.Retries;
        notice.ResumeFrom = kept;
        notice.WaitMs = Client.RetryAfterMs() >= 0
                            ? std::min(Client.RetryAfterMs(), limits.RetryMaxDelayMs)
                            : wait;
        notice.Why = Client.LastErrorText().empty()
                         ? "server reply " + std::to_string(Client.LastErrorCode())
                         : Client.LastErrorText();
        if (fOnRetry) fOnRetry(notice);
        // The wait ends at once on a stop request.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(notice.WaitMs);
        while (std::chrono::steady_clock::now() < until) {
            if (Client.AbortRequested()) return false;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
        }
        if (Client.AbortRequested()) return false;
        wait *= 2;
        Client.SetResumeFrom(kept);
        if (kept > 0) fResumed = true;
    }
}

bool TSignedGet::Get(TNetworkComponent& Client, const std::string& URL, TStream& AData,
                     const std::string& Name, int64_t Resume) {
    fReason.clear();
    fResumed = false;
    Client.SetCAFile(fCAFile);
    if (!fSigned) return Transfer(Client, URL, AData, Resume);
    // A key that cannot check anything lets nothing through.
    if (!fKey.Valid()) {
        fReason = "UpdateKey is not a valid public key";
        return false;
    }

    // The signature first: without it the file is not worth fetching.
    TSignatureStream signature;
    bool gotSignature;
    {
        TQuietEvents quiet(Client);
        gotSignature = Transfer(Client, URL + cSignatureSuffix, signature);
        fResumed = false;
    }
    if (!gotSignature) {
        // A connection that broke off is an ordinary failed transfer; a
        // server that answered without the signature is not.
        if (signature.Overflow())
            fReason = "bad signature for " + Name;
        else if (fReason.empty() && Client.LastErrorText().empty())
            fReason = "no signature for " + Name;
        return false;
    }

    const int64_t start = AData.Position() - Resume;
    {
        TDigestingStream digested(AData);
        digested.AdoptKept();
        if (!Transfer(Client, URL, digested, Resume)) return false;
        if (!digested.Tainted() && fKey.Verify(digested.Final(), signature.View())) return true;
    }
    // Kept bytes may have been damaged where they waited, or a server may
    // have continued another file than the one they came from: a file that
    // fails after a resume is fetched whole once more before it counts as bad.
    if (fResumed) {
        if (fOnRefetch) fOnRefetch(URL);
        AData.Seek(start, soBeginning);
        AData.SetSize(start);
        TDigestingStream digested(AData);
        if (!Transfer(Client, URL, digested, 0)) return false;
        if (!digested.Tainted() && fKey.Verify(digested.Final(), signature.View())) return true;
    }
    fReason = "bad signature for " + Name;
    return false;
}

} // namespace vesk
