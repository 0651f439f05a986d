// The operator's checks of what the server publishes: the remote
// configuration and the patch list, and with an address the files they name,
// fetched through the patcher's own clients.
#include "Command.h"
#include "Inspect.h"

#include "config/RemoteOptions.h"
#include "config/Value.h"
#include "patch/NetworkComponent.h"
#include "patch/PatchList.h"
#include "patch/UpdateSignature.h"
#include "platform/CodePage.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "platform/UserLanguage.h"
#include "storage/Crc32.h"
#include "storage/StorageManager.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>

using vesktool::Args;
using vesktool::TWarnings;

namespace {

// The warnings listed here are the ones ReadRemoteLines and RunRemoteCheck give. Keep the text and
// those checks in step when either changes.
const char* kRemoteCheckUsage =
    "usage: vesk-tool remote check [--strict] FILE [--url FILE_URL] [--pub NAME.pub]\n"
    "                               [--ca-file FILE]\n"
    "\n"
    "Reads a remote configuration as the patcher does and warns on standard\n"
    "error, one \"warning: FILE line N: TEXT\" line each, about what the patcher\n"
    "passes over in silence: sections and keys it does not read, repeated keys,\n"
    "values in quotes (quotes are part of the value here, unlike config.ini),\n"
    "Booleans it does not understand (allow=no keeps allow true), a file_url\n"
    "(or one of its alternatives file_url2 to file_url9) without its final \"/\",\n"
    "checksums that are not eight hexadecimal digits, a Connections that is no\n"
    "number from 1 to 8,\n"
    "paths without checksums and the other way round, and [Stars] entries that\n"
    "are missing or beyond clients.\n"
    "With --url, the client and patcher archives it announces are fetched from\n"
    "FILE_URL through the patcher's own clients; missing files, files that are\n"
    "no archive and programs whose CRC-32 differs from the announced one are\n"
    "reported. Prints one line per archive and a last line \"FILE: N warnings\".\n"
    "Exit code 0 when the file could be read; with --strict, 1 when there is\n"
    "any warning.\n"
    "--pub NAME.pub  check signatures as the patcher does when UpdateKey is set:\n"
    "                FILE against FILE.sig beside it, and each fetched archive\n"
    "                against the .sig fetched beside it; a missing or bad\n"
    "                signature is a warning\n"
    "--ca-file FILE  trust the certificate authorities in FILE (PEM) for\n"
    "                https:// instead of the system's store";

// The skipped-line reasons named here are the cases of the switch in RunPatchListCheck, and the
// fetch lines are FetchArchive's Line text.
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

// Finds the registered command by name so that usage errors print its own usage. Name must match a
// VESK_COMMAND name below, or the logic_error is thrown on the first call.
const vesktool::Command& Self(const char* Name) {
    for (const auto& c : vesktool::Commands())
        if (c.name == Name) return c;
    throw std::logic_error(std::string("command not registered: ") + Name);
}

// Gives false only for a missing file. For a file that exists but cannot be read, any exception
// from the stream passes to the caller.
bool ReadAll(const std::string& File, std::string& Out) {
    if (!vesk::FileExists(File)) return false;
    vesk::TFileStream f(File, vesk::fmOpenRead);
    Out = f.ReadString(size_t(f.Size()));
    return true;
}

// Wraps S in single quotes and escapes nothing: "a'b" gives 'a'b'.
std::string Quoted(const std::string& S) {
    return "'" + S + "'";
}

std::string Trimmed(std::string_view S) {
    return std::string(vesk::TrimControl(S));
}

// Eight characters, each a hex digit in either case: "DEADbeef" passes, "12345678 " with a
// trailing blank fails, so callers trim first.
bool IsChecksum(const std::string& S) {
    return S.size() == 8 && std::all_of(S.begin(), S.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Prints the count on standard output and gives 1 only when Strict is set and there is at least
// one warning.
int Summary(const std::string& File, const TWarnings& W, bool Strict) {
    std::cout << File << ": " << W.Count() << (W.Count() == 1 ? " warning" : " warnings") << "\n";
    return Strict && W.Count() > 0 ? 1 : 0;
}

// ------------------------------------------------------------ fetching

// The options both checks share for what they fetch.
struct TCheckFetch {
    // KeyText holds the --pub file's name until LoadFetchOptions replaces it with the key's text.
    // CAFile stays a file name.
    vesktool::TFetchOptions Fetch;
    // Only tests for a non-empty KeyText, so it is meaningful as "a key is loaded" only after
    // LoadFetchOptions succeeded.
    bool Signed() const { return !Fetch.KeyText.empty(); }
};

// Takes --pub and --ca-file at args[i]; false when args[i] is neither. Error
// receives a usage error.
bool FetchOption(const Args& args, size_t& i, TCheckFetch& Out, std::string& Error) {
    // Returns false for any other argument so the caller's chain goes on. With true, i has moved
    // onto the consumed value.
    if (args[i] != "--pub" && args[i] != "--ca-file") return false;
    // An absent or empty value is reported through Error, still with true, so the argument is not
    // treated as FILE.
    if (i + 1 >= args.size() || args[i + 1].empty()) {
        Error = args[i] + " needs a file";
        return true;
    }
    if (args[i] == "--pub")
        Out.Fetch.KeyText = args[++i]; // the file's name until LoadFetchOptions reads it
    else
        Out.Fetch.CAFile = args[++i];
    return true;
}

// Reads the public key file named by --pub; false after saying why.
bool LoadFetchOptions(TCheckFetch& Options) {
    // The certificate file only has to exist at this point.
    if (!Options.Fetch.CAFile.empty() && !vesk::FileExists(Options.Fetch.CAFile)) {
        vesktool::Fail("cannot open certificate file '" + Options.Fetch.CAFile + "'");
        return false;
    }
    // Without --pub, nothing more is needed.
    if (Options.Fetch.KeyText.empty()) return true;
    const std::string file = Options.Fetch.KeyText;
    std::string text, why;
    try {
        vesk::TFileStream f(file, vesk::fmOpenRead);
        // Reads up to 4096 bytes; anything past that is dropped before validation.
        text = f.ReadString(size_t(std::min<int64_t>(f.Size(), 4096)));
    } catch (const vesk::EVeskError&) {
        vesktool::Fail("cannot read public key '" + file + "'");
        return false;
    }
    // A temporary key validates the text and reports why it fails; the key itself is not kept.
    if (!vesk::TUpdateKey().Load(text, &why)) {
        vesktool::Fail("'" + file + "' holds no valid public key (" + why + ")");
        return false;
    }
    // KeyText now holds the key text that CheckLocalSignature and FetchTo load.
    Options.Fetch.KeyText = text;
    return true;
}

// A file of the server's folder checked against the FILE.sig beside it.
void CheckLocalSignature(const std::string& File, const TCheckFetch& Options, TWarnings& W) {
    // Does nothing without a loaded key.
    if (!Options.Signed()) return;
    vesk::TUpdateKey key;
    // The text passed Load in LoadFetchOptions, so its result is not checked here.
    key.Load(Options.Fetch.KeyText);
    const std::string sigFile = File + vesk::cSignatureSuffix;
    std::string signature;
    vesk::TUpdateDigest digest;
    // A missing FILE.sig and a bad one give different warnings. The bad case covers a file over
    // 4096 bytes, an unreadable one, a failed digest and a failed verification, tested in that
    // order.
    if (!vesk::FileExists(sigFile)) {
        W.Add(File, "no signature " + Quoted(sigFile) +
                        " beside it: with UpdateKey set the patcher refuses the file");
    } else if (vesk::FileSizeOf(sigFile) > 4096 || !ReadAll(sigFile, signature) ||
               !vesk::DigestFile(File, digest) || !key.Verify(digest, signature)) {
        W.Add(File, Quoted(sigFile) +
                        " is no valid signature of it by this key: with UpdateKey set the "
                        "patcher refuses the file");
    }
}

// Fetches FileURL + Name as the patcher does and says what arrived. The
// download stays in Scratch under Local for a caller that looks further.
std::optional<vesktool::TArchiveListing>
FetchArchive(const std::string& FileURL, const std::string& Name,
             const vesktool::TScratchDir& Scratch, const std::string& Local,
             const std::string& Place, TWarnings& W, std::string& Line,
             const TCheckFetch& Options) {
    // The encoded name is fetched, while shown is what appears in warnings.
    const std::string url = FileURL + vesk::URLEncode(Name);
    const std::string shown = vesk::URLForDisplay(url);
    const std::string local = Scratch.File(Local);
    const vesktool::TFetchResult r = vesktool::FetchTo(url, local, Options.Fetch);
    // A signature refusal also has Ok false, so it is tested first to be reported as refused
    // rather than missing.
    if (!r.Ok && !r.Signature.empty()) {
        Line = "refused (" + r.Signature + ")";
        W.Add(Place, Quoted(Name) + " fetched from " + shown + " is refused: " + r.Signature +
                         " (the patcher with this UpdateKey fails on it)");
        // Each failure removes the partial file, so only a listed archive is left under Local.
        vesk::DeleteFile(local);
        return std::nullopt;
    }
    if (!r.Ok) {
        Line = "missing (" + vesktool::DescribeFetch(url, r) + ")";
        W.Add(Place, Quoted(Name) + " cannot be fetched from " + shown + ": " +
                         vesktool::DescribeFetch(url, r));
        vesk::DeleteFile(local);
        return std::nullopt;
    }
    vesktool::TArchiveListing list;
    std::string why;
    if (!vesktool::ListArchive(local, list, why)) {
        // The byte count helps recognise what came instead, such as a small error page.
        Line = "no archive (" + std::to_string(r.Bytes) + " bytes)";
        W.Add(Place, Quoted(Name) + " fetched from " + shown + " (" + std::to_string(r.Bytes) +
                         " bytes) is " + why);
        vesk::DeleteFile(local);
        return std::nullopt;
    }
    const size_t n = list.Entries.size();
    // Example: "GRF archive 0x200, 1 entry, 512 bytes", with ", signature OK" appended when a key
    // was given.
    Line = list.Kind + ", " + std::to_string(n) + (n == 1 ? " entry" : " entries") + ", " +
           std::to_string(r.Bytes) + " bytes";
    if (Options.Signed()) Line += ", signature OK";
    return list;
}

// An announced program archive: fetched, recognised, and the program it
// carries (the first entry the patcher would take) checked against Sum.
void CheckProgramArchive(const std::string& FileURL, const std::string& What,
                         const std::string& Path, const std::string& Sum,
                         const vesktool::TScratchDir& Scratch, const std::string& Place,
                         TWarnings& W, const TCheckFetch& Options) {
    // An empty path means nothing is announced, so there is no output and no warning.
    if (Path.empty()) return;
    std::string line;
    const std::string local = "program.download";
    auto list = FetchArchive(FileURL, Path, Scratch, local, Place, W, line, Options);
    // The line stays open so the CRC-32 can be appended. Each branch below prints the newline.
    std::cout << What << " " << Path << ": " << line;
    if (list) {
        vesk::TStorageManager m;
        // With the scratch folder as game folder, the extracted program is written there and not
        // in a real install.
        m.SetGameDir(Scratch.Path());
        bool ok = false;
        // A throw during extraction is treated like a false result.
        try {
            ok = m.ExtractSingleFile(Scratch.File(local), "program.extracted");
        } catch (const std::exception&) {
            ok = false;
        }
        const std::string program = Scratch.File("program.extracted");
        // Both a failed call and a missing output file count as nothing extractable.
        if (!ok || !vesk::FileExists(program)) {
            std::cout << "\n";
            W.Add(Place, Quoted(Path) + " holds no program the patcher can extract");
        } else {
            const std::string crc = vesk::CRC32ToText(vesk::FileCRC32(program));
            std::cout << ", program CRC-32 " << crc << "\n";
            // A malformed Sum is left out of the comparison; such a sum gets its own warning in
            // RunRemoteCheck.
            if (IsChecksum(Sum) && !vesk::SameChecksum(crc, Sum))
                W.Add(Place, What + " " + Quoted(Path) + " carries a program with CRC-32 " + crc +
                                 ", not the announced " + Sum +
                                 ": the update fails and is tried again at every start");
        }
        // Both scratch files are deleted, because every call uses the same two names in one
        // folder.
        vesk::DeleteFile(program);
    } else {
        std::cout << "\n";
    }
    vesk::DeleteFile(Scratch.File(local));
}

// ------------------------------------------------------------ remote check

struct TRemoteLine {
    // The line number counted over every decoded line, blank and comment lines included.
    int Line = 0;
    // Kept as written for the warnings; the upper-cased key is the map key.
    std::string Key; // as written
    std::string Value;
};

// The key lines of a remote configuration by upper-case section and key,
// the first of each, with the warnings a reader of the lines can give.
struct TRemoteText {
    // Upper-case section name, then upper-case key, then the first line giving that key. A repeat
    // is never stored.
    std::map<std::string, std::map<std::string, TRemoteLine>> Sections;
    // The first header line of every section seen, unread ones too, so repeats and missing keys
    // can point there.
    std::map<std::string, int> SectionLines;
};

// The key names of each section by its upper-case name, from the reader's table.
const std::map<std::string, std::vector<std::string>>& RemoteKeys() {
    // Built once, on the first call, from RemoteSections; later calls return the same map.
    static const auto keys = [] {
        std::map<std::string, std::vector<std::string>> out;
        for (const vesk::TRemoteSectionSpec& s : vesk::RemoteSections())
            out.emplace(vesk::UpperAZ(std::string(s.Name)), vesk::RemoteKeyNames(s));
        return out;
    }();
    return keys;
}

// "client" N "_sum" / "_Name" / "_Path": N, or 0 for any other key.
int StarNumber(const std::string& Upper, std::string& Field) {
    // Upper must already be upper-case. "CLIENT12_PATH" gives 12 with Field "_PATH" when a
    // cStarFields entry matches it by SameTextAZ. "CLIENT_PATH", "CLIENT012_SUM" and
    // "CLIENT1000_SUM" give 0.
    if (Upper.compare(0, 6, "CLIENT") != 0) return 0;
    const size_t us = Upper.find('_', 6);
    // us == 6 means no digits stand between CLIENT and the underscore.
    if (us == std::string::npos || us == 6) return 0;
    const std::string digits = Upper.substr(6, us - 6);
    // A leading zero is refused so that each number has one spelling. With three digits at most,
    // the number stays below 1000.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        digits[0] == '0' || digits.size() > 3)
        return 0;
    Field = Upper.substr(us);
    if (std::none_of(vesk::cStarFields.begin(), vesk::cStarFields.end(),
                     [&](std::string_view F) { return vesk::SameTextAZ(F, Field); }))
        return 0;
    // The digits were checked above, so stoi cannot throw or overflow here.
    return std::stoi(digits);
}

// Reads the lines on its own, apart from TRemoteOptions, to report line numbers and what the
// reader passes over. Only the first occurrence of each section and key is stored.
TRemoteText ReadRemoteLines(const std::string& Label, const std::string& Bytes, TWarnings& W) {
    TRemoteText t;
    std::string current, currentShown;
    bool reading = false; // inside a section whose lines the patcher reads
    int lineNo = 0;
    // lineNo counts every decoded line, so the numbers in warnings count from the file's first
    // line.
    for (const std::string& raw : vesk::TMemIni::DecodeLines(Bytes)) {
        ++lineNo;
        const std::string line = Trimmed(raw);
        // Only ";" marks a comment here. A line starting with "#" is read like any other line.
        if (line.empty() || line[0] == ';') continue;
        // Any trimmed line framed by brackets is a header. The name inside is trimmed as well, so
        // "[ Main ]" becomes section MAIN.
        if (line.front() == '[' && line.back() == ']') {
            const std::string name = Trimmed(std::string_view(line).substr(1, line.size() - 2));
            current = vesk::UpperAZ(name);
            currentShown = name;
            // reading turns on only for the first occurrence of a known section. Key lines of a
            // repeated or unknown section are neither checked nor stored, since the header already
            // got its warning.
            reading = false;
            auto [it, fresh] = t.SectionLines.emplace(current, lineNo);
            if (!fresh) {
                W.AddLine(Label, lineNo,
                          "[" + name + "] appears again (first on line " +
                              std::to_string(it->second) + "): only the first one is read");
            } else if (!RemoteKeys().count(current)) {
                // Builds "[A], [B] and [C]". Before the third of three names, names.size() + 1 is
                // 3, equal to the section count, so " and " is used; before the second it is ", ".
                std::vector<std::string> names;
                std::string list;
                for (const vesk::TRemoteSectionSpec& r : vesk::RemoteSections()) {
                    if (!names.empty())
                        list += names.size() + 1 == vesk::RemoteSections().size() ? " and " : ", ";
                    list += "[" + std::string(r.Name) + "]";
                    names.emplace_back(r.Name);
                }
                W.AddLine(Label, lineNo,
                          "section [" + name + "] is read by nothing (the sections are " + list +
                              ")" + vesktool::DidYouMean(name, names));
            } else {
                reading = true;
            }
            continue;
        }
        // current stays empty until the first header, so key lines above it are reported.
        if (current.empty()) {
            W.AddLine(Label, lineNo, "a line before the first section is read by nothing");
            continue;
        }
        if (!reading) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            W.AddLine(Label, lineNo, "a line without \"=\" is read by nothing");
            continue;
        }
        // The split is at the first "=", so a value may contain "=". Both halves are trimmed.
        TRemoteLine l{lineNo, Trimmed(std::string_view(line).substr(0, eq)),
                      Trimmed(std::string_view(line).substr(eq + 1))};
        const std::string upper = vesk::UpperAZ(l.Key);
        // operator[] creates the key map on first use. reading guarantees the section is in
        // RemoteKeys, so at() below cannot throw.
        auto& keys = t.Sections[current];
        if (auto it = keys.find(upper); it != keys.end()) {
            W.AddLine(Label, lineNo,
                      l.Key + " is given again (first on line " + std::to_string(it->second.Line) +
                          "): only the first line is read");
            continue;
        }
        const auto& known = RemoteKeys().at(current);
        std::string field;
        // [Stars] also takes numbered clientN_ keys, which the table cannot list. Their number is
        // checked against clients later, in RunRemoteCheck.
        const bool isKnown =
            std::any_of(known.begin(), known.end(),
                        [&](const std::string& k) { return vesk::UpperAZ(k) == upper; }) ||
            (current == "STARS" && StarNumber(upper, field) > 0);
        if (!isKnown) {
            W.AddLine(Label, lineNo,
                      l.Key + " is not read in [" + currentShown + "]" +
                          vesktool::DidYouMean(l.Key, known));
            continue;
        }
        // A quote at either end warns: 'x, x" and "x" all do.
        if (!l.Value.empty() && (l.Value.front() == '\'' || l.Value.front() == '"' ||
                                 l.Value.back() == '\'' || l.Value.back() == '"'))
            W.AddLine(Label, lineNo,
                      l.Key + "=" + l.Value +
                          ": quotes are part of the value in the remote configuration (unlike "
                          "in config.ini); write the value without them");
        // Only keys that passed every test are stored. A repeated unknown key therefore warns as
        // unknown again, not as repeated.
        keys.emplace(upper, std::move(l));
    }
    return t;
}

// Reads the same bytes twice: ReadRemoteLines sees the lines as written, and TRemoteOptions gives
// the values the patcher ends up with, which the warnings quote.
int RunRemoteCheck(const Args& args) {
    const vesktool::Command& self = Self("remote check");
    std::string file, url, optionError;
    bool urlGiven = false, strict = false;
    TCheckFetch fetch;
    for (size_t i = 0; i < args.size(); ++i) {
        if (FetchOption(args, i, fetch, optionError)) {
            if (!optionError.empty()) return vesktool::UsageError(self, optionError);
        } else if (args[i] == "--strict") {
            strict = true;
        } else if (args[i] == "--url") {
            if (i + 1 >= args.size()) return vesktool::UsageError(self, "--url needs an address");
            url = args[++i];
            urlGiven = true;
        } else if (file.empty() && args[i].rfind("--", 0) != 0) {
            file = args[i];
        } else {
            return vesktool::UsageError(self, "unexpected argument \"" + args[i] + "\"");
        }
    }
    if (file.empty()) return vesktool::UsageError(self, "FILE expected");
    std::string bytes;
    // A file that exists but cannot be read raises out of ReadAll here.
    if (!ReadAll(file, bytes)) return vesktool::Fail(file + ": no such file");
    if (!LoadFetchOptions(fetch)) return 1;

    TWarnings w;
    CheckLocalSignature(file, fetch, w);
    // The signature warning comes first, before the line warnings.
    const TRemoteText t = ReadRemoteLines(file, bytes, w);
    // Sec must be upper-case because Sections is keyed that way. Key is upper-cased here, so
    // callers may spell keys as in the table.
    auto get = [&](const char* Sec, const char* Key) -> const TRemoteLine* {
        auto s = t.Sections.find(Sec);
        if (s == t.Sections.end()) return nullptr;
        auto k = s->second.find(vesk::UpperAZ(Key));
        return k == s->second.end() ? nullptr : &k->second;
    };
    auto value = [&](const char* Sec, const char* Key) {
        const TRemoteLine* l = get(Sec, Key);
        return l ? l->Value : std::string();
    };
    // Points at the key's line, else at its section's header, else at the file alone. A missing
    // policy_msg in a present [Main] gets the [Main] line.
    auto at = [&](const char* Sec, const char* Key) {
        const TRemoteLine* l = get(Sec, Key);
        if (l) return file + " line " + std::to_string(l->Line);
        auto s = t.SectionLines.find(Sec);
        return s == t.SectionLines.end() ? file : file + " line " + std::to_string(s->second);
    };

    // TRemoteOptions reads the same bytes from memory, so its values include the defaults the
    // patcher falls back to.
    vesk::TMemoryStream data(bytes);
    vesk::TRemoteOptions r(data);
    r.Load();
    const std::string sep = vesk::UserDecimalSeparator();
    // Every Boolean of the reader's table, in its order.
    for (const vesk::TRemoteSectionSpec& sec : vesk::RemoteSections())
        for (const vesk::TRemoteKeySpec& k : sec.Keys) {
            // Only Booleans are checked in this loop.
            if (k.Kind != vesk::rvBool) continue;
            const std::string upperSec = vesk::UpperAZ(std::string(sec.Name));
            const std::string key(k.Key);
            const TRemoteLine* l = get(upperSec.c_str(), key.c_str());
            // Empty values are not judged here.
            if (!l || l->Value.empty()) continue;
            // A value counts as understood when the result does not depend on the default. "no"
            // gives true with default true and false with default false, so it warns; "1" gives
            // true both times.
            if (vesk::RemoteStrToBool(l->Value, true, sep) !=
                vesk::RemoteStrToBool(l->Value, false, sep))
                w.Add(at(upperSec.c_str(), key.c_str()),
                      l->Key + "=" + l->Value +
                          " is not understood (write true, false, 1 or 0), so " + l->Key +
                          " keeps its default, " + (k.Default ? "true" : "false") + ": " +
                          std::string(k.KeptDefault));
        }
    // The trimmed text is parsed again to judge it, and the warning quotes r.Connections(), the
    // count the reader settled on: for example "0" or "four".
    if (const TRemoteLine* l = get("MAIN", "Connections"); l && !l->Value.empty()) {
        int32_t n = 0;
        const bool number = vesk::TryStrToInt(Trimmed(l->Value), n);
        if (!number || n < 1 || n > vesk::cMaxConnections)
            w.Add(at("MAIN", "Connections"),
                  l->Key + "=" + l->Value + " is not a number from 1 to " +
                      std::to_string(vesk::cMaxConnections) + ", so the patcher downloads " +
                      std::to_string(r.Connections()) + " patch" +
                      (r.Connections() == 1 ? "" : "es") + " at once");
    }
    // Only with patching refused: an empty or control-only policy_msg leaves players without a
    // reason.
    if (!r.Allow() && Trimmed(r.Policy_Msg()).empty())
        w.Add(at("MAIN", "policy_msg"),
              "patching is refused (allow) and policy_msg is empty: players see no reason");

    const std::string fileURL = r.FileURL();
    // file_url matters only when something is to be downloaded: a patch list, a client or patcher
    // path, or [Stars] programs.
    const bool needsFiles = !r.PatchList().empty() || !r.ClientPath().empty() ||
                            !r.PatcherPath().empty() || r.StarCount() > 0;
    // file_url and its alternatives are checked alike.
    auto checkURL = [&](const std::string& Key, const std::string& URL) {
        // A URL that begins with a quote is not judged here, because ReadRemoteLines already
        // warned about the quotes.
        const bool quoted = !URL.empty() && (URL.front() == '\'' || URL.front() == '"');
        if (quoted) return;
        if (!vesk::NetworkModeOf(URL))
            w.Add(at("MAIN", Key.c_str()), Key + " " + Quoted(URL) +
                                               " starts with none of http://, https://, ftp:// "
                                               "and file:// (in lower case): the patcher "
                                               "has no client for it");
        else if (URL.back() != '/')
            w.Add(at("MAIN", Key.c_str()), Key + " " + Quoted(URL) +
                                               " does not end with \"/\": a patch 1.gpf is "
                                               "fetched from " +
                                               Quoted(URL + "1.gpf"));
    };
    // The alternatives, file_url2 up to cMaxHosts, are taken from the raw lines and trimmed, since
    // only whether any is set matters here.
    bool anyAlternative = false;
    for (int n = 2; n <= vesk::cMaxHosts; ++n)
        anyAlternative = anyAlternative ||
                         !Trimmed(value("MAIN", ("file_url" + std::to_string(n)).c_str())).empty();
    // With an alternative set, no warning is given here, because each alternative's own warning
    // below says file_url is empty.
    if (fileURL.empty()) {
        // With an alternative set, its own warning says what is missing.
        if (needsFiles && !anyAlternative)
            w.Add(at("MAIN", "file_url"), "file_url is empty: nothing can be downloaded");
    } else {
        checkURL("file_url", fileURL);
    }
    for (int n = 2; n <= vesk::cMaxHosts; ++n) {
        const std::string key = "file_url" + std::to_string(n);
        const std::string alternative = Trimmed(value("MAIN", key.c_str()));
        if (alternative.empty()) continue;
        checkURL(key, alternative);
        if (fileURL.empty())
            w.Add(at("MAIN", key.c_str()),
                  key + " is set but file_url is empty: patchers that read only file_url "
                        "download nothing");
    }
    // Warns whenever PatchList is empty, whatever else is set.
    if (r.PatchList().empty())
        w.Add(at("PATCH", "PatchList"),
              "[Patch] PatchList is empty: the patcher fetches RootURL itself as the patch list");

    // A sum and its path belong together. A malformed sum never matches, and Effect names the
    // result; a sum without a path cannot be acted on; a path without a sum is never compared.
    auto program = [&](const char* SumKey, const char* PathKey, const std::string& Effect) {
        const std::string sum = Trimmed(value("PATCH", SumKey));
        const std::string path = Trimmed(value("PATCH", PathKey));
        if (!sum.empty() && !IsChecksum(sum))
            w.Add(at("PATCH", SumKey), std::string(SumKey) + " " + Quoted(sum) +
                                           " is not eight hexadecimal digits: it never matches, "
                                           "so " +
                                           Effect);
        if (!sum.empty() && path.empty())
            w.Add(at("PATCH", SumKey), std::string(SumKey) + " is set but " + PathKey +
                                           " is empty: a program that differs is not replaced");
        if (sum.empty() && !path.empty())
            w.Add(at("PATCH", PathKey), std::string(PathKey) + " is set but " + SumKey +
                                            " is empty: the program is never checked");
    };
    program("ClientSum", "ClientPath", "the client is replaced at every start");
    program("PatcherSum", "PatcherPath", "the patcher updates itself at every start");

    // The warning for a number outside 0 to 255 quotes r.StarCount(), the count the reader turned
    // it into.
    if (const TRemoteLine* c = get("STARS", "clients")) {
        int32_t n = 0;
        if (!vesk::TryStrToInt(c->Value, n))
            w.Add(at("STARS", "clients"),
                  "clients=" + c->Value + " is not a number: no further program is kept");
        else if (n < 0 || n > 255)
            w.Add(at("STARS", "clients"),
                  "clients=" + c->Value + " becomes " + std::to_string(int(r.StarCount())) +
                      " (0 to " + std::to_string(vesk::cMaxStars) + " further programs)");
    }
    // ReadRemoteLines stored every well-formed clientN_ key, so any key numbered above stars is
    // reported on its own line. Other keys give 0 and pass.
    const int stars = r.StarCount();
    if (auto s = t.Sections.find("STARS"); s != t.Sections.end()) {
        for (const auto& [upper, l] : s->second) {
            std::string field;
            const int n = StarNumber(upper, field);
            if (n > stars)
                w.AddLine(file, l.Line,
                          l.Key + " is beyond clients=" + std::to_string(stars) + ": not read");
        }
    }
    // For each counted program every field of cStarFields must be set. The field at index 0 is the
    // sum, and its form is checked as well.
    for (int n = 1; n <= stars; ++n) {
        const std::string p = "client" + std::to_string(n);
        for (const std::string_view field : vesk::cStarFields) {
            const std::string key = p + std::string(field);
            if (Trimmed(value("STARS", key.c_str())).empty())
                w.Add(at("STARS", "clients"), "[Stars] " + key +
                                                  " is missing or empty: further program " +
                                                  std::to_string(n) + " is not kept up to date");
        }
        const std::string sumKey = p + std::string(vesk::cStarFields[0]);
        const std::string sum = Trimmed(value("STARS", sumKey.c_str()));
        if (!sum.empty() && !IsChecksum(sum))
            w.Add(at("STARS", sumKey.c_str()),
                  sumKey + " " + Quoted(sum) +
                      " is not eight hexadecimal digits: it never matches");
    }

    // Fetching happens only with --url, and from that address, not from file_url. All programs
    // share one scratch folder, which CheckProgramArchive clears after each.
    if (urlGiven) {
        vesktool::TScratchDir scratch;
        const std::string place = file;
        CheckProgramArchive(url, "ClientPath", r.ClientPath(), r.ClientSum(), scratch,
                            at("PATCH", "ClientPath"), w, fetch);
        CheckProgramArchive(url, "PatcherPath", r.PatcherPath(), r.PatcherSum(), scratch,
                            at("PATCH", "PatcherPath"), w, fetch);
        // Star keys count from 1, so entry n is client(n+1)_Path. Path and sum are trimmed before
        // use.
        for (size_t n = 0; n < r.Stars().size(); ++n) {
            const std::string key = "client" + std::to_string(n + 1) + "_Path";
            CheckProgramArchive(url, key, Trimmed(r.Stars()[n].Path), Trimmed(r.Stars()[n].Sum),
                                scratch, at("STARS", key.c_str()), w, fetch);
        }
    }
    return Summary(file, w, strict);
}

// ------------------------------------------------------------ patch list check

// ------------------------------------------------------------ patch list check

int RunPatchListCheck(const Args& args) {
    // Arguments are taken as in remote check, plus --remote. Self must find "patchlist check" as
    // it is registered below.
    const vesktool::Command& self = Self("patchlist check");
    std::string file, url, remote, optionError;
    bool strict = false;
    TCheckFetch fetch;
    for (size_t i = 0; i < args.size(); ++i) {
        if (FetchOption(args, i, fetch, optionError)) {
            if (!optionError.empty()) return vesktool::UsageError(self, optionError);
        } else if (args[i] == "--strict") {
            strict = true;
        } else if (args[i] == "--url") {
            if (i + 1 >= args.size()) return vesktool::UsageError(self, "--url needs an address");
            url = args[++i];
        } else if (args[i] == "--remote") {
            if (i + 1 >= args.size()) return vesktool::UsageError(self, "--remote needs a file");
            remote = args[++i];
        } else if (file.empty() && args[i].rfind("--", 0) != 0) {
            file = args[i];
        } else {
            return vesktool::UsageError(self, "unexpected argument \"" + args[i] + "\"");
        }
    }
    if (file.empty()) return vesktool::UsageError(self, "FILE expected");
    std::string bytes;
    if (!ReadAll(file, bytes)) return vesktool::Fail(file + ": no such file");
    if (!LoadFetchOptions(fetch)) return 1;
    // options stays empty without --remote, and whether it is set later decides whether program
    // archives are checked.
    std::unique_ptr<vesk::TRemoteOptions> options;
    if (!remote.empty()) {
        std::string rb;
        if (!ReadAll(remote, rb)) return vesktool::Fail(remote + ": no such file");
        vesk::TMemoryStream s(rb);
        options = std::make_unique<vesk::TRemoteOptions>(s);
        options->Load();
        // An explicit --url wins over the remote's file_url. With --remote and both empty the
        // check stops; with no --remote, an empty url only means nothing is fetched.
        if (url.empty()) url = options->FileURL();
        if (url.empty()) return vesktool::Fail(remote + ": file_url is empty; give --url");
    }

    TWarnings w;
    // With a key loaded, the list and the remote configuration are each checked against their own
    // .sig.
    CheckLocalSignature(file, fetch, w);
    if (!remote.empty()) CheckLocalSignature(remote, fetch, w);
    struct TEntry {
        uint32_t ID;
        std::string Name;
        int Line;
    };
    std::vector<TEntry> entries;
    std::map<uint32_t, int> seen;
    // The decoded, split text gives the per-line warnings. TPatchList below parses the raw bytes
    // as the patcher does.
    const std::string text = vesk::DecodeTextBytes(bytes);
    int lineNo = 0;
    for (std::string_view line : vesk::SplitLines(text)) {
        ++lineNo;
        // Only plEntry leaves the switch with break. Every other kind continues the loop, so the
        // code after the switch sees entries only.
        const vesk::TPatchLine l = vesk::ReadPatchLine(line);
        const std::string field(l.Field);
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
        // A number above the 32-bit range is kept at its maximum, and this warning says so.
        if (l.Clamped) w.AddLine(file, lineNo, "number " + field + " is read as 4294967295");
        // A repeat is tested before order, so a number that is both repeated and lower gets only
        // the repeat warning. Order is judged against the last entry kept: 5 after 7 warns that
        // holders of 7 never get 5.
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
        // emplace keeps the first line of a repeated number. Repeats are still listed and fetched,
        // since the patcher applies both.
        seen.emplace(id, lineNo);
        entries.push_back({id, name, lineNo});
    }
    // The patcher's own parser judges the list as a whole, whatever the line warnings said.
    vesk::TPatchList list;
    if (!list.LoadFromText(bytes))
        w.Add(file, "the list makes no entry and reads like an HTML page or binary data: the "
                    "patcher stops with \"Patch list parsing error.\"");

    // Without an address the entries are only listed, and nothing is fetched.
    if (url.empty()) {
        for (const auto& e : entries)
            std::cout << e.ID << " " << e.Name << "\n";
        return Summary(file, w, strict);
    }
    vesktool::TScratchDir scratch;
    for (const auto& e : entries) {
        std::string line;
        // Every patch reuses "patch.download". The listing is not kept, so the file is removed at
        // once, and the line is printed whether or not the fetch succeeded.
        FetchArchive(url, e.Name, scratch, "patch.download",
                     file + " line " + std::to_string(e.Line), w, line, fetch);
        vesk::DeleteFile(scratch.File("patch.download"));
        std::cout << e.ID << " " << e.Name << ": " << line << "\n";
    }
    // Program archives are checked only with --remote. Their warnings name the remote file, with
    // no line numbers.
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
    return Summary(file, w, strict);
}

} // namespace

// These names are the ones Self looks up, so each must match its Self call exactly.
VESK_COMMAND("remote check", "warn about mistakes in a remote configuration file",
             kRemoteCheckUsage, RunRemoteCheck);
VESK_COMMAND("patchlist check", "warn about mistakes in a patch list, fetch the patches it names",
             kPatchListCheckUsage, RunPatchListCheck);
