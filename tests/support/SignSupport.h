#pragma once
// Keys and signatures for tests of signed downloads, made in process with
// the patcher's own signing functions (the tool's subcommands have tests of
// their own).
#include "TestSupport.h"

#include "patch/UpdateSignature.h"

#include <stdexcept>
#include <string>

namespace vesktest {

struct TestKey {
    std::string Secret, Public; // raw bytes

    TestKey() {
        if (!vesk::GenerateUpdateKey(Secret, Public)) throw std::runtime_error("no key pair");
    }
    // The UpdateKey text.
    std::string Text() const { return vesk::EncodeBase64(Public); }
    // The content of Path's signature file.
    std::string SignatureOf(const std::string& Path) const {
        vesk::TUpdateDigest digest;
        std::string signature;
        if (!vesk::DigestFile(Path, digest) || !vesk::SignDigest(Secret, digest, signature))
            throw std::runtime_error("cannot sign " + Path);
        return vesk::EncodeBase64(signature) + "\n";
    }
    // Writes Path.sig.
    void Sign(const std::string& Path) const { WriteFile(Path + ".sig", SignatureOf(Path)); }
};

} // namespace vesktest
