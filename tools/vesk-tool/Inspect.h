#pragma once
// Shared by the operator's checks and listings: warnings with their place,
// a scratch folder, what a downloaded archive holds, and one download
// through the patcher's own clients.
#include <cstdint>
#include <string>
#include <vector>

namespace vesktool {

// Warnings of one check, printed to standard error as
// "warning: PLACE: TEXT" (PLACE is "FILE line N", "FILE" or empty).
class TWarnings {
public:
    void Add(const std::string& Place, const std::string& Text);
    void AddLine(const std::string& File, int Line, const std::string& Text) {
        Add(File + " line " + std::to_string(Line), Text);
    }
    size_t Count() const { return fCount; }

private:
    size_t fCount = 0;
};

// A decimal number from 0 to 4294967295, digits only.
bool ParseUInt32(const std::string& s, uint32_t& out);

// " (did you mean X?)" when Name is a near miss (a letter or two off, or two
// letters swapped, letter case aside) of one of Candidates, or "".
std::string DidYouMean(const std::string& Name, const std::vector<std::string>& Candidates);

// A fresh folder under $TMPDIR (or /tmp), removed with its content.
class TScratchDir {
public:
    TScratchDir();
    ~TScratchDir();
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;
    const std::string& Path() const { return fPath; }
    std::string File(const std::string& Name) const { return fPath + "/" + Name; }

private:
    std::string fPath;
};

// One entry of an archive as the patcher would hand it to its target.
struct TArchiveEntry {
    std::string Op;      // "add", "delete" or "folder"
    std::string Name;    // 8-bit, as stored
    int64_t Size = -1;   // content length; -1 when the entry carries none
    int64_t Stored = -1; // stored (compressed) length; -1 when not stored apart
};

struct TArchiveListing {
    std::string Kind;   // "patch archive 0x30", "GRF archive 0x200", "RGZ archive"
    std::string Target; // "GRF data.grf", "default GRF" or "game folder"
    std::vector<TArchiveEntry> Entries;
};

// Recognises the archive by its first bytes, as the patcher does, and lists
// its entries in the order the patcher applies them. False with the reason
// in Why when no kind answers or the archive cannot be read through.
bool ListArchive(const std::string& Path, TArchiveListing& Out, std::string& Why);

// The first bytes of a file that is no archive, shown so that an error page
// or a wrong file is recognised: printable characters kept, others as ".".
std::string FilePreview(const std::string& Path);

struct TFetchResult {
    bool Ok = false;
    int Code = 0;      // the protocol's reply code (0 for files)
    int64_t Bytes = 0; // bytes received (an error page too)
    std::string Error; // why it failed, when it did
    // Why the file was refused for its signature ("no signature for NAME",
    // "bad signature for NAME"), when a key was given.
    std::string Signature;
};
struct TFetchOptions {
    std::string KeyText; // an UpdateKey: each file must come with a valid FILE.sig
    std::string CAFile;  // certificates trusted for https:// instead of the system's
};
// Downloads URL into File with the patcher's client for its scheme, as the
// patcher would with Options' UpdateKey and certificates.
TFetchResult FetchTo(const std::string& URL, const std::string& File,
                     const TFetchOptions& Options = {});

// "status 404, 153 bytes", "1234 bytes", "no answer" ...
std::string DescribeFetch(const std::string& URL, const TFetchResult& R);

} // namespace vesktool
