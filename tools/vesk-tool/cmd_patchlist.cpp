// The patch list: the entries a run would fetch ("patchlist"), new patches
// numbered into it ("patchlist add"), and the operator's check of it with
// the patches fetched through the patcher's own clients ("patchlist check").
#include "Command.h"
#include "Inspect.h"
#include "ServerChecks.h"

#include "config/RemoteOptions.h"
#include "patch/PatchList.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>

using vesktool::Args;
using vesktool::BadName;
using vesktool::CheckLocalSignature;
using vesktool::CheckProgramArchive;
using vesktool::FetchArchive;
using vesktool::Quoted;
using vesktool::ReadAll;
using vesktool::Summary;
using vesktool::TCheckFetch;
using vesktool::Trimmed;
using vesktool::TWarnings;

namespace {

// ------------------------------------------------------------ patchlist

const char* kPatchListUsage =
    "usage: vesk-tool patchlist FILE [--after N]\n"
    "Prints the entries a run would download after the stored patch number N\n"
    "(default 0), in order, one \"ID NAME\" line each.";

int RunPatchList(const Args& args) {
    static const vesktool::Command self{"patchlist", "", kPatchListUsage, nullptr};
    std::string file;
    // With the default 0 every entry of the list is printed.
    uint32_t after = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--after") {
            // ParseUInt32 decides the accepted range; the value after --after is consumed by the
            // ++i below.
            if (i + 1 >= args.size() || !vesktool::ParseUInt32(args[i + 1], after))
                return vesktool::UsageError(self, "--after needs a number from 0 to 4294967295");
            ++i;
        } else if (file.empty()) {
            file = args[i];
        } else {
            return vesktool::UsageError(self, "unexpected argument '" + args[i] + "'");
        }
    }
    if (file.empty()) return vesktool::UsageError(self, "missing FILE");
    // Checked first so that a missing file reports "cannot open" instead of the stream's exception
    // text.
    if (!vesk::FileExists(file)) return vesktool::Fail("cannot open '" + file + "'");
    // The constructor takes a function returning the stored patch number; this one always returns
    // the --after value.
    vesk::TPatchList list([after] { return after; });
    try {
        vesk::TFileStream f(file, vesk::fmOpenRead);
        // A list Load refuses gets the patcher's own error text.
        if (!list.Load(f)) return vesktool::Fail("Patch list parsing error.");
    } catch (const vesk::EVeskError& e) {
        return vesktool::Fail(std::string("cannot read '") + file + "': " + e.what());
    }
    std::string name;
    // GetNext yields the names after that number in order; LastID is the number of the name just
    // returned.
    while (list.GetNext(name))
        std::cout << list.LastID() << ' ' << name << '\n';
    return 0;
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

int RunPatchListAdd(const Args& args) {
    const vesktool::Command& self = vesktool::Registered("patchlist add");
    if (args.size() < 2) return vesktool::UsageError(self, "LIST and at least one FILE expected");
    // Every argument longer than one character that starts with '-' is refused, so no file named
    // like "-x" can be added; a lone "-" passes.
    for (const auto& a : args)
        if (a.size() > 1 && a[0] == '-') return vesktool::UsageError(self, "unknown option " + a);
    const std::string list = args[0];
    std::string bytes;
    // A missing LIST is allowed: bytes stays empty and is parsed as a list with no items, so
    // numbering starts at 1.
    const bool exists = vesk::PathExists(list);
    if (exists && !ReadAll(list, bytes)) return vesktool::Fail("cannot read '" + list + "'");
    // A byte order mark of either UTF-16 order is refused before parsing.
    if (bytes.size() >= 2 && ((uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) ||
                              (uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF)))
        return vesktool::Fail(list + ": the list is UTF-16; save it as UTF-8 or ANSI first");

    vesk::TPatchList parsed;
    if (!parsed.LoadFromText(bytes))
        return vesktool::Fail(list + ": no patch list (it reads like an HTML page or binary data)");
    uint32_t last = 0;
    std::set<std::string> names;
    // last is the highest number anywhere in the list, not the number on its last line, e.g. IDs
    // 1, 5, 3 make the next one 6.
    for (const auto& item : parsed.Items()) {
        last = std::max(last, item.ID);
        names.insert(item.FileName);
    }

    int refused = 0;
    // Every name is checked before anything is written; names also holds the names added so far,
    // so a FILE given twice fails its second insert.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (const std::string why = BadName(name); !why.empty()) {
            // Fail is called only to print the message; refused decides the outcome after the
            // loop.
            vesktool::Fail("'" + name + "' is refused: " + why);
            ++refused;
        } else if (!names.insert(name).second) {
            vesktool::Fail("'" + name + "' is refused: " + list + " names it already");
            ++refused;
        }
    }
    if (refused > 0) return vesktool::Fail(list + " is left as it was");
    // The sum is done in 64 bits, e.g. last 4294967294 with two files gives 4294967296 and is
    // refused instead of wrapping.
    if (uint64_t(last) + (args.size() - 1) > 4294967295u)
        return vesktool::Fail(list + ": no number is left above " + std::to_string(last));

    // One CR LF anywhere in the list makes every new line end in CR LF.
    const bool crlf = bytes.find("\r\n") != std::string::npos;
    const std::string eol = crlf ? "\r\n" : "\n";
    std::string text = bytes;
    // An unterminated last line gets an end first, so the first new entry starts on its own line;
    // a final '\r' counts as an end.
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') text += eol;
    const std::string dir = vesk::ExtractFileDir(list);
    for (size_t i = 1; i < args.size(); ++i) {
        text += std::to_string(++last) + " " + args[i] + eol;
        std::cout << last << " " << args[i] << "\n";
        // The check path is FILE taken relative to the list's folder, so a missing file only
        // warns.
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
        // The partly written file is removed; the list itself has not been touched.
        vesk::DeleteFile(part);
        return vesktool::Fail("cannot write '" + part + "': " + e.what());
    }
    struct stat st {};
    // An existing list's permission bits are copied onto the new file so the rename keeps them; a
    // new list keeps the mode fmCreate gave it.
    if (exists && ::stat(list.c_str(), &st) == 0) ::chmod(part.c_str(), st.st_mode & 07777);
    // When the rename fails the part file is removed and the old list stays as it was.
    if (!vesk::RenameFile(part, list)) {
        vesk::DeleteFile(part);
        return vesktool::Fail("cannot write '" + list + "'");
    }
    return 0;
}

// ------------------------------------------------------------ patchlist check

const char* kPatchListCheckUsage =
    "usage: vesk-tool patchlist check [--strict] FILE [--url FILE_URL] [--remote REMOTE]\n"
    "                                  [--pub NAME.pub] [--ca-file FILE]\n"
    "\n"
    "Reads a patch list as the patcher does, prints each entry as \"ID NAME\" and\n"
    "warns on standard error about every line it skips and why (a tab instead of\n"
    "a blank, no name, a number that is none, 0 or negative; empty lines and\n"
    "lines starting with //, # or ; pass as comments), numbers that do not\n"
    "ascend, repeated numbers, and a list that reads as an HTML page.\n"
    "With --url, each patch is fetched from FILE_URL + NAME (encoded as the\n"
    "patcher encodes it) through the patcher's own clients, and the entry's line\n"
    "tells what arrived: \"ID NAME: KIND, N entries\"; missing files and files\n"
    "that are no archive are warnings. --remote names the remote configuration:\n"
    "its file_url serves when --url is not given, and the client and patcher\n"
    "archives it announces are fetched too. The last line is \"FILE: N warnings\".\n"
    "Exit code 0 when the list could be read; with --strict, 1 when there is\n"
    "any warning.\n"
    "--pub NAME.pub  check signatures as the patcher does when UpdateKey is set:\n"
    "                FILE (and REMOTE) against the .sig beside it, and each\n"
    "                fetched file against the .sig fetched beside it; a missing\n"
    "                or bad signature is a warning\n"
    "--ca-file FILE  trust the certificate authorities in FILE (PEM) for\n"
    "                https:// instead of the system's store";

int RunPatchListCheck(const Args& args) {
    const vesktool::Command& self = vesktool::Registered("patchlist check");
    vesktool::TCheckArgs a;
    // TakeCheckArgs returns a code of 0 or more when the command is already over (a usage error,
    // for one) and a negative value to go on.
    if (const int rc = vesktool::TakeCheckArgs(self, args, true, a); rc >= 0) return rc;
    const std::string &file = a.File, &remote = a.Remote, &bytes = a.Bytes;
    std::string url = a.URL;
    const TCheckFetch& fetch = a.Fetch;
    const bool strict = a.Strict;
    std::unique_ptr<vesk::TRemoteOptions> options;
    // With --remote its file_url is used only when no --url was given.
    if (!remote.empty()) {
        std::string rb;
        if (!ReadAll(remote, rb, true)) return vesktool::Fail(remote + ": no such file");
        vesk::TMemoryStream s(rb);
        options = std::make_unique<vesk::TRemoteOptions>(s);
        options->Load();
        if (url.empty()) url = options->FileURL();
        if (url.empty()) return vesktool::Fail(remote + ": file_url is empty; give --url");
    }

    TWarnings w;
    CheckLocalSignature(file, fetch, w);
    if (!remote.empty()) CheckLocalSignature(remote, fetch, w);
    struct TEntry {
        uint32_t ID;
        std::string Name;
        int Line;
    };
    std::vector<TEntry> entries;
    // Maps each number to the line it first appeared on, for the repeat warning.
    std::map<uint32_t, int> seen;
    // The lines are analysed on the decoded text, while LoadFromText below gets the raw bytes.
    const std::string text = vesk::DecodeTextBytes(bytes);
    int lineNo = 0;
    for (std::string_view line : vesk::SplitLines(text)) {
        ++lineNo;
        const vesk::TPatchLine l = vesk::ReadPatchLine(line);
        const std::string field(l.Field);
        // Each malformed kind adds a warning and skips the line; comments are skipped silently;
        // only plEntry goes on below the switch.
        switch (l.Kind) {
        case vesk::plEntry:
            break;
        case vesk::plComment:
            continue;
        case vesk::plTab:
            w.AddLine(file, lineNo,
                      "a tab separates number and name, but only a blank does: the line is "
                      "skipped");
            continue;
        case vesk::plNoBlank:
            w.AddLine(file, lineNo, "no blank between number and name: the line is skipped");
            continue;
        case vesk::plLeadingBlank:
            w.AddLine(file, lineNo, "the line begins with a blank: it is skipped");
            continue;
        case vesk::plNotPositive:
            w.AddLine(file, lineNo, "number " + field + " is 0 or negative: the line is skipped");
            continue;
        case vesk::plNotNumber:
            w.AddLine(file, lineNo, Quoted(field) + " is not a number: the line is skipped");
            continue;
        case vesk::plNoName:
            w.AddLine(file, lineNo, "no file name after the number: the line is skipped");
            continue;
        }
        const uint32_t id = l.ID;
        const std::string name(l.Name);
        // A number beyond the uint32_t range is clamped and kept, with a warning.
        if (l.Clamped) w.AddLine(file, lineNo, "number " + field + " is read as 4294967295");
        // A repeat is reported instead of the ascent check; the ascent check compares only with
        // the last kept entry, e.g. IDs 1, 5, 3 warn on 3 that the line before has 5.
        if (auto it = seen.find(id); it != seen.end())
            w.AddLine(file, lineNo,
                      "number " + std::to_string(id) + " appears again (first on line " +
                          std::to_string(it->second) + "): both patches are applied");
        else if (!entries.empty() && id < entries.back().ID)
            w.AddLine(file, lineNo,
                      "number " + std::to_string(id) + " does not ascend (line " +
                          std::to_string(entries.back().Line) + " has " +
                          std::to_string(entries.back().ID) + "): players who already have " +
                          std::to_string(entries.back().ID) + " never get it");
        // emplace keeps the first line for a repeated number, and the repeat is still listed,
        // since both patches are applied.
        seen.emplace(id, lineNo);
        entries.push_back({id, name, lineNo});
    }
    vesk::TPatchList list;
    // A second parse through TPatchList only tells whether the whole list fails; its items are not
    // used.
    if (!list.LoadFromText(bytes))
        w.Add(file, "the list makes no entry and reads like an HTML page or binary data: the "
                    "patcher stops with \"Patch list parsing error.\"");

    // Without a URL the check ends with the parsed entries and the warnings so far.
    if (url.empty()) {
        for (const auto& e : entries)
            std::cout << e.ID << " " << e.Name << "\n";
        return Summary(file, w, strict);
    }
    vesktool::TScratchDir scratch;
    for (const auto& e : entries) {
        std::string line;
        // Every patch is downloaded to the same scratch file, which is deleted after each entry so
        // the next fetch starts without it.
        FetchArchive(url, e.Name, scratch, "patch.download",
                     file + " line " + std::to_string(e.Line), w, line, fetch);
        vesk::DeleteFile(scratch.File("patch.download"));
        std::cout << e.ID << " " << e.Name << ": " << line << "\n";
    }
    // Only with --remote are the client, patcher and each numbered client archive it names
    // fetched; those are numbered from 1, as in client1_Path.
    if (options) {
        CheckProgramArchive(url, "ClientPath", options->ClientPath(), options->ClientSum(), scratch,
                            remote, w, fetch);
        CheckProgramArchive(url, "PatcherPath", options->PatcherPath(), options->PatcherSum(),
                            scratch, remote, w, fetch);
        for (size_t n = 0; n < options->Stars().size(); ++n)
            CheckProgramArchive(url, "client" + std::to_string(n + 1) + "_Path",
                                Trimmed(options->Stars()[n].Path), Trimmed(options->Stars()[n].Sum),
                                scratch, remote, w, fetch);
    }
    // Summary prints the warning count and turns it into the exit code, which is 1 under --strict
    // when there is any warning.
    return Summary(file, w, strict);
}

} // namespace

VESK_COMMAND("patchlist", "list the patches a run would fetch", kPatchListUsage, RunPatchList);
VESK_COMMAND("patchlist add", "append files to a patch list under the next numbers",
             kPatchListAddUsage, RunPatchListAdd);
VESK_COMMAND("patchlist check", "warn about mistakes in a patch list, fetch the patches it names",
             kPatchListCheckUsage, RunPatchListCheck);
