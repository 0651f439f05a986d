// Patch archive and RGZ writers for operators, and applying one downloaded
// archive the way the patcher does.
#include "Command.h"

#include "platform/CodePage.h"
#include "platform/FolderLock.h"
#include "platform/Paths.h"
#include "storage/StorageManager.h"
#include "storage/VeskWriter.h"

#include <iostream>

using vesktool::Args;

namespace {

const char* kMkPatchUsage =
    "usage: vesk-tool mkpatch -o FILE [--version 0x30|0x21|0x20|0x10] [--grf NAME | --files]\n"
    "                         [--delete NAME]... DIR\n"
    "Builds a patch archive from the files under DIR (names relative to DIR, with\n"
    "backslashes) and the given deletions. By default the entries go into the\n"
    "game's default GRF archive; --grf names another GRF archive of the game\n"
    "folder, --files makes them files of the game folder. Deletions need version\n"
    "0x21 or 0x30; version 0x10 cannot name a GRF archive.";

const char* kMkRgzUsage = "usage: vesk-tool mkrgz -o FILE DIR\n"
                          "Builds an RGZ archive of the files under DIR, for the game folder.";

const char* kApplyUsage =
    "usage: vesk-tool apply ARCHIVE --game-dir DIR [--default-grf NAME]\n"
    "Applies one downloaded archive (patch archive, GRF/GPF archive or RGZ\n"
    "archive) to the game folder DIR, as the patcher does. NAME is the GRF\n"
    "archive of patches that name none. Entry names that would leave the game\n"
    "folder are skipped and listed on standard error. On failure (a write that\n"
    "failed too: a full disk, a folder that cannot be written) the patcher's\n"
    "error text is printed and the exit code is 1; no file is left cut short.";

// Takes the value of an option at args[i], advancing i.
bool TakeValue(const Args& args, size_t& i, std::string& out) {
    if (i + 1 >= args.size()) return false;
    out = args[++i];
    return true;
}

int RunMkPatch(const Args& args) {
    static const vesktool::Command self{"mkpatch", "", kMkPatchUsage, nullptr};
    std::string out, dir, version = "0x30", grf;
    bool grfGiven = false, files = false;
    std::vector<std::string> deletions;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        if (a == "-o") {
            if (!TakeValue(args, i, out)) return vesktool::UsageError(self, "-o needs a file");
        } else if (a == "--version") {
            if (!TakeValue(args, i, version))
                return vesktool::UsageError(self, "--version needs a value");
        } else if (a == "--grf") {
            if (!TakeValue(args, i, grf)) return vesktool::UsageError(self, "--grf needs a name");
            grfGiven = true;
        } else if (a == "--files") {
            files = true;
        } else if (a == "--delete") {
            if (!TakeValue(args, i, v)) return vesktool::UsageError(self, "--delete needs a name");
            deletions.push_back(vesk::Utf8ToAnsi(v));
        } else if (!a.empty() && a[0] == '-') {
            return vesktool::UsageError(self, "unknown option '" + a + "'");
        } else if (dir.empty()) {
            dir = a;
        } else {
            return vesktool::UsageError(self, "unexpected argument '" + a + "'");
        }
    }
    if (out.empty()) return vesktool::UsageError(self, "missing -o FILE");
    if (dir.empty()) return vesktool::UsageError(self, "missing DIR");
    if (grfGiven && files)
        return vesktool::UsageError(self, "--grf and --files exclude each other");
    vesk::TVeskWriteOptions o;
    if (version == "0x30")
        o.Version = 0x30;
    else if (version == "0x21")
        o.Version = 0x21;
    else if (version == "0x20")
        o.Version = 0x20;
    else if (version == "0x10")
        o.Version = 0x10;
    else
        return vesktool::UsageError(self, "--version must be 0x30, 0x21, 0x20 or 0x10");
    o.TargetType = files ? vesk::dtFile : vesk::dtGRF;
    o.TargetGRF = vesk::Utf8ToAnsi(grf);
    if (grfGiven && grf.empty()) return vesktool::UsageError(self, "--grf needs a name");

    auto list = vesk::CollectTreeFiles(dir);
    vesk::WriteVeskArchive(out, o, list, deletions);
    std::cout << "wrote " << out << ": " << list.size() << " files, " << deletions.size()
              << " deletions, version " << version << "\n";
    return 0;
}

int RunMkRgz(const Args& args) {
    static const vesktool::Command self{"mkrgz", "", kMkRgzUsage, nullptr};
    std::string out, dir;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-o") {
            if (!TakeValue(args, i, out)) return vesktool::UsageError(self, "-o needs a file");
        } else if (!a.empty() && a[0] == '-') {
            return vesktool::UsageError(self, "unknown option '" + a + "'");
        } else if (dir.empty()) {
            dir = a;
        } else {
            return vesktool::UsageError(self, "unexpected argument '" + a + "'");
        }
    }
    if (out.empty()) return vesktool::UsageError(self, "missing -o FILE");
    if (dir.empty()) return vesktool::UsageError(self, "missing DIR");
    auto list = vesk::CollectTreeFiles(dir);
    vesk::WriteRGZArchive(out, list);
    std::cout << "wrote " << out << ": " << list.size() << " files\n";
    return 0;
}

int RunApply(const Args& args) {
    static const vesktool::Command self{"apply", "", kApplyUsage, nullptr};
    std::string archive, game, defaultGrf;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--game-dir") {
            if (!TakeValue(args, i, game))
                return vesktool::UsageError(self, "--game-dir needs a folder");
        } else if (a == "--default-grf") {
            if (!TakeValue(args, i, defaultGrf))
                return vesktool::UsageError(self, "--default-grf needs a name");
        } else if (!a.empty() && a[0] == '-') {
            return vesktool::UsageError(self, "unknown option '" + a + "'");
        } else if (archive.empty()) {
            archive = a;
        } else {
            return vesktool::UsageError(self, "unexpected argument '" + a + "'");
        }
    }
    if (archive.empty()) return vesktool::UsageError(self, "missing ARCHIVE");
    if (game.empty()) return vesktool::UsageError(self, "missing --game-dir DIR");
    if (!vesk::DirectoryExists(game)) return vesktool::Fail("no such game folder '" + game + "'");

    // Like a run, one writer per game folder.
    vesk::TFolderLock lock;
    if (lock.Acquire(game) == vesk::TFolderLock::flHeld)
        return vesktool::Fail("Another patcher is updating this game.");
    vesk::TStorageManager m;
    m.SetGameDir(game);
    m.SetDefaultGRF(defaultGrf);
    const bool ok = m.PatchFile(archive);
    for (const auto& r : m.RefusedNames())
        std::cerr << "skipped \"" << vesk::AnsiToUtf8(r.Name)
                  << "\": " << vesk::GamePathRefusalText(r.Reason) << "\n";
    if (!ok) {
        std::cerr << m.ErrorText() << "\n";
        return 1;
    }
    std::cout << "applied " << archive << ": " << m.ExtractCount() << " entries\n";
    return 0;
}

} // namespace

VESK_COMMAND("mkpatch", "build a patch archive from a folder", kMkPatchUsage, RunMkPatch);
VESK_COMMAND("mkrgz", "build an RGZ archive from a folder", kMkRgzUsage, RunMkRgz);
VESK_COMMAND("apply", "apply one downloaded archive to a game folder", kApplyUsage, RunApply);
