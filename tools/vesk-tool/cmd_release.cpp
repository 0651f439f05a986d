// The operator's release: "patchlist add" numbers new patches into the list,
// "publish" signs, checks and orders a server folder for upload. Both lean on
// the other commands (sign, verify, remote check, patchlist check) through
// the registry, so a release is checked exactly as those commands check.
#include "Command.h"
#include "Inspect.h"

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

namespace {

const vesktool::Command& Registered(const std::string& Name) {
    for (const auto& c : vesktool::Commands())
        if (c.name == Name) return c;
    throw std::logic_error("command not registered: " + Name);
}

// Runs another command of the tool as "vesk-tool NAME ARGS" would.
int RunCommand(const std::string& Name, const Args& A) {
    return Registered(Name).run(A);
}

bool ReadAll(const std::string& File, std::string& Out) {
    if (!vesk::FileExists(File)) return false;
    try {
        vesk::TFileStream f(File, vesk::fmOpenRead);
        Out = f.ReadString(size_t(f.Size()));
        return true;
    } catch (const vesk::EVeskError&) {
        return false;
    }
}

// ------------------------------------------------------------ patchlist add

const char* kPatchListAddUsage =
    "usage: vesk-tool patchlist add LIST FILE...\n"
    "\n"
    "Appends one line \"NUMBER NAME\" to the patch list LIST for each FILE, in\n"
    "the order given, numbered on from the highest number in the list (1 in an\n"
    "empty or new list; LIST is created when missing). NAME is FILE as given:\n"
    "a name under file_url, with \"/\" between folders, never absolute and\n"
    "without \"..\". A name the list holds already (or given twice) is refused,\n"
    "and then nothing is added. A FILE that is not beside LIST is named in a\n"
    "warning, since the patch must sit in the folder file_url serves; it is\n"
    "still added. The list keeps its line ends (CR LF or LF).\n"
    "Exit code 0 when every name was added, 1 when none was, 2 on usage errors.";

// Why a name cannot stand in a patch list, or "".
std::string BadName(const std::string& Name) {
    if (Name.empty()) return "an empty name";
    if (Name.front() == '/') return "an absolute name (names are under file_url)";
    for (unsigned char c : Name)
        if (c < 32 || c == 127) return "a name with a control character";
    if (Name.front() == ' ' || Name.back() == ' ')
        return "a name that begins or ends with a blank (the patcher trims it)";
    const std::string slashed = "/" + Name + "/";
    if (slashed.find("/../") != std::string::npos || slashed.find("/./") != std::string::npos)
        return "a name with a \".\" or \"..\" folder";
    if (Name.find('\\') != std::string::npos)
        return "a name with \"\\\" (write \"/\" between folders)";
    return "";
}

int RunPatchListAdd(const Args& args) {
    const vesktool::Command& self = Registered("patchlist add");
    if (args.size() < 2) return vesktool::UsageError(self, "LIST and at least one FILE expected");
    for (const auto& a : args)
        if (a.size() > 1 && a[0] == '-') return vesktool::UsageError(self, "unknown option " + a);
    const std::string list = args[0];
    std::string bytes;
    const bool exists = vesk::PathExists(list);
    if (exists && !ReadAll(list, bytes)) return vesktool::Fail("cannot read '" + list + "'");
    if (bytes.size() >= 2 && ((uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) ||
                              (uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF)))
        return vesktool::Fail(list + ": the list is UTF-16; save it as UTF-8 or ANSI first");

    vesk::TPatchList parsed;
    if (!parsed.LoadFromText(bytes))
        return vesktool::Fail(list + ": no patch list (it reads like an HTML page or binary data)");
    uint32_t last = 0;
    std::set<std::string> names;
    for (const auto& item : parsed.Items()) {
        last = std::max(last, item.ID);
        names.insert(item.FileName);
    }

    int refused = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (const std::string why = BadName(name); !why.empty()) {
            vesktool::Fail("'" + name + "' is refused: " + why);
            ++refused;
        } else if (!names.insert(name).second) {
            vesktool::Fail("'" + name + "' is refused: " + list + " names it already");
            ++refused;
        }
    }
    if (refused > 0) return vesktool::Fail(list + " is left as it was");
    if (uint64_t(last) + (args.size() - 1) > 4294967295u)
        return vesktool::Fail(list + ": no number is left above " + std::to_string(last));

    const bool crlf = bytes.find("\r\n") != std::string::npos;
    const std::string eol = crlf ? "\r\n" : "\n";
    std::string text = bytes;
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') text += eol;
    const std::string dir = vesk::ExtractFileDir(list);
    for (size_t i = 1; i < args.size(); ++i) {
        text += std::to_string(++last) + " " + args[i] + eol;
        std::cout << last << " " << args[i] << "\n";
        const std::string beside = (dir.empty() ? "" : dir + "/") + args[i];
        if (!vesk::FileExists(beside))
            std::cerr << "vesk-tool patchlist add: warning: no file '" << beside
                      << "' beside the list: upload it where file_url points\n";
    }
    // Written beside and renamed over, so a server never hands out half a list.
    const std::string part = list + ".part";
    try {
        vesk::TFileStream out(part, vesk::fmCreate);
        out.WriteBuffer(text.data(), text.size());
    } catch (const vesk::EVeskError& e) {
        vesk::DeleteFile(part);
        return vesktool::Fail("cannot write '" + part + "': " + e.what());
    }
    struct stat st {};
    if (exists && ::stat(list.c_str(), &st) == 0) ::chmod(part.c_str(), st.st_mode & 07777);
    if (!vesk::RenameFile(part, list)) {
        vesk::DeleteFile(part);
        return vesktool::Fail("cannot write '" + list + "'");
    }
    return 0;
}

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

int RunPublish(const Args& args) {
    const vesktool::Command& self = Registered("publish");
    std::string site, keyFile, remoteName = "remote.ini", filesDir;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--key" || a == "--remote" || a == "--files") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return vesktool::UsageError(self, a + " needs a value");
            (a == "--key" ? keyFile : a == "--remote" ? remoteName : filesDir) = args[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return vesktool::UsageError(self, "unknown option " + a);
        } else if (site.empty()) {
            site = a;
        } else {
            return vesktool::UsageError(self, "unexpected argument \"" + a + "\"");
        }
    }
    if (site.empty()) return vesktool::UsageError(self, "SITE_DIR expected");
    if (keyFile.empty()) return vesktool::UsageError(self, "missing --key NAME.key");
    if (filesDir.empty()) filesDir = site;
    for (const auto& d : {site, filesDir})
        if (!vesk::DirectoryExists(d)) return vesktool::Fail("'" + d + "' is no folder");
    if (!BadName(remoteName).empty())
        return vesktool::UsageError(self, "--remote names a file in SITE_DIR");

    // The public half of the key, for the checks and the verification.
    std::string keyText, secret;
    if (vesk::FileSizeOf(keyFile) > 4096 || !ReadAll(keyFile, keyText) ||
        !vesk::DecodeBase64Line(keyText, vesk::cUpdateSecretKeySize, secret) ||
        vesk::PublicKeyOf(secret).empty())
        return vesktool::Fail("'" + keyFile + "' holds no secret key (made by vesk-tool keygen)");
    vesktool::TScratchDir scratch;
    const std::string pubFile = scratch.File("release.pub");
    {
        const std::string pub = vesk::EncodeBase64(vesk::PublicKeyOf(secret)) + "\n";
        vesk::TFileStream out(pubFile, vesk::fmCreate);
        out.WriteBuffer(pub.data(), pub.size());
    }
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
    std::string remoteBytes, listName, list;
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
        if (!list.empty() && !ReadAll(list, listBytes)) {
            problem("no patch list '" + list + "' (named by PatchList in " + remote + ")");
        } else if (!list.empty()) {
            vesk::TPatchList parsed;
            parsed.LoadFromText(listBytes);
            for (const auto& item : parsed.Items())
                named.push_back(item.FileName);
        }
        for (const std::string& p : {options.ClientPath(), options.PatcherPath()})
            named.push_back(p);
        for (const auto& star : options.Stars())
            named.push_back(star.Path);
        std::vector<std::string> files;
        std::set<std::string> seen;
        for (std::string name : named) {
            name = std::string(vesk::TrimControl(name));
            if (name.empty() || !seen.insert(name).second) continue;
            if (const std::string why = BadName(name); !why.empty()) {
                problem("'" + name + "' is " + why);
                continue;
            }
            const std::string path = filesDir + "/" + name;
            if (!vesk::FileExists(path))
                problem("no file '" + path + "' (named by " + (list.empty() ? remote : list) +
                        " or " + remote + ")");
            else
                files.push_back(path);
        }
        if (!list.empty() && vesk::FileExists(list)) files.push_back(list);
        files.push_back(remote);

        // 1. Sign what has no signature of this key for its present bytes.
        for (const std::string& file : files) {
            vesk::TUpdateDigest digest;
            std::string signature;
            const std::string sig = file + vesk::cSignatureSuffix;
            const bool good = vesk::FileSizeOf(sig) <= 4096 && ReadAll(sig, signature) &&
                              vesk::DigestFile(file, digest) && key.Verify(digest, signature);
            if (good) continue;
            if (RunCommand("sign", {"--key", keyFile, file}) != 0) {
                problem("'" + file + "' could not be signed");
                continue;
            }
            std::cout << "signed " << file << "\n";
        }

        // 2. The checks the operator would run by hand, warnings made errors.
        if (RunCommand("remote check", {"--strict", remote, "--pub", pubFile}) != 0)
            problem(remote + " does not pass \"vesk-tool remote check\"");
        if (!list.empty() && vesk::FileExists(list)) {
            const std::string url =
                "file://" + std::filesystem::absolute(filesDir).lexically_normal().string() + "/";
            if (RunCommand("patchlist check", {"--strict", list, "--url", url, "--remote", remote,
                                               "--pub", pubFile}) != 0)
                problem(list + " or a file it names does not pass \"vesk-tool patchlist check\"");
        }

        // 3. Every signature, once more, as a player's patcher checks it.
        for (const std::string& file : files)
            if (RunCommand("verify", {"--pub", pubFile, file}) != 0)
                problem(file + " does not verify");

        if (problems == 0) {
            std::cout << "upload in this order:\n";
            int n = 0;
            for (const std::string& file : files)
                for (const std::string& f : {file, file + vesk::cSignatureSuffix})
                    std::cout << "  " << ++n << ". " << f << "\n";
            return 0;
        }
    }
    std::cerr << "vesk-tool publish: " << problems << (problems == 1 ? " problem" : " problems")
              << ": do not upload yet\n";
    return 1;
}

} // namespace

VESK_COMMAND("patchlist add", "append files to a patch list under the next numbers",
             kPatchListAddUsage, RunPatchListAdd);
VESK_COMMAND("publish", "sign and check a server folder, print the order of upload", kPublishUsage,
             RunPublish);
