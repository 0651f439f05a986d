#include "patch/UpdateSignature.h"

#include "config/EmbedOptions.h"
#include "patch/EngineContext.h"
#include "patch/NetworkComponent.h"

#include <openssl/evp.h>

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
        : fClient(Client), fBegin(Client.OnWorkBegin()), fWork(Client.OnWork()) {
        fClient.SetOnWorkBegin({});
        fClient.SetOnWork({});
    }
    ~TQuietEvents() {
        fClient.SetOnWorkBegin(std::move(fBegin));
        fClient.SetOnWork(std::move(fWork));
    }
    TQuietEvents(const TQuietEvents&) = delete;
    TQuietEvents& operator=(const TQuietEvents&) = delete;

private:
    TNetworkComponent& fClient;
    TEventWorkBegin fBegin;
    TEventWork fWork;
};

} // namespace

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
    return n;
}

int64_t TDigestingStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    // Asking where the stream is moves nothing; any real move does.
    if (!(Offset == 0 && Origin == soCurrent)) fTainted = true;
    return fTarget.Seek(Offset, Origin);
}

void TDigestingStream::SetSize(int64_t NewSize) {
    fTainted = true;
    fTarget.SetSize(NewSize);
}

bool TUpdateKey::Load(std::string_view Text) {
    if (!DecodeBase64Line(Text, cUpdatePublicKeySize, fKey)) return false;
    // Bytes that are no point of the curve make no key.
    if (!TKeyPtr(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(fKey), fKey.size()))) {
        fKey.clear();
        return false;
    }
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
                 Context.CAFile) {}

std::string TSignedGet::Explain(const std::string& Text) const {
    return fReason.empty() ? Text : Text + " (" + fReason + ")";
}

bool TSignedGet::Transfer(TNetworkComponent& Client, const std::string& URL, TStream& AData) {
    if (Client.Get(URL, AData)) return true;
    if (Client.CertificateRefused()) fReason = Client.LastErrorText();
    return false;
}

bool TSignedGet::Get(TNetworkComponent& Client, const std::string& URL, TStream& AData,
                     const std::string& Name) {
    fReason.clear();
    Client.SetCAFile(fCAFile);
    if (!fSigned) return Transfer(Client, URL, AData);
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

    TDigestingStream digested(AData);
    if (!Transfer(Client, URL, digested)) return false;
    if (digested.Tainted() || !fKey.Verify(digested.Final(), signature.View())) {
        fReason = "bad signature for " + Name;
        return false;
    }
    return true;
}

} // namespace vesk
