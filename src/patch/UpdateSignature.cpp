#include "patch/UpdateSignature.h"

#include "config/EmbedOptions.h"
#include "patch/EngineContext.h"
#include "patch/NetworkComponent.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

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

struct TKeyFree {
    void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
struct TMdCtxFree {
    void operator()(EVP_MD_CTX* Ctx) const { EVP_MD_CTX_free(Ctx); }
};
using TKeyPtr = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TMdCtxPtr = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;

TKeyPtr SecretKeyFromSeed(std::string_view Seed) {
    return TKeyPtr(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(Seed), Seed.size()));
}

std::string RawPublicKey(EVP_PKEY* Key) {
    std::string out(cUpdatePublicKeySize, '\0');
    size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(Key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
        len != out.size())
        return {};
    return out;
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

// Arithmetic on the curve -x^2 + y^2 = 1 + d x^2 y^2 over the field of
// p = 2^255 - 19, in affine coordinates. Speed does not matter here: a key
// is checked once, where it is read.
class TCurve {
    struct TBnFree {
        void operator()(BIGNUM* B) const { BN_free(B); }
    };
    struct TBnCtxFree {
        void operator()(BN_CTX* C) const { BN_CTX_free(C); }
    };
    using TBn = std::unique_ptr<BIGNUM, TBnFree>;

    static TBn New() { return TBn(BN_new()); }

public:
    TCurve() {
        if (!fCtx || !fP || !fD) return;
        BN_set_word(fP.get(), 19);
        TBn two = New();
        BN_set_word(two.get(), 1);
        BN_lshift(two.get(), two.get(), 255);
        BN_sub(fP.get(), two.get(), fP.get());
        // d = -121665 / 121666
        TBn num = New(), den = New();
        BN_set_word(num.get(), 121665);
        BN_sub(num.get(), fP.get(), num.get());
        BN_set_word(den.get(), 121666);
        fOk = BN_mod_inverse(den.get(), den.get(), fP.get(), fCtx.get()) &&
              BN_mod_mul(fD.get(), num.get(), den.get(), fP.get(), fCtx.get());
    }

    struct TPoint {
        TBn X, Y;
    };

    // Decodes the encoding of RFC 8032, 5.1.3. False for a y at or past p,
    // an x^2 that has no square root, and a negative zero x.
    bool Decode(std::string_view Bytes, TPoint& P) {
        if (!fOk || Bytes.size() != 32) return false;
        unsigned char raw[32];
        std::memcpy(raw, Bytes.data(), 32);
        const bool sign = (raw[31] & 0x80) != 0;
        raw[31] &= 0x7F;
        P.X = New();
        P.Y = New();
        if (!P.X || !P.Y || !BN_lebin2bn(raw, 32, P.Y.get())) return false;
        if (BN_cmp(P.Y.get(), fP.get()) >= 0) return false;
        // x^2 = (y^2 - 1) / (d y^2 + 1); d is no square, so the divisor is
        // never zero.
        TBn y2 = New(), u = New(), v = New(), x2 = New(), one = New();
        BN_one(one.get());
        if (!BN_mod_sqr(y2.get(), P.Y.get(), fP.get(), fCtx.get()) ||
            !BN_mod_sub(u.get(), y2.get(), one.get(), fP.get(), fCtx.get()) ||
            !BN_mod_mul(v.get(), fD.get(), y2.get(), fP.get(), fCtx.get()) ||
            !BN_mod_add(v.get(), v.get(), one.get(), fP.get(), fCtx.get()) ||
            !BN_mod_inverse(v.get(), v.get(), fP.get(), fCtx.get()) ||
            !BN_mod_mul(x2.get(), u.get(), v.get(), fP.get(), fCtx.get()))
            return false;
        if (BN_is_zero(x2.get())) {
            BN_zero(P.X.get());
            return !sign;
        }
        BIGNUM* root = BN_mod_sqrt(P.X.get(), x2.get(), fP.get(), fCtx.get());
        ERR_clear_error(); // a value without a root leaves an error queued
        if (!root) return false;
        // The root must really square to x^2: a non-residue is no point.
        TBn check = New();
        if (!BN_mod_sqr(check.get(), P.X.get(), fP.get(), fCtx.get()) ||
            BN_cmp(check.get(), x2.get()) != 0)
            return false;
        if (BN_is_odd(P.X.get()) != sign) BN_sub(P.X.get(), fP.get(), P.X.get());
        return true;
    }

    // P + P, with the complete addition law of the curve (a = -1):
    // x3 = 2xy / (1 + d x^2 y^2), y3 = (y^2 + x^2) / (1 - d x^2 y^2).
    bool Double(TPoint& P) {
        TBn xy = New(), t = New(), x2 = New(), y2 = New(), one = New(), a = New(), b = New();
        BN_one(one.get());
        BN_CTX* c = fCtx.get();
        BIGNUM* p = fP.get();
        if (!BN_mod_mul(xy.get(), P.X.get(), P.Y.get(), p, c) ||
            !BN_mod_sqr(t.get(), xy.get(), p, c) || !BN_mod_mul(t.get(), t.get(), fD.get(), p, c) ||
            !BN_mod_sqr(x2.get(), P.X.get(), p, c) || !BN_mod_sqr(y2.get(), P.Y.get(), p, c))
            return false;
        // a = 1 + t, b = 1 - t
        if (!BN_mod_add(a.get(), one.get(), t.get(), p, c) ||
            !BN_mod_sub(b.get(), one.get(), t.get(), p, c) ||
            !BN_mod_inverse(a.get(), a.get(), p, c) || !BN_mod_inverse(b.get(), b.get(), p, c))
            return false;
        TBn nx = New(), ny = New();
        if (!BN_mod_add(nx.get(), xy.get(), xy.get(), p, c) ||
            !BN_mod_mul(nx.get(), nx.get(), a.get(), p, c) ||
            !BN_mod_add(ny.get(), y2.get(), x2.get(), p, c) ||
            !BN_mod_mul(ny.get(), ny.get(), b.get(), p, c))
            return false;
        P.X = std::move(nx);
        P.Y = std::move(ny);
        return true;
    }

    static bool IsIdentity(const TPoint& P) {
        return BN_is_zero(P.X.get()) && BN_is_one(P.Y.get());
    }

private:
    std::unique_ptr<BN_CTX, TBnCtxFree> fCtx{BN_CTX_new()};
    TBn fP = New(), fD = New();
    bool fOk = false;
};

} // namespace

std::string PublicKeyWeakness(std::string_view PublicKey) {
    if (PublicKey.size() != cUpdatePublicKeySize) return "not 32 bytes";
    TCurve curve;
    TCurve::TPoint point;
    if (!curve.Decode(PublicKey, point)) return "not a point of the curve";
    // The group has order 8 * l with l prime: a point has small order (1, 2,
    // 4 or 8) exactly when eight times it is the identity. Such a key lets
    // the signature (R = identity, S = 0) verify for every file.
    for (int i = 0; i < 3; ++i)
        if (!curve.Double(point)) return "not a point of the curve";
    if (TCurve::IsIdentity(point)) return "a point of small order";
    return {};
}

std::string EncodeBase64(std::string_view Data) {
    std::string out(4 * ((Data.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(Data),
                                  static_cast<int>(Data.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

bool DecodeBase64Line(std::string_view Text, size_t Size, std::string& Out) {
    Out.clear();
    Text = TrimLine(Text);
    if (Size == 0 || Text.size() != 4 * ((Size + 2) / 3)) return false;
    std::string raw(Text.size() / 4 * 3, '\0');
    if (EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()), Bytes(Text),
                        static_cast<int>(Text.size())) < 0)
        return false;
    raw.resize(Size);
    // The decoder forgives stray padding and loose trailing bits: only the
    // one canonical spelling of these bytes is taken.
    if (EncodeBase64(raw) != Text) return false;
    Out = std::move(raw);
    return true;
}

struct TUpdateDigestor::TState {
    TMdCtxPtr Ctx{EVP_MD_CTX_new()};
    void Start() {
        if (!Ctx || EVP_DigestInit_ex(Ctx.get(), EVP_sha512(), nullptr) != 1)
            throw EVeskError("Cannot start a SHA-512 digest");
    }
};

TUpdateDigestor::TUpdateDigestor() : fState(std::make_unique<TState>()) {
    fState->Start();
}

TUpdateDigestor::~TUpdateDigestor() = default;

void TUpdateDigestor::Update(const void* Data, size_t Count) {
    if (Count > 0) EVP_DigestUpdate(fState->Ctx.get(), Data, Count);
}

TUpdateDigest TUpdateDigestor::Final() {
    TUpdateDigest out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(fState->Ctx.get(), out.data(), &len);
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
    // The library takes any 32 bytes as a key: a point off the curve or of
    // small order is refused here, before it can check anything.
    if (std::string weak = PublicKeyWeakness(fKey); !weak.empty()) return refuse(std::move(weak));
    if (!TKeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(fKey), fKey.size())))
        return refuse("not a key the library takes");
    if (Why) Why->clear();
    return true;
}

bool TUpdateKey::Verify(const TUpdateDigest& Digest, std::string_view SignatureText) const {
    std::string signature;
    if (!Valid() || !DecodeBase64Line(SignatureText, cUpdateSignatureSize, signature)) return false;
    TKeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(fKey), fKey.size()));
    TMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Digest.data(),
                            Digest.size()) == 1;
}

bool GenerateUpdateKey(std::string& SecretKey, std::string& PublicKey) {
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool made = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1;
    EVP_PKEY_CTX_free(ctx);
    TKeyPtr key(raw);
    if (!made || !key) return false;
    std::string seed(32, '\0');
    size_t len = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                     &len) != 1 ||
        len != seed.size())
        return false;
    PublicKey = RawPublicKey(key.get());
    if (PublicKey.empty()) return false;
    SecretKey = seed + PublicKey;
    return true;
}

std::string PublicKeyOf(std::string_view SecretKey) {
    if (SecretKey.size() != cUpdateSecretKeySize) return {};
    TKeyPtr key = SecretKeyFromSeed(SecretKey.substr(0, 32));
    if (!key) return {};
    std::string pub = RawPublicKey(key.get());
    // The stored half must agree: a damaged or mixed-up key file signs
    // nothing.
    return pub == SecretKey.substr(32) ? pub : std::string();
}

bool SignDigest(std::string_view SecretKey, const TUpdateDigest& Digest, std::string& Signature) {
    Signature.clear();
    if (PublicKeyOf(SecretKey).empty()) return false;
    TKeyPtr key = SecretKeyFromSeed(SecretKey.substr(0, 32));
    TMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    std::string out(cUpdateSignatureSize, '\0');
    size_t len = out.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, Digest.data(),
                       Digest.size()) != 1 ||
        len != out.size())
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
