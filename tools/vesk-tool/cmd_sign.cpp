// vesk-tool keygen, sign, verify: the operator's side of signed downloads.
#include "Command.h"

#include "patch/UpdateSignature.h"
#include "platform/Paths.h"
#include "platform/RawIO.h"
#include "platform/Streams.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/stat.h>

using vesktool::Args;

namespace {

// Writes Text into a new file of the given mode; never replaces a file, so
// a key made earlier is never lost.
bool WriteNewFile(const std::string& Path, const std::string& Text, unsigned Mode,
                  std::string& Error) {
    // CreateNewFile gives a negative descriptor when the file already exists or cannot be made,
    // and errno says why.
    const int fd = vesk::CreateNewFile(Path, Mode);
    if (fd < 0) {
        Error = "cannot create '" + Path + "': " + std::strerror(errno);
        return false;
    }
    int err = 0;
    size_t done = 0;
    while (err == 0 && done < Text.size()) {
        const int64_t n = vesk::WriteToFd(fd, Text.data() + done, Text.size() - done);
        // A write interrupted by a signal is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 becomes EIO; without this the loop would repeat forever without
        // progress.
        if (n <= 0) err = n < 0 ? errno : EIO;
        // A short write advances done, so the next pass writes only the remaining bytes.
        if (n > 0) done += size_t(n);
    }
    // Syncs before closing, so the file is complete on disk once true is returned.
    if (err == 0) err = vesk::SyncFd(fd);
    // The close is always done, but its error counts only when no earlier error was recorded; the
    // first failure is the one reported.
    if (const int closed = vesk::CloseFd(fd); err == 0) err = closed;
    if (err != 0) {
        Error = "cannot write '" + Path + "': " + std::strerror(err);
        // Deletes the partial file, because CreateNewFile would refuse to create it on the next
        // attempt.
        vesk::DeleteFile(Path);
    }
    return err == 0;
}

// Gives false when the file cannot be opened or read, or when it is longer than 4096 bytes. A file
// of exactly 4096 bytes is still read.
bool ReadSmallFile(const std::string& Path, std::string& Text) {
    try {
        vesk::TFileStream f(Path, vesk::fmOpenRead);
        if (f.Size() > 4096) return false; // no key or signature is that long
        Text = f.ReadString(size_t(f.Size()));
        return true;
    } catch (const vesk::EStreamError&) {
        return false;
    }
}

const char* kKeygenUsage =
    "usage: vesk-tool keygen -o NAME\n"
    "\n"
    "Makes a new Ed25519 key pair for signed downloads: NAME.key, the secret\n"
    "key, readable by its owner only (mode 0600), and NAME.pub, the public\n"
    "key. Existing files are never replaced. Prints the line to put into\n"
    "[Config:Main] of \"config.ini\": UpdateKey='...' (the text of NAME.pub).\n"
    "Keep NAME.key off the patch server.";

// Refuses to run when NAME.key or NAME.pub already exists. It then writes the secret key (mode
// 0600) before the public key (mode 0644), and prints the UpdateKey line only after both files are
// written.
int RunKeygen(const Args& args) {
    static const vesktool::Command self{"keygen", "", kKeygenUsage, nullptr};
    std::string name;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return vesktool::UsageError(self, "-o needs a name");
            name = args[++i];
        } else {
            return vesktool::UsageError(self, "unexpected argument '" + args[i] + "'");
        }
    }
    if (name.empty()) return vesktool::UsageError(self, "missing -o NAME");
    const std::string keyFile = name + ".key", pubFile = name + ".pub";
    // Both names are checked before a key is generated, so an existing NAME.pub stops the run
    // before any file is written.
    for (const auto& f : {keyFile, pubFile})
        if (vesk::PathExists(f))
            return vesktool::Fail("'" + f + "' exists already; remove it or choose another name");

    std::string secret, pub;
    if (!vesk::GenerateUpdateKey(secret, pub)) return vesktool::Fail("cannot make a key pair");
    // A key made from a sound random scalar is never weak; one that is
    // would check nothing, so it is never written.
    if (const std::string weak = vesk::PublicKeyWeakness(pub); !weak.empty())
        return vesktool::Fail("the new public key is " + weak + "; no key written");
    const std::string pubText = vesk::EncodeBase64(pub);
    std::string error;
    if (!WriteNewFile(keyFile, vesk::EncodeBase64(secret) + "\n", 0600, error))
        return vesktool::Fail(error);
    if (!WriteNewFile(pubFile, pubText + "\n", 0644, error)) {
        // Removes the key just written, so a rerun with the same NAME does not stop at "exists
        // already".
        vesk::DeleteFile(keyFile);
        return vesktool::Fail(error);
    }
    // The printed value is the same base64 text that was written to NAME.pub, without its newline.
    std::cout << "UpdateKey='" << pubText << "'\n";
    return 0;
}

const char* kSignUsage =
    "usage: vesk-tool sign --key NAME.key FILE...\n"
    "\n"
    "Writes FILE.sig beside each FILE: one line of base64 holding the Ed25519\n"
    "signature of the SHA-512 digest of the file, what the patcher checks\n"
    "when UpdateKey is set. Sign every file the patcher downloads: the remote\n"
    "configuration, the patch list, each patch, the patcher and client\n"
    "archives. An existing FILE.sig is replaced. Exit code 1 when a file could\n"
    "not be signed (the others are still signed).";

// Decodes the secret key once, then signs each FILE in turn. A failure with one file records the
// exit code and moves on to the next.
int RunSign(const Args& args) {
    static const vesktool::Command self{"sign", "", kSignUsage, nullptr};
    std::string keyFile;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--key") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return vesktool::UsageError(self, "--key needs a file");
            keyFile = args[++i];
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return vesktool::UsageError(self, "unknown option " + args[i]);
        } else {
            files.push_back(args[i]);
        }
    }
    if (keyFile.empty()) return vesktool::UsageError(self, "missing --key NAME.key");
    if (files.empty()) return vesktool::UsageError(self, "no file to sign");

    std::string text, secret;
    if (!ReadSmallFile(keyFile, text)) return vesktool::Fail("cannot read '" + keyFile + "'");
    // The text must decode to exactly cUpdateSecretKeySize bytes, and a public key must be
    // derivable from it; anything else is refused.
    if (!vesk::DecodeBase64Line(text, vesk::cUpdateSecretKeySize, secret) ||
        vesk::PublicKeyOf(secret).empty())
        return vesktool::Fail("'" + keyFile + "' holds no secret key (made by vesk-tool keygen)");
#ifndef _WIN32
    // Windows keeps who may read a file in its access list, not in modes.
    struct stat st {};
    // The mask 077 selects the group and other permission bits, so mode 0640 warns and 0600 does
    // not. If stat fails, no warning is printed.
    if (::stat(keyFile.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        std::cerr << "vesk-tool sign: warning: '" << keyFile
                  << "' can be read by other users; chmod 600 it\n";
#endif

    // Holds the exit code of the last failure, or 0 when every file was signed.
    int rc = 0;
    for (const std::string& file : files) {
        vesk::TUpdateDigest digest;
        std::string signature;
        if (!vesk::FileExists(file) || !vesk::DigestFile(file, digest)) {
            rc = vesktool::Fail("cannot read '" + file + "'");
            continue;
        }
        if (!vesk::SignDigest(secret, digest, signature)) {
            rc = vesktool::Fail("cannot sign '" + file + "'");
            continue;
        }
        // Written beside and renamed over, so a server never hands out half
        // a signature.
        const std::string sigFile = file + vesk::cSignatureSuffix;
        const std::string part = sigFile + ".part";
        // Removes a ".part" file left by an earlier run, because WriteNewFile never writes over an
        // existing file.
        vesk::DeleteFile(part);
        std::string error;
        if (!WriteNewFile(part, vesk::EncodeBase64(signature) + "\n", 0644, error)) {
            rc = vesktool::Fail(error);
            continue;
        }
        // The rename puts the complete signature over any existing FILE.sig; a failed rename
        // removes the ".part" file.
        if (!vesk::RenameFile(part, sigFile)) {
            vesk::DeleteFile(part);
            rc = vesktool::Fail("cannot write '" + sigFile + "'");
        }
    }
    return rc;
}

const char* kVerifyUsage =
    "usage: vesk-tool verify --pub NAME.pub FILE [--sig SIGFILE]\n"
    "\n"
    "Checks FILE against its signature FILE.sig (or SIGFILE) with the public\n"
    "key NAME.pub, as the patcher does. Exit code 0 when the signature\n"
    "verifies, 1 when it does not (or a file cannot be read), 2 on usage\n"
    "errors. A key that is no point of the curve, or a point of small order\n"
    "(with which one trivial signature verifies for every file), is refused\n"
    "with exit code 1, as the patcher refuses it as UpdateKey.";

// Takes one FILE, --pub and an optional --sig. It loads the key first, then the signature, then
// hashes FILE, and checks the signature against that digest.
int RunVerify(const Args& args) {
    static const vesktool::Command self{"verify", "", kVerifyUsage, nullptr};
    std::string pubFile, sigFile, file;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--pub" || args[i] == "--sig") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return vesktool::UsageError(self, args[i] + " needs a file");
            // Points target at the string to fill; a repeated --pub or --sig replaces the earlier
            // value.
            std::string& target = args[i] == "--pub" ? pubFile : sigFile;
            target = args[++i];
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return vesktool::UsageError(self, "unknown option " + args[i]);
        } else if (file.empty()) {
            file = args[i];
        } else {
            return vesktool::UsageError(self, "give one FILE");
        }
    }
    if (pubFile.empty()) return vesktool::UsageError(self, "missing --pub NAME.pub");
    if (file.empty()) return vesktool::UsageError(self, "no file to verify");
    // Without --sig the signature is looked up at FILE plus cSignatureSuffix.
    if (sigFile.empty()) sigFile = file + vesk::cSignatureSuffix;

    std::string text;
    vesk::TUpdateKey key;
    if (!ReadSmallFile(pubFile, text)) return vesktool::Fail("cannot read '" + pubFile + "'");
    std::string why;
    // Load rejects the key and fills why with the reason.
    if (!key.Load(text, &why)) {
        // Bytes of the right length that no signature should be checked with.
        std::string raw;
        // Text that decodes to the public key length is a real key that Load rejected, so the
        // reason is shown. Any other text is reported as holding no key at all.
        if (vesk::DecodeBase64Line(text, vesk::cUpdatePublicKeySize, raw))
            return vesktool::Fail("'" + pubFile + "': UpdateKey is not a valid public key (" + why +
                                  ")");
        return vesktool::Fail("'" + pubFile + "' holds no public key");
    }
    std::string signature;
    // The signature file goes through the same 4096-byte limit as the key file.
    if (!ReadSmallFile(sigFile, signature))
        return vesktool::Fail("cannot read the signature '" + sigFile + "'");
    vesk::TUpdateDigest digest;
    if (!vesk::FileExists(file) || !vesk::DigestFile(file, digest))
        return vesktool::Fail("cannot read '" + file + "'");
    if (!key.Verify(digest, signature))
        return vesktool::Fail(file + ": BAD signature (" + sigFile + ")");
    std::cout << file << ": signature OK\n";
    return 0;
}

} // namespace

VESK_COMMAND("keygen", "make a key pair for signed downloads (NAME.key, NAME.pub)", kKeygenUsage,
             RunKeygen);
VESK_COMMAND("sign", "write FILE.sig beside each file with a secret key", kSignUsage, RunSign);
VESK_COMMAND("verify", "check a file against its FILE.sig with a public key", kVerifyUsage,
             RunVerify);
