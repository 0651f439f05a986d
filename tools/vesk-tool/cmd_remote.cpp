// The remote configuration: what the patcher reads from it ("remote") and
// the operator's check of it ("remote check"), with the archives it announces
// fetched through the patcher's own clients.
#include "Command.h"
#include "Inspect.h"
#include "ServerChecks.h"

#include "config/LibConfigStream.h"
#include "config/RemoteOptions.h"
#include "config/Value.h"
#include "patch/NetworkComponent.h"
#include "platform/CodePage.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "platform/UserLanguage.h"

#include <algorithm>
#include <iostream>
#include <map>

using vesktool::Args;
using vesktool::CheckLocalSignature;
using vesktool::CheckProgramArchive;
using vesktool::IsChecksum;
using vesktool::Quoted;
using vesktool::Summary;
using vesktool::TCheckFetch;
using vesktool::Trimmed;
using vesktool::TWarnings;

namespace {

const char* kRemoteUsage = "usage: vesk-tool remote FILE\n"
                           "\n"
                           "Reads a remote configuration file as the patcher does and prints\n"
                           "every option as a name=value line, then each further client program.";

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

// Loads the file with TRemoteOptions and prints the values the reader settled on, Booleans as true
// or false, then a sum, name and path line for each loaded further client.
int RemoteCommand(const vesktool::Args& args) {
    const vesktool::Command* self = &vesktool::Registered("remote");
    // Exactly one argument is accepted, and one starting with "--" is treated as a misplaced
    // option rather than a file name.
    if (args.size() != 1 || args[0].rfind("--", 0) == 0)
        return vesktool::UsageError(*self, "expects exactly one FILE");
    if (!vesk::FileExists(args[0])) return vesktool::Fail(args[0] + ": no such file");
    vesk::TFileStream file(args[0], vesk::fmOpenRead);
    vesk::TRemoteOptions r(file);
    r.Load();
    auto flag = [](bool b) { return b ? "true" : "false"; };
    // The int cast makes StarCount print as a number even when its type is character-sized.
    std::cout << "Allow=" << flag(r.Allow()) << "\n"
              << "Policy_Msg=" << r.Policy_Msg() << "\n"
              << "FileURL=" << r.FileURL() << "\n"
              << "ForceStart=" << flag(r.ForceStart()) << "\n"
              << "ClientSum=" << r.ClientSum() << "\n"
              << "ClientPath=" << r.ClientPath() << "\n"
              << "PatcherSum=" << r.PatcherSum() << "\n"
              << "PatcherPath=" << r.PatcherPath() << "\n"
              << "PatchList=" << r.PatchList() << "\n"
              << "StarCount=" << int(r.StarCount()) << "\n";
    // Further clients are numbered from 1 in the file, so index n prints as client(n+1).
    for (size_t n = 0; n < r.Stars().size(); ++n) {
        const std::string p = "client" + std::to_string(n + 1);
        std::cout << p << "_sum=" << r.Stars()[n].Sum << "\n"
                  << p << "_Name=" << r.Stars()[n].Name << "\n"
                  << p << "_Path=" << r.Stars()[n].Path << "\n";
    }
    return 0;
}

// One key line as the check saw it: its line number, the key in its written case and the trimmed
// value.
struct TRemoteLine {
    int Line = 0;
    std::string Key; // as written
    std::string Value;
};

// The key lines of a remote configuration by upper-case section and key,
// the first of each, with the warnings a reader of the lines can give.
struct TRemoteText {
    // Section and key are both upper case. Only the first line of each key is stored, because
    // later repeats are warned about and dropped.
    std::map<std::string, std::map<std::string, TRemoteLine>> Sections;
    // Line of the first header of every section, unread ones included, so warnings about missing
    // keys can point at their section.
    std::map<std::string, int> SectionLines;
};

// The key names of each section by its upper-case name, from the reader's table.
const std::map<std::string, std::vector<std::string>>& RemoteKeys() {
    // Built once from RemoteSections on the first call, so the check knows exactly the keys the
    // reader's table lists.
    static const auto keys = [] {
        std::map<std::string, std::vector<std::string>> out;
        for (const vesk::TRemoteSectionSchema& s : vesk::RemoteSections())
            out.emplace(vesk::UpperAZ(std::string(s.Name)), vesk::RemoteKeyNames(s));
        return out;
    }();
    return keys;
}

// "client" N "_sum" / "_Name" / "_Path": N, or 0 for any other key.
int StarNumber(const std::string& Upper, std::string& Field) {
    // Expects upper-case input. For example, "CLIENT12_PATH" gives digits "12" and field "_PATH",
    // and returns 12 when that field matches a cStarFields entry ignoring case.
    if (Upper.compare(0, 6, "CLIENT") != 0) return 0;
    const size_t us = Upper.find('_', 6);
    // An underscore right after CLIENT means there are no digits, as in "CLIENT_SUM".
    if (us == std::string::npos || us == 6) return 0;
    const std::string digits = Upper.substr(6, us - 6);
    // A leading zero or more than three digits is refused, so "CLIENT01_SUM" and "CLIENT1000_SUM"
    // are no star keys. The three-digit limit also keeps stoi far from overflow.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        digits[0] == '0' || digits.size() > 3)
        return 0;
    // Field keeps the underscore, so it is compared against the whole suffix.
    Field = Upper.substr(us);
    if (std::none_of(vesk::cStarFields.begin(), vesk::cStarFields.end(),
                     [&](std::string_view F) { return vesk::SameTextAZ(F, Field); }))
        return 0;
    return std::stoi(digits);
}

// Walks the decoded lines while tracking the current section. It records first headers and first
// key lines, and adds a numbered warning for each repeated or unknown header, stray line, repeated
// or unknown key, and quoted value.
TRemoteText ReadRemoteLines(const std::string& Label, const std::string& Bytes, TWarnings& W) {
    TRemoteText t;
    std::string current, currentShown;
    bool reading = false; // inside a section whose lines the patcher reads
    int lineNo = 0;
    // lineNo counts every decoded line, blank and comment lines included, so it matches the line
    // an editor shows.
    for (const std::string& raw : vesk::TMemIni::DecodeLines(Bytes)) {
        ++lineNo;
        const std::string line = Trimmed(raw);
        if (line.empty() || line[0] == ';') continue;
        // Both brackets are needed after trimming, so "[Main" is handled as a key line.
        if (line.front() == '[' && line.back() == ']') {
            const std::string name = Trimmed(std::string_view(line).substr(1, line.size() - 2));
            current = vesk::UpperAZ(name);
            currentShown = name;
            // reading is reset on every header, so lines of a repeated or unknown section are
            // skipped even when the section before was read.
            reading = false;
            auto [it, fresh] = t.SectionLines.emplace(current, lineNo);
            if (!fresh) {
                W.AddLine(Label, lineNo,
                          "[" + name + "] appears again (first on line " +
                              std::to_string(it->second) + "): only the first one is read");
            } else if (!RemoteKeys().count(current)) {
                // Builds a list such as "[A], [B] and [C]". With three sections, the second gets
                // ", " because names holds one entry and 1 + 1 != 3, and the third gets " and "
                // because 2 + 1 == 3.
                std::vector<std::string> names;
                std::string list;
                for (const vesk::TRemoteSectionSchema& r : vesk::RemoteSections()) {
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
        // current is empty only before the first header.
        if (current.empty()) {
            W.AddLine(Label, lineNo, "a line before the first section is read by nothing");
            continue;
        }
        // Lines of ignored sections get no warning of their own; the header's warning covers them.
        if (!reading) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            W.AddLine(Label, lineNo, "a line without \"=\" is read by nothing");
            continue;
        }
        // Splits at the first "=", so a value may itself contain "=".
        TRemoteLine l{lineNo, Trimmed(std::string_view(line).substr(0, eq)),
                      Trimmed(std::string_view(line).substr(eq + 1))};
        const std::string upper = vesk::UpperAZ(l.Key);
        // operator[] creates the section's key map on its first key.
        auto& keys = t.Sections[current];
        if (auto it = keys.find(upper); it != keys.end()) {
            W.AddLine(Label, lineNo,
                      l.Key + " is given again (first on line " + std::to_string(it->second.Line) +
                          "): only the first line is read");
            continue;
        }
        // at() cannot throw here, because reading is true only for sections found in RemoteKeys.
        const auto& known = RemoteKeys().at(current);
        std::string field;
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
        // A quote at either end triggers the warning, and the key is still stored with its quotes.
        if (!l.Value.empty() && (l.Value.front() == '\'' || l.Value.front() == '"' ||
                                 l.Value.back() == '\'' || l.Value.back() == '"'))
            W.AddLine(Label, lineNo,
                      l.Key + "=" + l.Value +
                          ": quotes are part of the value in the remote configuration (unlike "
                          "in config.ini); write the value without them");
        keys.emplace(upper, std::move(l));
    }
    return t;
}

// Warnings are gathered in stages: the signature beside the file, then the line reading, then the
// checks of effective values (Booleans, Connections, policy, file_url, program sums and [Stars]),
// and with --url the fetched archives. Summary reports them and picks the exit code.
int RunRemoteCheck(const Args& args) {
    const vesktool::Command& self = vesktool::Registered("remote check");
    vesktool::TCheckArgs a;
    // A non-negative result from TakeCheckArgs ends the run with that code; otherwise a holds the
    // arguments and the file's bytes.
    if (const int rc = vesktool::TakeCheckArgs(self, args, false, a); rc >= 0) return rc;
    const std::string &file = a.File, &url = a.URL, &bytes = a.Bytes;
    const TCheckFetch& fetch = a.Fetch;
    const bool urlGiven = a.URLGiven, strict = a.Strict;

    TWarnings w;
    CheckLocalSignature(file, fetch, w);
    const TRemoteText t = ReadRemoteLines(file, bytes, w);
    // Sec must already be the upper-case section name, because Sections is keyed that way; Key is
    // upper-cased here.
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
    // Points a warning at the key's line, else at its section's header line, else at the file
    // alone.
    auto at = [&](const char* Sec, const char* Key) {
        const TRemoteLine* l = get(Sec, Key);
        if (l) return file + " line " + std::to_string(l->Line);
        auto s = t.SectionLines.find(Sec);
        return s == t.SectionLines.end() ? file : file + " line " + std::to_string(s->second);
    };

    // The same bytes are parsed by the patcher's reader, so effective values and defaults can be
    // compared with what was written.
    vesk::TMemoryStream data(bytes);
    vesk::TRemoteOptions r(data);
    r.Load();
    const std::string sep = vesk::UserDecimalSeparator();
    // Every Boolean of the reader's table, in its order.
    for (const vesk::TRemoteSectionSchema& sec : vesk::RemoteSections())
        for (const vesk::TRemoteKeyRule& k : sec.Keys) {
            if (k.Kind != vesk::rvBool) continue;
            const std::string upperSec = vesk::UpperAZ(std::string(sec.Name));
            const std::string key(k.Key);
            const TRemoteLine* l = get(upperSec.c_str(), key.c_str());
            if (!l || l->Value.empty()) continue;
            // A value counts as understood exactly when parsing with default true and with default
            // false agree. "no" gives true and then false, so it is warned about.
            if (vesk::RemoteStrToBool(l->Value, true, sep) !=
                vesk::RemoteStrToBool(l->Value, false, sep))
                w.Add(at(upperSec.c_str(), key.c_str()),
                      l->Key + "=" + l->Value +
                          " is not understood (write true, false, 1 or 0), so " + l->Key +
                          " keeps its default, " + (k.Default ? "true" : "false") + ": " +
                          std::string(k.KeptDefault));
        }
    // A value that does not parse or lies outside 1..cMaxConnections is warned about, quoting
    // r.Connections(), the count the reader actually uses.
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
    // Warned only when allow is false and policy_msg is empty or blank.
    if (!r.Allow() && Trimmed(r.Policy_Msg()).empty())
        w.Add(at("MAIN", "policy_msg"),
              "patching is refused (allow) and policy_msg is empty: players see no reason");

    const std::string fileURL = r.FileURL();
    // file_url only matters when something has to be downloaded.
    const bool needsFiles = !r.PatchList().empty() || !r.ClientPath().empty() ||
                            !r.PatcherPath().empty() || r.StarCount() > 0;
    // file_url and its alternatives are checked alike.
    auto checkURL = [&](const std::string& Key, const std::string& URL) {
        // Quoted URLs get nothing more here, because ReadRemoteLines already warned about the
        // quotes.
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
    bool anyAlternative = false;
    // Alternatives run from file_url2 up to file_url followed by cMaxHosts.
    for (int n = 2; n <= vesk::cMaxHosts; ++n)
        anyAlternative = anyAlternative ||
                         !Trimmed(value("MAIN", ("file_url" + std::to_string(n)).c_str())).empty();
    if (fileURL.empty()) {
        // With an alternative set, its own warning says what is missing.
        if (needsFiles && !anyAlternative)
            w.Add(at("MAIN", "file_url"), "file_url is empty: nothing can be downloaded");
    } else {
        checkURL("file_url", fileURL);
    }
    // Each non-empty alternative gets the same scheme and slash checks, plus a warning of its own
    // when file_url is empty.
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
    if (r.PatchList().empty())
        w.Add(at("PATCH", "PatchList"),
              "[Patch] PatchList is empty: the patcher fetches RootURL itself as the patch list");

    // Shared by the client and patcher pairs. A malformed sum, a sum without a path and a path
    // without a sum each get their own warning, and Effect says what a never-matching sum causes.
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

    // clients must parse as a number. Outside 0..255, the warning quotes the count r.StarCount()
    // settled on.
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
    const int stars = r.StarCount();
    // StarNumber gives 0 for "clients" and for other keys, so only numbered star keys above the
    // effective count are warned about.
    if (auto s = t.Sections.find("STARS"); s != t.Sections.end()) {
        for (const auto& [upper, l] : s->second) {
            std::string field;
            const int n = StarNumber(upper, field);
            if (n > stars)
                w.AddLine(file, l.Line,
                          l.Key + " is beyond clients=" + std::to_string(stars) + ": not read");
        }
    }
    // Each kept further program needs every cStarFields entry set, and each missing one is placed
    // at the clients line.
    for (int n = 1; n <= stars; ++n) {
        const std::string p = "client" + std::to_string(n);
        for (const std::string_view field : vesk::cStarFields) {
            const std::string key = p + std::string(field);
            if (Trimmed(value("STARS", key.c_str())).empty())
                w.Add(at("STARS", "clients"), "[Stars] " + key +
                                                  " is missing or empty: further program " +
                                                  std::to_string(n) + " is not kept up to date");
        }
        // The first star field is the one checked as a checksum.
        const std::string sumKey = p + std::string(vesk::cStarFields[0]);
        const std::string sum = Trimmed(value("STARS", sumKey.c_str()));
        if (!sum.empty() && !IsChecksum(sum))
            w.Add(at("STARS", sumKey.c_str()),
                  sumKey + " " + Quoted(sum) +
                      " is not eight hexadecimal digits: it never matches");
    }

    // Archives are fetched only with --url: ClientPath, PatcherPath and each star path, each with
    // its announced sum, into one scratch folder shared by all fetches.
    if (urlGiven) {
        vesktool::TScratchDir scratch;
        const std::string place = file;
        CheckProgramArchive(url, "ClientPath", r.ClientPath(), r.ClientSum(), scratch,
                            at("PATCH", "ClientPath"), w, fetch);
        CheckProgramArchive(url, "PatcherPath", r.PatcherPath(), r.PatcherSum(), scratch,
                            at("PATCH", "PatcherPath"), w, fetch);
        for (size_t n = 0; n < r.Stars().size(); ++n) {
            const std::string key = "client" + std::to_string(n + 1) + "_Path";
            CheckProgramArchive(url, key, Trimmed(r.Stars()[n].Path), Trimmed(r.Stars()[n].Sum),
                                scratch, at("STARS", key.c_str()), w, fetch);
        }
    }
    // Summary reports the warnings; with strict set, any warning makes the exit code fail.
    return Summary(file, w, strict);
}

} // namespace

VESK_COMMAND("remote", "print the options of a remote configuration file", kRemoteUsage,
             RemoteCommand);
// Registered under the two-word name that Registered here and RunCommand in publish look up.
VESK_COMMAND("remote check", "warn about mistakes in a remote configuration file",
             kRemoteCheckUsage, RunRemoteCheck);
