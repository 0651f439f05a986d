// The operator's release: "publish" signs, checks and orders a server folder
// for upload. It leans on the other commands (sign, verify, remote check,
// patchlist check) through the registry, so a release is checked exactly as
// those commands check.
#include "Command.h"
#include "Inspect.h"
#include "ServerChecks.h"

#include "config/RemoteOptions.h"
#include "patch/PatchList.h"
#include "patch/UpdateSignature.h"
#include "platform/CodePage.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <sys/stat.h>

using vesktool::Args;
using vesktool::BadName;
using vesktool::ReadAll;

namespace {

// ------------------------------------------------------------ publish

const char* kPublishUsage =
    "usage: vesk-tool publish SITE_DIR --key NAME.key [--remote NAME] [--files DIR]\n"
    "\n"
    "Makes a server folder ready for upload and says in which order to upload.\n"
    "SITE_DIR is the folder RootURL points at: it holds the remote\n"
    "configuration NAME (\"remote.ini\" when --remote is not given; what\n"
    "RemoteConfigFile names) and the patch list its [Patch] PatchList names.\n"
    "The patches of the list and the archives of ClientPath, PatcherPath and\n"
    "[Stars] are looked for in the folder file_url points at: DIR, or SITE_DIR\n"
    "when --files is not given.\n"
    "\n"
    "1. Signs with NAME.key every file whose FILE.sig is missing or does not\n"
    "   verify with it (the file changed, or another key signed it).\n"
    "2. Checks the remote configuration as \"remote check --strict\" does, and\n"
    "   the patch list and every file it and the remote configuration name as\n"
    "   \"patchlist check --strict --url\" does, reading them from the folders\n"
    "   through the patcher's own file client, with the key's public half.\n"
    "3. Verifies every file against its signature, as \"verify\" does.\n"
    "4. When all is well, prints the order of upload: the patches and program\n"
    "   archives, each followed by its signature, then the patch list and its\n"
    "   signature, and the remote configuration and its signature last, so no\n"
    "   player is sent to a file that is not there yet.\n"
    "\n"
    "Exit code 0 when the folder is ready, 1 on any problem (a missing file, a\n"
    "name that leaves the folder, a warning of the checks, a file that could\n"
    "not be signed or does not verify), 2 on usage errors.";

// Parses the arguments and loads the secret key. It then gathers the files to upload and runs
// "sign", "remote check", "patchlist check" and "verify" through RunCommand, counting every
// problem instead of stopping at the first. The upload order is printed only when the count stays
// zero, so one run lists everything that is wrong.
int RunPublish(const Args& args) {
    const vesktool::Command& self = vesktool::Registered("publish");
    std::string site, keyFile, remoteName = "remote.ini", filesDir;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--key" || a == "--remote" || a == "--files") {
            // The value must be present and non-empty, so "--key" followed by "" is refused like a
            // missing value. The nested conditional picks which string receives it, and ++i steps
            // over the value.
            if (i + 1 >= args.size() || args[i + 1].empty())
                return vesktool::UsageError(self, a + " needs a value");
            (a == "--key" ? keyFile : a == "--remote" ? remoteName : filesDir) = args[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            // The size test lets a lone "-" through, so it is taken as SITE_DIR like any other
            // plain argument.
            return vesktool::UsageError(self, "unknown option " + a);
        } else if (site.empty()) {
            // The first plain argument becomes SITE_DIR, and any second one is refused below.
            site = a;
        } else {
            return vesktool::UsageError(self, "unexpected argument \"" + a + "\"");
        }
    }
    if (site.empty()) return vesktool::UsageError(self, "SITE_DIR expected");
    if (keyFile.empty()) return vesktool::UsageError(self, "missing --key NAME.key");
    // Without --files, the patches and archives are looked for in SITE_DIR itself.
    if (filesDir.empty()) filesDir = site;
    for (const auto& d : {site, filesDir})
        if (!vesk::DirectoryExists(d)) return vesktool::Fail("'" + d + "' is no folder");
    // remoteName is joined to site below, so a name that BadName gives a reason for is turned away
    // before any file is read.
    if (!BadName(remoteName).empty())
        return vesktool::UsageError(self, "--remote names a file in SITE_DIR");

    // The public half of the key, for the checks and the verification.
    std::string keyText, secret;
    // The key file must be at most 4096 bytes and hold one Base64 line that decodes to
    // cUpdateSecretKeySize bytes with a public key derivable from it. Otherwise the run ends with
    // Fail before anything is signed.
    if (vesk::FileSizeOf(keyFile) > 4096 || !ReadAll(keyFile, keyText) ||
        !vesk::DecodeBase64Line(keyText, vesk::cUpdateSecretKeySize, secret) ||
        vesk::PublicKeyOf(secret).empty())
        return vesktool::Fail("'" + keyFile + "' holds no secret key (made by vesk-tool keygen)");
    // The sub-commands take the public key by file name through --pub, so its Base64 form is
    // written to release.pub in the scratch folder.
    vesktool::TScratchDir scratch;
    const std::string pubFile = scratch.File("release.pub");
    {
        const std::string pub = vesk::EncodeBase64(vesk::PublicKeyOf(secret)) + "\n";
        // The stream lives in its own block, so it is out of scope before any sub-command reads
        // pubFile.
        vesk::TFileStream out(pubFile, vesk::fmCreate);
        out.WriteBuffer(pub.data(), pub.size());
    }
    // Used in step 1 to test existing signatures directly, without a "verify" run per file.
    vesk::TUpdateKey key;
    key.Load(vesk::EncodeBase64(vesk::PublicKeyOf(secret)));

    int problems = 0;
    auto problem = [&](const std::string& Text) {
        std::cerr << "vesk-tool publish: " << Text << "\n";
        ++problems;
    };

    // What goes up: the files under file_url, then the list, then the remote
    // configuration.
    const std::string remote = site + "/" + remoteName;
    // list stays empty when no usable PatchList is named, and every later step that needs the list
    // tests it first.
    std::string remoteBytes, listName, list;
    // Without a remote configuration nothing else can be gathered. The rest is skipped, and one
    // problem is reported.
    if (!ReadAll(remote, remoteBytes)) {
        problem("no remote configuration '" + remote + "' (give its name with --remote)");
    } else {
        vesk::TMemoryStream s(remoteBytes);
        vesk::TRemoteOptions options(s);
        options.Load();
        listName = options.PatchList();
        if (listName.empty())
            problem(remote + ": [Patch] PatchList is empty: there is no patch list to publish");
        else if (const std::string why = BadName(listName); !why.empty())
            problem(remote + ": PatchList '" + listName + "' is " + why);
        else
            list = site + "/" + listName;
        std::vector<std::string> named;
        std::string listBytes;
        // When the list file is missing, list stays set but FileExists fails later, so the list is
        // neither signed, checked nor uploaded.
        if (!list.empty() && !ReadAll(list, listBytes)) {
            problem("no patch list '" + list + "' (named by PatchList in " + remote + ")");
        } else if (!list.empty()) {
            vesk::TPatchList parsed;
            parsed.LoadFromText(listBytes);
            for (const auto& item : parsed.Items())
                named.push_back(item.FileName);
        }
        // Empty ClientPath or PatcherPath values are pushed too; the empty test below drops them.
        for (const std::string& p : {options.ClientPath(), options.PatcherPath()})
            named.push_back(p);
        for (const auto& star : options.Stars())
            named.push_back(star.Path);
        std::vector<std::string> files;
        std::set<std::string> seen;
        // Each name passes through TrimControl before the empty and duplicate tests. The first
        // occurrence keeps its place, so files ends up in this order: list entries, then
        // ClientPath, PatcherPath and [Stars] paths.
        for (std::string name : named) {
            name = std::string(vesk::TrimControl(name));
            // A name given twice, for example by the list and by ClientPath, is signed and printed
            // once.
            if (name.empty() || !seen.insert(name).second) continue;
            if (const std::string why = BadName(name); !why.empty()) {
                problem("'" + name + "' is " + why);
                continue;
            }
            // Names are resolved under filesDir, the folder file_url points at, not under
            // SITE_DIR.
            const std::string path = filesDir + "/" + name;
            if (!vesk::FileExists(path))
                problem("no file '" + path + "' (named by " + (list.empty() ? remote : list) +
                        " or " + remote + ")");
            else
                files.push_back(path);
        }
        // Putting the list and then the remote configuration last fixes both the signing order and
        // the printed upload order. A player who reads the new configuration therefore finds
        // everything it names already uploaded.
        if (!list.empty() && vesk::FileExists(list)) files.push_back(list);
        files.push_back(remote);

        // 1. Sign what has no signature of this key for its present bytes.
        for (const std::string& file : files) {
            vesk::TUpdateDigest digest;
            std::string signature;
            const std::string sig = file + vesk::cSignatureSuffix;
            // Any failing part counts as not good: a signature file over 4096 bytes or unreadable,
            // a file whose digest fails, or a signature that does not verify with this key. Stale
            // signatures and those of another key are therefore replaced.
            const bool good = vesk::FileSizeOf(sig) <= 4096 && ReadAll(sig, signature) &&
                              vesk::DigestFile(file, digest) && key.Verify(digest, signature);
            if (good) continue;
            // Signing goes through the registered "sign" command, so the signature is made exactly
            // as that command makes it.
            if (vesktool::RunCommand("sign", {"--key", keyFile, file}) != 0) {
                problem("'" + file + "' could not be signed");
                continue;
            }
            std::cout << "signed " << file << "\n";
        }

        // 2. The checks the operator would run by hand, warnings made errors.
        if (vesktool::RunCommand("remote check", {"--strict", remote, "--pub", pubFile}) != 0)
            problem(remote + " does not pass \"vesk-tool remote check\"");
        if (!list.empty() && vesk::FileExists(list)) {
            const std::string url =
                "file://" + std::filesystem::absolute(filesDir).lexically_normal().string() + "/";
            if (vesktool::RunCommand("patchlist check", {"--strict", list, "--url", url, "--remote",
                                                         remote, "--pub", pubFile}) != 0)
                problem(list + " or a file it names does not pass \"vesk-tool patchlist check\"");
        }

        // 3. Every signature, once more, as a player's patcher checks it.
        for (const std::string& file : files)
            if (vesktool::RunCommand("verify", {"--pub", pubFile, file}) != 0)
                problem(file + " does not verify");

        // Every file is followed by its signature name, numbered without gaps. For example, two
        // files give 1. patch, 2. its signature, 3. remote configuration, 4. its signature.
        if (problems == 0) {
            std::cout << "upload in this order:\n";
            int n = 0;
            for (const std::string& file : files)
                for (const std::string& f : {file, file + vesk::cSignatureSuffix})
                    std::cout << "  " << ++n << ". " << f << "\n";
            return 0;
        }
    }
    // The plural follows the count, for example "1 problem" or "3 problems".
    std::cerr << "vesk-tool publish: " << problems << (problems == 1 ? " problem" : " problems")
              << ": do not upload yet\n";
    return 1;
}

} // namespace

// Registers "publish" so that Registered("publish") in RunPublish finds its usage for UsageError.
VESK_COMMAND("publish", "sign and check a server folder, print the order of upload", kPublishUsage,
             RunPublish);
