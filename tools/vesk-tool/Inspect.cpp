/*
 * Parses numbers, prints counted warnings, suggests a near name for a misspelt one, and owns a
 * temporary folder for the life of a run. ListArchive probes a file's header to choose among the
 * patch-archive, GRF and RGZ readers, and each reader fills a TArchiveListing with one entry per
 * record. FilePreview gives a printable glimpse of a file that no reader accepts. FetchTo
 * downloads through a signature-checking client into a file, and DescribeFetch turns the resulting
 * TFetchResult into a short text that depends on the address scheme.
 */
#include "Inspect.h"

#include "patch/NetworkComponent.h"
#include "patch/UpdateSignature.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Streams.h"
#include "storage/Gzip.h"
#include "storage/StorageGRF.h"
#include "storage/StorageManager.h"
#include "storage/StorageVesk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace vesktool {

// Accepts only 1 to 10 decimal digits, with no sign or spaces. The value is summed in 64 bits, so
// "4294967295" passes while "4294967296" fails at the range check. On any failure, out is left
// untouched.
bool ParseUInt32(const std::string& s, uint32_t& out) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

// Each call adds one to the count. With an empty Place, the line reads just "warning: Text".
void TWarnings::Add(const std::string& Place, const std::string& Text) {
    ++fCount;
    std::cerr << "warning: " << (Place.empty() ? "" : Place + ": ") << Text << "\n";
}

namespace {

// Edits between A and B, a swap of two neighbours counting as one.
size_t EditDistance(const std::string& A, const std::string& B) {
    // d[i][j] holds the edits between the first i bytes of A and the first j bytes of B. Row 0 and
    // column 0 are pure insertions or deletions.
    std::vector<std::vector<size_t>> d(A.size() + 1, std::vector<size_t>(B.size() + 1));
    for (size_t i = 0; i <= A.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= B.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= A.size(); ++i)
        for (size_t j = 1; j <= B.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (A[i - 1] != B[j - 1] ? 1 : 0)});
            // This adds the swap of neighbours. For "AB" against "BA", plain edits give 2, but
            // this step gives d[0][0] + 1 = 1.
            if (i > 1 && j > 1 && A[i - 1] == B[j - 2] && A[i - 2] == B[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[A.size()][B.size()];
}

} // namespace

// Both sides are compared after vesk::UpperAZ. The limit best = 3 admits only distances 0 to 2.
// The check d * 4 <= size allows one edit per four bytes of the candidate, so a 5-byte candidate
// accepts distance 1 (4 <= 5) but not 2 (8 > 5). The strict < keeps the first candidate on a tie.
// The result starts with a space so it can be appended to a warning.
std::string DidYouMean(const std::string& Name, const std::vector<std::string>& Candidates) {
    const std::string upper = vesk::UpperAZ(Name);
    size_t best = 3;
    const std::string* found = nullptr;
    for (const auto& c : Candidates) {
        const std::string cu = vesk::UpperAZ(c);
        const size_t d = EditDistance(upper, cu);
        if (d < best && d * 4 <= cu.size()) {
            best = d;
            found = &c;
        }
    }
    return found ? " (did you mean " + *found + "?)" : "";
}

TScratchDir::TScratchDir() {
#ifdef _WIN32
    // The user's temporary folder, and a name no other run has taken.
    std::error_code ec;
    const std::string base = std::filesystem::temp_directory_path(ec).generic_string();
    // Numbered names are tried up to 1000 times. EEXIST moves on to the next number, and any other
    // error stops the search at once.
    for (unsigned i = 0; i < 1000 && fPath.empty(); ++i) {
        const std::string dir =
            vesk::JoinPath(base, "vesk-tool-" + std::to_string(vesk::CurrentProcessId()) + "-" +
                                     std::to_string(i));
        const int err = vesk::MakeFolder(dir);
        if (err == 0)
            fPath = dir;
        else if (err != EEXIST)
            break;
    }
    if (fPath.empty()) throw vesk::EVeskError("cannot create a temporary folder");
#else
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/vesk-tool-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, which is why the writable buffer of templ is passed.
    if (!::mkdtemp(templ.data())) throw vesk::EVeskError("cannot create a temporary folder");
    fPath = templ;
#endif
}

TScratchDir::~TScratchDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing. The folder's contents go with
    // it.
    std::filesystem::remove_all(fPath, ec);
}

namespace {

std::string Hex(unsigned V) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", V);
    return buf;
}

bool ListVesk(const std::string& Path, TArchiveListing& Out, std::string& Why) {
    vesk::TStorageVesk s;
    if (!s.Open(Path)) {
        Why = vesk::PatchErrorText(s.LastError(), Path);
        return false;
    }
    Out.Kind = "patch archive " + Hex(s.Version());
    if (s.TargetType() == vesk::dtFile)
        Out.Target = "game folder";
    else
        Out.Target = s.TargetFile().empty() ? "default GRF" : "GRF " + s.TargetFile();
    // Returning true keeps the walk going. Delete entries carry no size, so Size and Stored keep
    // their defaults.
    s.ExtractAll(
        [&](const char* Name, uint32_t Size, vesk::TVeskFileFlag Flag, bool, vesk::TStream& Data) {
            TArchiveEntry e;
            e.Name = Name;
            if (Flag == vesk::ftDelete) {
                e.Op = "delete";
            } else {
                e.Op = "add";
                e.Size = Size;
                e.Stored = Data.Size();
            }
            Out.Entries.push_back(std::move(e));
            return true;
        });
    return true;
}

bool ListGRF(const std::string& Path, TArchiveListing& Out, std::string& Why) {
    vesk::TStorageGRF g;
    if (!g.Open(Path)) {
        Why = vesk::PatchErrorText(g.LastError(), Path);
        return false;
    }
    Out.Kind = "GRF archive " + Hex(g.Version());
    Out.Target = "default GRF";
    for (auto en = g.Files().GetEnumerator(); en.MoveNext();) {
        const vesk::TGRFEntry& e = *vesk::TStorageGRF::Entry(en.Current());
        if (e.Deleted) continue;
        TArchiveEntry a;
        a.Name = en.Current()->Name;
        // Only entries with bit 0x01 are listed with sizes. Every other entry that is not deleted
        // is shown as a folder.
        if (e.Flags & 0x01) {
            a.Op = "add";
            a.Size = e.RealSize;
            a.Stored = e.CompressedSize;
        } else {
            a.Op = "folder";
        }
        Out.Entries.push_back(std::move(a));
    }
    return true;
}

// The records of an RGZ archive, read from its inflated content: folders,
// files and the end record; bytes of any other type are skipped, as the
// patcher skips them.
bool ListRGZ(const std::string& Path, TArchiveListing& Out, std::string& Why) {
    Out.Kind = "RGZ archive";
    Out.Target = "game folder";
    // content is declared after scratch, so it is destroyed first and the file is closed before
    // the folder is removed.
    TScratchDir scratch;
    vesk::TFileStream content(scratch.File("content"), vesk::fmCreate);
    {
        vesk::TFileStream in(Path, vesk::fmOpenRead);
        vesk::GzipReadStream(in, content);
    }
    const int64_t size = content.Size();
    content.SetPosition(0);
    auto name = [&](uint8_t Len) {
        std::string n(Len, '\0');
        content.ReadBuffer(n.data(), Len);
        // The name is cut at its first NUL. If there is none, find gives npos and min keeps the
        // full length.
        n.resize(std::min(n.size(), n.find('\0')));
        return n;
    };
    while (content.Position() < size) {
        const uint8_t type = content.ReadLE<uint8_t>();
        if (type == 'e') return true;
        // Unknown type bytes are skipped one byte at a time, with no length read.
        if (type != 'd' && type != 'f') continue;
        // Each break below leaves the loop early. The check after the loop fails only if unread
        // bytes remain, so a record cut exactly at the end of the data still counts as a complete
        // walk.
        if (content.Position() >= size) break;
        const uint8_t len = content.ReadLE<uint8_t>();
        if (content.Position() + len > size) break;
        TArchiveEntry e;
        e.Name = name(len);
        if (type == 'd') {
            e.Op = "folder";
        } else {
            if (content.Position() + 4 > size) break;
            const uint32_t s = content.ReadLE<uint32_t>();
            if (content.Position() + int64_t(s) > size) break;
            // The file's data is skipped, not read, so Stored keeps its default.
            content.SetPosition(content.Position() + s);
            e.Op = "add";
            e.Size = s;
        }
        Out.Entries.push_back(std::move(e));
    }
    if (content.Position() < size) {
        Why = "the content ends inside a record";
        return false;
    }
    return true; // no end record: the walk ends with the data, as the patcher's does
}

} // namespace

bool ListArchive(const std::string& Path, TArchiveListing& Out, std::string& Why) {
    // Out is reset first so that every failure path returns an empty listing.
    Out = {};
    if (!vesk::FileExists(Path)) {
        Why = Path + ": no such file";
        return false;
    }
    try {
        enum { kNone, kVesk, kGRF, kRGZ } kind = kNone;
        {
            // The probe lives in its own block so the file is closed before a reader reopens it.
            // The patch-archive header is tested first, then GRF, then gzip.
            vesk::TFileStream probe(Path, vesk::fmOpenRead);
            const int64_t size = probe.Size();
            vesk::TStorageVesk vesk;
            vesk::TStorageGRF grf;
            if (vesk.CheckHeader(probe, size))
                kind = kVesk;
            else if (grf.CheckHeader(probe, size))
                kind = kGRF;
            else if (vesk::GzipCheckHeader(probe, size))
                kind = kRGZ;
        }
        switch (kind) {
        case kVesk:
            return ListVesk(Path, Out, Why);
        case kGRF:
            return ListGRF(Path, Out, Why);
        case kRGZ:
            return ListRGZ(Path, Out, Why);
        case kNone:
            break;
        }
        Why = "not recognised as an archive (patch archive, GRF/GPF or RGZ); it begins \"" +
              FilePreview(Path) + "\"";
        return false;
    } catch (const std::exception& e) {
        Why = std::string("damaged: ") + e.what();
        return false;
    }
}

// Takes up to the first 40 bytes and shows each byte outside 0x20 to 0x7E as '.'. A file that
// cannot be opened yields "".
std::string FilePreview(const std::string& Path) {
    std::string out;
    try {
        vesk::TFileStream f(Path, vesk::fmOpenRead);
        char buf[40];
        const size_t n = f.Read(buf, sizeof buf);
        for (size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(buf[i]);
            out += c >= 0x20 && c < 0x7F ? char(c) : '.';
        }
    } catch (const vesk::EVeskError&) {
    }
    return out;
}

TFetchResult FetchTo(const std::string& URL, const std::string& File,
                     const TFetchOptions& Options) {
    TFetchResult r;
    // The download client is chosen from the address scheme. An unknown scheme returns before
    // anything is created.
    const auto mode = vesk::NetworkModeOf(URL);
    if (!mode) {
        r.Error = "no download client for this address (http://, ftp:// or file://)";
        return r;
    }
    auto client = vesk::NewNetworkComponent(*mode);
    vesk::TSignedGet fetch(Options.KeyText, Options.CAFile);
    try {
        vesk::TFileStream out(File, vesk::fmCreate);
        r.Ok = fetch.Get(*client, URL, out, vesk::URLFileName(URL));
        // Bytes records what was written even when Get reports failure.
        r.Bytes = out.Size();
    } catch (const vesk::EVeskError& e) {
        r.Ok = false;
        r.Error = e.what();
    }
    // The code is taken from the client even after an exception, so DescribeFetch can still tell
    // "no answer" apart from a reply.
    r.Code = client->LastErrorCode();
    // This applies only when nothing else explains the failure. A refused certificate fills Error;
    // otherwise the signature check's reason goes to Signature and Error stays empty.
    if (!r.Ok && r.Error.empty()) {
        // A refused certificate is named as such, never left as silence.
        if (client->CertificateRefused())
            r.Error = client->LastErrorText();
        else
            r.Signature = fetch.Reason();
    }
    return r;
}

std::string DescribeFetch(const std::string& URL, const TFetchResult& R) {
    const auto mode = vesk::NetworkModeOf(URL);
    if (!mode) return R.Error;
    std::string text;
    if (*mode == vesk::nmFile) {
        text = R.Ok ? std::to_string(R.Bytes) + " bytes" : "cannot be read";
    } else if (R.Code == 0) {
        text = "no answer";
    } else {
        text = (*mode == vesk::nmHTTP ? "status " : "reply ") + std::to_string(R.Code) + ", " +
               std::to_string(R.Bytes) + " bytes";
    }
    if (!R.Error.empty()) text += " (" + R.Error + ")";
    return text;
}

} // namespace vesktool
