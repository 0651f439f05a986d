// Feeds arbitrary bytes as a signature file (what a server hands out beside
// a download) and as an UpdateKey text: parsing and verifying must never
// crash, and a line is taken only in the one canonical spelling of its bytes.
#include "patch/UpdateSignature.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// The key and the signature of the file "abc" from RFC 8032 ("TEST SHA(abc)").
const char* const kKey = "7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r8=";
const char* const kSignature =
    "3CpEWec2ljOlKxvyd4OaACAQCaPvvz7Lab6iGGwmtYkJNR/JrJCz7P37x8ZkMeAwPcoXnBOKwXrZvvEXczGnBA==";

std::string_view Trim(std::string_view T) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!T.empty() && blank(T.front()))
        T.remove_prefix(1);
    while (!T.empty() && blank(T.back()))
        T.remove_suffix(1);
    return T;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static const vesk::TUpdateDigest digest = [] {
        vesk::TUpdateDigestor d;
        d.Update("abc", 3);
        return d.Final();
    }();
    static const vesk::TUpdateKey key = [] {
        vesk::TUpdateKey k;
        if (!k.Load(kKey) || !k.Verify(digest, kSignature)) __builtin_trap();
        return k;
    }();
    const std::string_view text(reinterpret_cast<const char*>(Data), Size);

    // Ed25519 signatures are not malleable here: only the one known
    // signature line verifies.
    if (key.Verify(digest, text) && Trim(text) != kSignature) __builtin_trap();
    vesk::TUpdateKey other;
    if (other.Load(text)) other.Verify(digest, kSignature);

    for (const size_t n : {vesk::cUpdatePublicKeySize, vesk::cUpdateSignatureSize}) {
        std::string raw;
        if (vesk::DecodeBase64Line(text, n, raw) &&
            (raw.size() != n || vesk::EncodeBase64(raw) != Trim(text)))
            __builtin_trap();
    }
    return 0;
}
