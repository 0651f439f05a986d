// Patch archive and RGZ writers for operators, and applying one downloaded
// archive the way the patcher does.
#include "Command.h"
#include "Inspect.h"

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/FolderLock.h"
#include "platform/Paths.h"
#include "platform/ZlibUtil.h"
#include "storage/SafePath.h"
#include "storage/StorageGRF.h"
#include "storage/StorageManager.h"
#include "storage/VeskWriter.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string_view>

using vesktool::Args;

namespace {

// Implements four commands: mkpatch, patch ls, mkrgz and apply. mkpatch either collects the files
// under a folder or compares two GRF archives in MkPatchFromTo, using IsLiveFile and SameContent,
// and hands the resulting entries and deletions to WriteVeskArchive. patch ls lists an archive
// through ListArchive and, with --against, looks each deletion up in a TDeleteTarget. mkrgz writes
// an RGZ archive from a folder, and apply takes the game folder's lock before handing the archive
// to a TStorageManager. Each Run function parses its own arguments with TakeValue and reports
// usage errors against a static Command that carries its name and usage text.
const char* kMkPatchUsage =
    "usage: vesk-tool mkpatch -o FILE [--version 0x30|0x21|0x20|0x10] [--grf NAME | --files]\n"
    "                         [--delete NAME]... DIR\n"
    "       vesk-tool mkpatch --from OLD.grf --to NEW.grf -o FILE [--version V] [--grf NAME]\n"
    "Builds a patch archive from the files under DIR (names relative to DIR, with\n"
    "backslashes) and the given deletions (a \"/\" in NAME is stored as \"\\\",\n"
    "the separator inside archives). By default the entries go into the\n"
    "game's default GRF archive; --grf names another GRF archive of the game\n"
    "folder, --files makes them files of the game folder. Deletions need version\n"
    "0x21 or 0x30; version 0x10 cannot name a GRF archive.\n"
    "\n"
    "With --from and --to the patch turns the GRF archive OLD into NEW: it adds\n"
    "every file entry of NEW that OLD lacks or holds with other content (compared\n"
    "by content, whatever the compression or cipher), and deletes every file entry\n"
    "of OLD that NEW lacks. Entries equal in both are left out. Prints one line:\n"
    "\"wrote FILE: A added or changed, D deleted, U unchanged, version V\".";

const char* kPatchLsUsage =
    "usage: vesk-tool patch ls ARCHIVE [--against TARGET]\n"
    "Lists what the patcher would do with ARCHIVE (a patch archive of any\n"
    "version, a GRF/GPF archive or an RGZ archive), recognised by its first\n"
    "bytes as the patcher recognises it. First three lines:\n"
    "  kind: patch archive 0x30 | GRF archive 0x200 | RGZ archive\n"
    "  target: GRF NAME | default GRF | game folder\n"
    "  entries: N\n"
    "then one line per entry in the order the patcher applies them:\n"
    "OPERATION<TAB>NAME<TAB>SIZE<TAB>STORED, OPERATION being add, delete or\n"
    "folder, SIZE the content length and STORED the compressed length (\"-\"\n"
    "where the entry has none).\n"
    "With --against, TARGET is the GRF archive (or the game folder) the patch\n"
    "is meant for, and the listing goes on with the deletions that match nothing\n"
    "there (the patcher would delete nothing for them):\n"
    "  unmatched deletions: N\n"
    "then one line each, unmatched<TAB>NAME, followed by <TAB>(TARGET has OTHER)\n"
    "when the name matches with \"\\\" for \"/\". The exit code is 1 when N is\n"
    "not 0.";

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
    // When the option is the last argument this returns false and leaves i unchanged; otherwise i
    // ends on the value so the caller's ++i skips it, e.g. {"-o","x"} with i=0 sets out to "x" and
    // i to 1.
    if (i + 1 >= args.size()) return false;
    out = args[++i];
    return true;
}

// Prefixes What to the patcher's own text for error E on File and returns Fail's exit code, e.g.
// "cannot open: " followed by that text.
int FailStorage(const std::string& What, const std::string& File, vesk::TStorageError E) {
    return vesktool::Fail(What + ": " + vesk::PatchErrorText(E, File));
}

// Whether two file entries hold the same content: equal stored bytes settle
// it at once; otherwise both are inflated and compared.
bool SameContent(vesk::TStorageGRF& A, vesk::PLeaf LA, vesk::TStorageGRF& B, vesk::PLeaf LB) {
    const vesk::TGRFEntry& ea = *vesk::TStorageGRF::Entry(LA);
    const vesk::TGRFEntry& eb = *vesk::TStorageGRF::Entry(LB);
    // Different recorded content lengths settle it without reading either entry.
    if (ea.RealSize != eb.RealSize) return false;
    vesk::TMemoryStream ra, rb;
    // An entry whose raw bytes cannot be read counts as different, so the diff adds it to the
    // patch again.
    if (!A.ExtractToStreamRaw(LA, ra) || !B.ExtractToStreamRaw(LB, rb)) return false;
    // Only when the stored bytes differ (another compression or cipher) are both entries inflated
    // below.
    if (ra.Size() == rb.Size() && std::memcmp(ra.Memory(), rb.Memory(), size_t(ra.Size())) == 0)
        return true;
    std::string ca, cb;
    try {
        if (!A.ExtractToString(LA, ca) || !B.ExtractToString(LB, cb)) return false;
    } catch (const vesk::EVeskError&) {
        return false; // an entry that does not inflate is replaced
    }
    // Compares the inflated contents.
    return ca == cb;
}

bool IsLiveFile(vesk::PLeaf L) {
    const vesk::TGRFEntry& e = *vesk::TStorageGRF::Entry(L);
    // Only entries not marked Deleted and with bit 0x01 of Flags set count; callers treat every
    // other entry as absent.
    return !e.Deleted && (e.Flags & 0x01);
}

int MkPatchFromTo(const std::string& From, const std::string& To, const std::string& Out,
                  const vesk::TVeskWriteOptions& Options, const std::string& Version,
                  std::vector<std::string> Deletions) {
    // Opening a GRF archive that is missing would create it.
    for (const auto& f : {From, To})
        if (!vesk::FileExists(f)) return vesktool::Fail("cannot open '" + f + "': no such file");
    vesk::TStorageGRF oldGrf, newGrf;
    if (!oldGrf.Open(From)) return FailStorage("cannot open", From, oldGrf.LastError());
    if (!newGrf.Open(To)) return FailStorage("cannot open", To, newGrf.LastError());

    std::vector<vesk::TTreeFile> changed;
    size_t unchanged = 0;
    // First pass: each live entry of NEW goes into changed unless OLD holds a live entry of the
    // same name with the same content, which only raises the unchanged count.
    for (auto en = newGrf.Files().GetEnumerator(); en.MoveNext();) {
        const vesk::PLeaf leaf = en.Current();
        if (!IsLiveFile(leaf)) continue;
        const std::string name = leaf->Name;
        const vesk::PLeaf old = oldGrf.Find(name.c_str());
        if (old && IsLiveFile(old) && SameContent(oldGrf, old, newGrf, leaf)) {
            ++unchanged;
            continue;
        }
        vesk::TTreeFile f;
        f.Name = name;
        // The entry's own zlib stream goes into the patch as it is, once it
        // has been seen to inflate to its recorded size.
        f.WriteStored = [&newGrf, name](vesk::TStream& Dest) -> uint32_t {
            const vesk::PLeaf l = newGrf.Find(name.c_str());
            vesk::TMemoryStream raw;
            std::string content;
            bool ok = l && newGrf.ExtractToStreamRaw(l, raw);
            try {
                ok = ok && newGrf.ExtractToString(l, content);
            } catch (const vesk::EVeskError& e) {
                throw vesk::EVeskError("entry " + vesk::AnsiToUtf8(name) + " of the new archive " +
                                       "does not inflate: " + e.what());
            }
            // Without a leaf, real stays 0 and ok is false, so the check below throws instead of
            // writing an empty entry.
            const uint32_t real = l ? vesk::TStorageGRF::Entry(l)->RealSize : 0;
            if (!ok || content.size() != real)
                throw vesk::EVeskError("entry " + vesk::AnsiToUtf8(name) +
                                       " of the new archive cannot be read");
            // The stored zlib bytes are copied as they are; the returned RealSize tells the writer
            // the unpacked length.
            Dest.WriteBuffer(raw.Memory(), size_t(raw.Size()));
            return real;
        };
        changed.push_back(std::move(f));
    }
    // Second pass: each live entry of OLD with no live entry of the same name in NEW becomes a
    // deletion, added to those given with --delete.
    for (auto en = oldGrf.Files().GetEnumerator(); en.MoveNext();) {
        const vesk::PLeaf leaf = en.Current();
        if (!IsLiveFile(leaf)) continue;
        const vesk::PLeaf now = newGrf.Find(leaf->Name);
        if (!now || !IsLiveFile(now)) Deletions.push_back(leaf->Name);
    }
    // Sorting by name makes the output order independent of the order the archive enumerates its
    // entries.
    std::sort(changed.begin(), changed.end(),
              [](const vesk::TTreeFile& a, const vesk::TTreeFile& b) { return a.Name < b.Name; });
    std::sort(Deletions.begin(), Deletions.end());
    // Duplicates go after sorting, e.g. a --delete naming an entry the diff also deletes is
    // written once, and the printed count is taken afterwards.
    Deletions.erase(std::unique(Deletions.begin(), Deletions.end()), Deletions.end());
    const size_t deleted = Deletions.size();
    // This is only a warning; the archive is still written.
    if (!changed.empty() && oldGrf.Version() != 0x200)
        std::cerr << "warning: " << From << " is a GRF archive of version 0x" << std::hex
                  << oldGrf.Version() << std::dec
                  << ": the patcher adds entries only to archives of version 0x200\n";
    vesk::WriteVeskArchive(Out, Options, changed, Deletions);
    std::cout << "wrote " << Out << ": " << changed.size() << " added or changed, " << deleted
              << " deleted, " << unchanged << " unchanged, version " << Version << "\n";
    return 0;
}

// Where patch ls --against looks a deleted name up: the entries of a GRF
// archive (byte for byte, as the patcher compares them) or the files of a
// game folder.
class TDeleteTarget {
public:
    // A folder is only remembered, never opened; on false, Why holds the reason the caller prints.
    bool Open(const std::string& Path, std::string& Why) {
        fPath = Path;
        if (vesk::DirectoryExists(Path)) {
            fFolder = true;
            return true;
        }
        // Opening a missing GRF archive would create it.
        if (!vesk::FileExists(Path)) {
            Why = "no such file or folder";
            return false;
        }
        if (!fGrf.Open(Path)) {
            Why = vesk::PatchErrorText(fGrf.LastError(), Path);
            return false;
        }
        return true;
    }
    // For a GRF archive the name is looked up as stored; for a folder it is converted to UTF-8,
    // split by SplitGameName and joined with "/" under fPath.
    bool Has(const std::string& Name) {
        if (!fFolder) return fGrf.Find(Name.c_str()) != nullptr;
        std::vector<std::string_view> parts;
        const std::string utf8 = vesk::AnsiToUtf8(Name);
        // A name SplitGameName refuses counts as absent, so patch ls reports it as unmatched.
        if (vesk::SplitGameName(utf8, parts) != vesk::gsOk) return false;
        std::string path = fPath;
        for (const auto& p : parts)
            path.append("/").append(p);
        return vesk::FileExists(path);
    }

private:
    // The folder or archive path given to Open; Has builds file paths from it in folder mode.
    std::string fPath;
    // Chooses which lookup Has uses; fGrf is opened only when this stays false.
    bool fFolder = false;
    vesk::TStorageGRF fGrf;
};

int RunPatchLs(const Args& args) {
    // Not registered itself; it only gives UsageError the name and usage text to print.
    static const vesktool::Command self{"patch ls", "", kPatchLsUsage, nullptr};
    std::string archive, against;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--against") {
            // An empty value is refused as well, since an empty against means no --against further
            // down.
            if (!TakeValue(args, i, against) || against.empty())
                return vesktool::UsageError(self, "--against needs a GRF archive or a folder");
        } else if (archive.empty() && !(args[i].size() > 1 && args[i][0] == '-')) {
            archive = args[i];
        } else {
            return vesktool::UsageError(self, "expected ARCHIVE");
        }
    }
    if (archive.empty()) return vesktool::UsageError(self, "expected ARCHIVE");
    vesktool::TArchiveListing list;
    std::string why;
    if (!vesktool::ListArchive(archive, list, why)) return vesktool::Fail(archive + ": " + why);
    TDeleteTarget target;
    if (!against.empty() && !target.Open(against, why)) return vesktool::Fail(against + ": " + why);
    std::cout << "kind: " << list.Kind << "\n"
              << "target: " << vesk::AnsiToUtf8(list.Target) << "\n"
              << "entries: " << list.Entries.size() << "\n";
    // Negative sizes print as "-" for entries without one, e.g. -1 gives "-", while 0 prints "0".
    auto num = [](int64_t v) { return v < 0 ? std::string("-") : std::to_string(v); };
    for (const auto& e : list.Entries)
        std::cout << e.Op << '\t' << vesk::AnsiToUtf8(e.Name) << '\t' << num(e.Size) << '\t'
                  << num(e.Stored) << '\n';
    if (against.empty()) return 0;
    std::vector<std::string> unmatched;
    // Only delete operations are checked against the target; adds and folders are not.
    for (const auto& e : list.Entries)
        if (e.Op == "delete" && !target.Has(e.Name)) unmatched.push_back(e.Name);
    std::cout << "unmatched deletions: " << unmatched.size() << "\n";
    for (const auto& name : unmatched) {
        std::cout << "unmatched\t" << vesk::AnsiToUtf8(name);
        // An unmatched name is tried again with every "/" turned into "\", e.g. "data/a.txt"
        // against a target holding "data\a.txt" gets the hint in parentheses.
        std::string stored = name;
        std::replace(stored.begin(), stored.end(), '/', '\\');
        if (stored != name && target.Has(stored))
            std::cout << "\t(" << against << " has " << vesk::AnsiToUtf8(stored) << ")";
        std::cout << "\n";
    }
    // Exit code 1 when at least one deletion matched nothing.
    return unmatched.empty() ? 0 : 1;
}

int RunMkPatch(const Args& args) {
    static const vesktool::Command self{"mkpatch", "", kMkPatchUsage, nullptr};
    // The version stays a string until checked below; the same string is printed in the final
    // line.
    std::string out, dir, version = "0x30", grf, from, to;
    bool grfGiven = false, files = false;
    std::vector<std::string> deletions;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Scratch value used only by --delete.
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
        } else if (a == "--from") {
            if (!TakeValue(args, i, from)) return vesktool::UsageError(self, "--from needs a file");
        } else if (a == "--to") {
            if (!TakeValue(args, i, to)) return vesktool::UsageError(self, "--to needs a file");
        } else if (a == "--delete") {
            if (!TakeValue(args, i, v)) return vesktool::UsageError(self, "--delete needs a name");
            // Names inside archives have "\" between folders; a GRF archive
            // would keep a "data/x.txt" that matches no entry.
            std::string name = vesk::Utf8ToAnsi(v);
            std::replace(name.begin(), name.end(), '/', '\\');
            deletions.push_back(std::move(name));
        } else if (!a.empty() && a[0] == '-') {
            return vesktool::UsageError(self, "unknown option '" + a + "'");
        } else if (dir.empty()) {
            dir = a;
        } else {
            return vesktool::UsageError(self, "unexpected argument '" + a + "'");
        }
    }
    if (out.empty()) return vesktool::UsageError(self, "missing -o FILE");
    // Diff mode starts when either --from or --to is given; the checks that follow demand both and
    // forbid DIR and --files alongside them.
    const bool diff = !from.empty() || !to.empty();
    if (diff && (from.empty() || to.empty()))
        return vesktool::UsageError(self, "--from and --to go together");
    if (diff && !dir.empty())
        return vesktool::UsageError(self, "give DIR or --from/--to, not both");
    if (diff && files) return vesktool::UsageError(self, "--from/--to patch a GRF archive");
    if (!diff && dir.empty()) return vesktool::UsageError(self, "missing DIR");
    if (grfGiven && files)
        return vesktool::UsageError(self, "--grf and --files exclude each other");
    vesk::TVeskWriteOptions o;
    // Only the exact spellings are accepted; "0X30" or "48" are refused.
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
    // Without --grf this is empty, which is passed on as it is; the usage text says the entries
    // then go into the default GRF archive.
    o.TargetGRF = vesk::Utf8ToAnsi(grf);
    // Checked after the conversion so that an explicit --grf "" is refused.
    if (grfGiven && grf.empty()) return vesktool::UsageError(self, "--grf needs a name");

    // In diff mode the deletions are sorted and duplicates removed; in DIR mode below they are
    // written in the order and number given.
    if (diff) return MkPatchFromTo(from, to, out, o, version, deletions);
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
    // The archive is written from whatever CollectTreeFiles returns; the printed count is that
    // list's size.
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
    // Checked before taking the lock, so a mistyped folder gets a plain message.
    if (!vesk::DirectoryExists(game)) return vesktool::Fail("no such game folder '" + game + "'");

    // Like a run, one writer per game folder.
    vesk::TFolderLock lock;
    // Only flHeld stops the command; lock is a local held until the function returns, which covers
    // PatchFile.
    if (lock.Acquire(game) == vesk::TFolderLock::flHeld)
        return vesktool::Fail("Another patcher is updating this game.");
    vesk::TStorageManager m;
    m.SetGameDir(game);
    // When --default-grf is absent an empty name is passed.
    m.SetDefaultGRF(defaultGrf);
    const bool ok = m.PatchFile(archive);
    // Refused names are printed even when PatchFile failed, before its error text.
    for (const auto& r : m.RefusedNames())
        std::cerr << "skipped \"" << vesk::AnsiToUtf8(r.Name)
                  << "\": " << vesk::GamePathRefusalText(r.Reason) << "\n";
    if (!ok) {
        std::cerr << m.ErrorText() << "\n";
        return 1;
    }
    // The count is the TStorageManager's ExtractCount after a successful PatchFile.
    std::cout << "applied " << archive << ": " << m.ExtractCount() << " entries\n";
    return 0;
}

} // namespace

VESK_COMMAND("mkpatch", "build a patch archive from a folder or from two GRF versions",
             kMkPatchUsage, RunMkPatch);
VESK_COMMAND("patch ls", "list the entries of a patch archive, GRF/GPF or RGZ archive",
             kPatchLsUsage, RunPatchLs);
VESK_COMMAND("mkrgz", "build an RGZ archive from a folder", kMkRgzUsage, RunMkRgz);
VESK_COMMAND("apply", "apply one downloaded archive to a game folder", kApplyUsage, RunApply);
