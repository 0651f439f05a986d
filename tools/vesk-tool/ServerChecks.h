#pragma once
// What the checks of a server folder share ("remote check", "patchlist
// check", "publish"): reading the files, the options for fetching (--pub,
// --ca-file), signatures beside a file, and fetching an announced archive
// through the patcher's own clients to say what arrived.
#include "Command.h"
#include "Inspect.h"

#include <optional>
#include <string>
#include <string_view>

namespace vesktool {

// The whole of File into Out; false when there is no such file. A file that
// exists but cannot be read gives false too, or raises with Raise.
bool ReadAll(const std::string& File, std::string& Out, bool Raise = false);

// Why a name cannot stand in a patch list or a server folder (absolute,
// "..", control characters, "\\", blanks at the ends), or "".
std::string BadName(const std::string& Name);

std::string Quoted(const std::string& S);
std::string Trimmed(std::string_view S);
// Eight hexadecimal digits, as checksums are announced.
bool IsChecksum(const std::string& S);
// Prints "FILE: N warnings"; the exit code of a check (1 with Strict and a warning).
int Summary(const std::string& File, const TWarnings& W, bool Strict);

// The options both checks share for what they fetch.
struct TCheckFetch {
    TFetchOptions Fetch;
    bool Signed() const { return !Fetch.KeyText.empty(); }
};

// What both checks are called with.
struct TCheckArgs {
    std::string File, URL, Remote;
    bool URLGiven = false, Strict = false;
    TCheckFetch Fetch;
    std::string Bytes; // the content of File
};

// Takes FILE, --strict, --url, --pub, --ca-file and, WithRemote, --remote;
// reads FILE and the public key. -1 to go on, else the exit code after
// saying why.
int TakeCheckArgs(const Command& Self, const Args& A, bool WithRemote, TCheckArgs& Out);
// A file of the server's folder checked against the FILE.sig beside it.
void CheckLocalSignature(const std::string& File, const TCheckFetch& Options, TWarnings& W);
// Fetches FileURL + Name as the patcher does and says what arrived. The
// download stays in Scratch under Local for a caller that looks further.
std::optional<TArchiveListing> FetchArchive(const std::string& FileURL, const std::string& Name,
                                            const TScratchDir& Scratch, const std::string& Local,
                                            const std::string& Place, TWarnings& W,
                                            std::string& Line, const TCheckFetch& Options);
// An announced program archive: fetched, recognised, and the program it
// carries (the first entry the patcher would take) checked against Sum.
void CheckProgramArchive(const std::string& FileURL, const std::string& What,
                         const std::string& Path, const std::string& Sum,
                         const TScratchDir& Scratch, const std::string& Place, TWarnings& W,
                         const TCheckFetch& Options);

} // namespace vesktool
