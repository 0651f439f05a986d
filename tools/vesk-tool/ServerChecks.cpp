/*
 * Supplies the steps the server-folder checks share: reading a file whole, judging a name, taking
 * the fetch options, checking a local signature and fetching announced archives. TakeCheckArgs
 * walks the arguments and hands --pub and --ca-file to FetchOption, which only records the key
 * file's name in KeyText. LoadFetchOptions must then run, because it swaps that name for the key's
 * text, and CheckLocalSignature and FetchTo take KeyText as the key itself. FetchArchive downloads
 * through FetchTo into a scratch folder and lists what arrived; CheckProgramArchive builds on it
 * to extract the program and compare its CRC-32. Every finding goes into the caller's TWarnings,
 * and Summary turns their count into the exit code.
 */
#include "ServerChecks.h"

#include "patch/NetworkComponent.h"
#include "patch/UpdateSignature.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "storage/Crc32.h"
#include "storage/StorageManager.h"

#include <algorithm>
#include <iostream>

namespace vesktool {

namespace {

// Takes --pub and --ca-file at args[i]; false when args[i] is neither. Error
// receives a usage error.
bool FetchOption(const Args& args, size_t& i, TCheckFetch& Out, std::string& Error) {
    // False lets the caller try its other options on args[i]. True with Error empty means option
    // and value were both taken, and i now stands on the value.
    if (args[i] != "--pub" && args[i] != "--ca-file") return false;
    // A missing or empty value still returns true, so the caller reports Error instead of calling
    // the argument unexpected.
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
    // Only the certificate file's existence is checked here.
    if (!Options.Fetch.CAFile.empty() && !vesk::FileExists(Options.Fetch.CAFile)) {
        vesktool::Fail("cannot open certificate file '" + Options.Fetch.CAFile + "'");
        return false;
    }
    // Without --pub there is no key to load, and the fetches run unsigned.
    if (Options.Fetch.KeyText.empty()) return true;
    const std::string file = Options.Fetch.KeyText;
    std::string text, why;
    try {
        vesk::TFileStream f(file, vesk::fmOpenRead);
        // At most 4096 bytes are read. A longer file is cut there, and the cut text must still
        // pass Load below.
        text = f.ReadString(size_t(std::min<int64_t>(f.Size(), 4096)));
    } catch (const vesk::EVeskError&) {
        vesktool::Fail("cannot read public key '" + file + "'");
        return false;
    }
    // A throwaway key only validates the text. CheckLocalSignature loads it again from KeyText.
    if (!vesk::TUpdateKey().Load(text, &why)) {
        vesktool::Fail("'" + file + "' holds no valid public key (" + why + ")");
        return false;
    }
    // The key's text replaces the file name, so later Load calls receive the key itself.
    Options.Fetch.KeyText = text;
    return true;
}

} // namespace

// The tests run in order and the first match is the one reported: "/a\b" is called absolute, not a
// name with a backslash.
std::string BadName(const std::string& Name) {
    if (Name.empty()) return "an empty name";
    if (Name.front() == '/') return "an absolute name (names are under file_url)";
    // Bytes are read as unsigned, so 8-bit characters (128 and up) pass and only 0 to 31 and 127
    // count as control characters.
    for (unsigned char c : Name)
        if (c < 32 || c == 127) return "a name with a control character";
    if (Name.front() == ' ' || Name.back() == ' ')
        return "a name that begins or ends with a blank (the patcher trims it)";
    // The framing slashes let one search find a dot folder at the start, middle or end: "../x"
    // becomes "/../x/" and "a/." becomes "/a/./".
    const std::string slashed = "/" + Name + "/";
    if (slashed.find("/../") != std::string::npos || slashed.find("/./") != std::string::npos)
        return "a name with a \".\" or \"..\" folder";
    if (Name.find('\\') != std::string::npos)
        return "a name with \"\\\" (write \"/\" between folders)";
    return "";
}

// A missing file gives false in either mode. Raise only decides whether a read failure on an
// existing file returns false or throws.
bool ReadAll(const std::string& File, std::string& Out, bool Raise) {
    if (!vesk::FileExists(File)) return false;
    try {
        vesk::TFileStream f(File, vesk::fmOpenRead);
        Out = f.ReadString(size_t(f.Size()));
        return true;
    } catch (const vesk::EVeskError&) {
        if (Raise) throw;
        return false;
    }
}

std::string Quoted(const std::string& S) {
    return "'" + S + "'";
}

std::string Trimmed(std::string_view S) {
    return std::string(vesk::TrimControl(S));
}

bool IsChecksum(const std::string& S) {
    // Exactly eight characters, each 0-9, a-f or A-F: "0A1b2C3d" passes, while "0x1234ab" and a
    // seven-digit sum fail.
    return S.size() == 8 && std::all_of(S.begin(), S.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

int Summary(const std::string& File, const TWarnings& W, bool Strict) {
    // The count goes to standard output, apart from the warnings on standard error, so it is
    // always the run's last line there.
    std::cout << File << ": " << W.Count() << (W.Count() == 1 ? " warning" : " warnings") << "\n";
    // Without Strict the exit code is 0 even with warnings; with it, a single warning gives 1.
    return Strict && W.Count() > 0 ? 1 : 0;
}

// Options may come in any order around FILE. The first argument not starting with "--" becomes
// FILE, and any later one is unexpected.
int TakeCheckArgs(const Command& Self, const Args& A, bool WithRemote, TCheckArgs& Out) {
    std::string optionError;
    for (size_t i = 0; i < A.size(); ++i) {
        // FetchOption is asked first. It also returns true when a value is missing, so a non-empty
        // optionError is what marks the usage error.
        if (FetchOption(A, i, Out.Fetch, optionError)) {
            if (!optionError.empty()) return UsageError(Self, optionError);
        } else if (A[i] == "--strict") {
            Out.Strict = true;
        } else if (A[i] == "--url") {
            if (i + 1 >= A.size()) return UsageError(Self, "--url needs an address");
            Out.URL = A[++i];
            Out.URLGiven = true;
        } else if (WithRemote && A[i] == "--remote") {
            if (i + 1 >= A.size()) return UsageError(Self, "--remote needs a file");
            Out.Remote = A[++i];
        } else if (Out.File.empty() && A[i].rfind("--", 0) != 0) {
            Out.File = A[i];
        } else {
            return UsageError(Self, "unexpected argument \"" + A[i] + "\"");
        }
    }
    // FILE is read before the key is loaded, so a missing FILE is reported even when --pub is
    // wrong as well.
    if (Out.File.empty()) return UsageError(Self, "FILE expected");
    if (!ReadAll(Out.File, Out.Bytes, true)) return Fail(Out.File + ": no such file");
    if (!LoadFetchOptions(Out.Fetch)) return 1;
    // -1 is no exit code. It tells the caller to go on with Out filled in, while 0 and above go
    // back to the shell.
    return -1;
}

// A file of the server's folder checked against the FILE.sig beside it.
void CheckLocalSignature(const std::string& File, const TCheckFetch& Options, TWarnings& W) {
    // With no loaded key there is nothing to check, and no warning is given.
    if (!Options.Signed()) return;
    vesk::TUpdateKey key;
    // The text already passed Load in LoadFetchOptions, so the result is not looked at again.
    key.Load(Options.Fetch.KeyText);
    const std::string sigFile = File + vesk::cSignatureSuffix;
    std::string signature;
    vesk::TUpdateDigest digest;
    // The later tests short-circuit in order: a signature over 4096 bytes is refused unread, then
    // come reading it, digesting File and verifying. Any failure gives the same warning.
    if (!vesk::FileExists(sigFile)) {
        W.Add(File, "no signature " + Quoted(sigFile) +
                        " beside it: with UpdateKey set the patcher refuses the file");
    } else if (vesk::FileSizeOf(sigFile) > 4096 || !ReadAll(sigFile, signature, true) ||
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
    // Name is URL-encoded before it is appended to FileURL; shown is the form printed in warnings.
    const std::string url = FileURL + vesk::URLEncode(Name);
    const std::string shown = vesk::URLForDisplay(url);
    const std::string local = Scratch.File(Local);
    const vesktool::TFetchResult r = vesktool::FetchTo(url, local, Options.Fetch);
    // A refusal also leaves Ok false, so it must be tested before the plain failure case, or it
    // would be reported as missing.
    if (!r.Ok && !r.Signature.empty()) {
        Line = "refused (" + r.Signature + ")";
        W.Add(Place, Quoted(Name) + " fetched from " + shown + " is refused: " + r.Signature +
                         " (the patcher with this UpdateKey fails on it)");
        // Every failure path removes the download, so only a recognised archive stays under Local
        // for the caller.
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
        // A file that arrived but is no archive, such as an error page, is described by its size
        // and by ListArchive's reason.
        Line = "no archive (" + std::to_string(r.Bytes) + " bytes)";
        W.Add(Place, Quoted(Name) + " fetched from " + shown + " (" + std::to_string(r.Bytes) +
                         " bytes) is " + why);
        vesk::DeleteFile(local);
        return std::nullopt;
    }
    const size_t n = list.Entries.size();
    // Gives a line like "patch archive 0x30, 3 entries, 20480 bytes". ", signature OK" is added
    // only on this path, which is reached with Ok and a key set.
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
    // An unannounced program (empty path) prints no line and gives no warning.
    if (Path.empty()) return;
    std::string line;
    const std::string local = "program.download";
    auto list = FetchArchive(FileURL, Path, Scratch, local, Place, W, line, Options);
    // The line is printed without its end so the CRC-32 can follow on the same line. Each branch
    // below ends it.
    std::cout << What << " " << Path << ": " << line;
    if (list) {
        vesk::TStorageManager m;
        // The game folder is pointed at the scratch folder, so "program.extracted" is written
        // there.
        m.SetGameDir(Scratch.Path());
        bool ok = false;
        // An exception from extraction counts as a failed extraction and becomes a warning; it
        // does not end the check.
        try {
            ok = m.ExtractSingleFile(Scratch.File(local), "program.extracted");
        } catch (const std::exception&) {
            ok = false;
        }
        const std::string program = Scratch.File("program.extracted");
        // A false result and a missing output file both mean there is nothing to compare.
        if (!ok || !vesk::FileExists(program)) {
            std::cout << "\n";
            W.Add(Place, Quoted(Path) + " holds no program the patcher can extract");
        } else {
            const std::string crc = vesk::CRC32ToText(vesk::FileCRC32(program));
            std::cout << ", program CRC-32 " << crc << "\n";
            // A Sum that is not eight hex digits is not compared here.
            if (IsChecksum(Sum) && !vesk::SameChecksum(crc, Sum))
                W.Add(Place, What + " " + Quoted(Path) + " carries a program with CRC-32 " + crc +
                                 ", not the announced " + Sum +
                                 ": the update fails and is tried again at every start");
        }
        // Both files are removed because the next call reuses the same two names in the same
        // scratch folder.
        vesk::DeleteFile(program);
    } else {
        std::cout << "\n";
    }
    vesk::DeleteFile(Scratch.File(local));
}

} // namespace vesktool
