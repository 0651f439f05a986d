/*
 * Reads a configuration container: a 4-byte magic, a 16-bit version and three 32-bit header
 * numbers (entry count, index size, index position), followed by deflated entries and a deflated
 * index of records. Each Load variant resets the object and picks the stream to read: a named file
 * opened read-write under a lock or else read-only, a caller's stream, or a shipped file whose
 * appended container is cut out as a sub-stream. DoLoad then parses the header and index into
 * fFiles and the hash buckets fByHash. Get looks a name up through those buckets and falls back to
 * a loose file under DebugPath; failures leave their reason in fLastError.
 */
#include "config/LibConfigStream.h"

#include "platform/CodePage.h"
#include "platform/EmbeddedResource.h"
#include "platform/Paths.h"
#include "platform/ZlibUtil.h"

#include <algorithm>
#include <cstring>

namespace vesk {

namespace {
// Smallest index record: length byte, empty name, three 32-bit numbers.
constexpr uint64_t kMinRecord = 1 + 12;
// The longest record, one whose name has kConfMaxName bytes; the entry count times this bounds how
// far the index may inflate.
constexpr uint64_t kMaxRecord = 1 + kConfMaxName + 12;
// deflate never packs more than about 1032:1; anything claiming more is corrupt.
constexpr uint64_t kMaxRatio = 1040;
// Sane ceilings: an index this large would describe millions of entries, and
// no skin file comes near the entry limit.
constexpr uint64_t kMaxIndex = 64ull << 20;
// Upper bound for one inflated entry, 1 GiB.
constexpr uint64_t kMaxEntry = 1ull << 30;
} // namespace

// A multiply-by-33 string hash starting from 5381 and wrapping modulo 2^32: "a" gives 5381 × 33 +
// 97 = 177670. Different names can share a hash, so lookups still compare the names.
uint32_t NameHash(std::string_view Name) {
    uint32_t h = 5381;
    for (unsigned char b : Name)
        h = h * 33u + b;
    return h;
}

TConfStream::TConfStream() = default;
TConfStream::~TConfStream() = default;

// Forgets the index only; the stream pointers, the ownership flags and fLastError are left to the
// caller.
void TConfStream::Clear() {
    fFiles.clear();
    fByHash.clear();
    fFileCount = fIndexSize = fIndexPos = 0;
    fVersion = 0;
    fBegining = 0;
}

bool TConfStream::Load(const std::string& FileName) {
    fFileData = nullptr;
    fOwnedStream.reset();
    fShippedFile.reset();
    fOwnStream = false;
    fLocked = false;
    fEmbedded = false;
    Clear();
    fLastError.clear();
    if (!FileExists(FileName)) {
        fLastError = "file not found";
        return false;
    }
    // Writable: open read-write and keep others out with an advisory lock.
    // A file that is not writable, or that another process already holds,
    // is read through a read-only handle: nothing here writes except the
    // header of an empty file, and a second patcher must still start.
    std::unique_ptr<TFileStream> fs;
    // A failed lock drops the read-write handle, so the read-only reopen below takes over and
    // fLocked stays false.
    try {
        fs = std::make_unique<TFileStream>(FileName, fmOpenReadWrite);
        if (fs->TryLock(true)) {
            fLocked = true;
        } else {
            fs.reset();
        }
    } catch (const EVeskError&) {
        fs.reset();
    }
    if (!fs) {
        try {
            fs = std::make_unique<TFileStream>(FileName, fmOpenRead);
        } catch (const EVeskError& e) {
            fLastError = e.what();
            return false;
        }
    }
    fOwnedStream = std::move(fs);
    fOwnStream = true;
    fFileData = fOwnedStream.get();
    return DoLoad();
}

bool TConfStream::Load(TStream& Data) {
    // The caller's stream is borrowed, not owned, and must outlive later reads through this
    // object; a stream owned before is released first.
    if (fOwnStream) {
        fOwnedStream.reset();
        fShippedFile.reset();
        fOwnStream = false;
        fLocked = false;
    }
    fEmbedded = false;
    fFileData = &Data;
    Clear();
    fLastError.clear();
    return DoLoad();
}

bool TConfStream::LoadShipped(const std::string& FileName) {
    fFileData = nullptr;
    fOwnedStream.reset();
    fShippedFile.reset();
    fOwnStream = false;
    fLocked = false;
    fEmbedded = false;
    Clear();
    fLastError.clear();
    if (!FileExists(FileName)) {
        fLastError = "file not found";
        return false;
    }
    std::unique_ptr<TFileStream> file;
    try {
        file = std::make_unique<TFileStream>(FileName, fmOpenRead);
    } catch (const EVeskError& e) {
        fLastError = e.what();
        return false;
    }
    int64_t offset = 0, length = 0;
    // When the file carries an appended container, a sub-stream over its offset and length is read
    // instead, and fShippedFile keeps the whole file open beneath it.
    fEmbedded = FindEmbeddedResource(FileName, offset, length);
    if (fEmbedded) {
        fOwnedStream = std::make_unique<TSubStream>(*file, offset, length);
        fShippedFile = std::move(file);
    } else {
        fOwnedStream = std::move(file);
    }
    fOwnStream = true;
    fFileData = fOwnedStream.get();
    // Read-only: an empty file must not be taken for a fresh container.
    if (fFileData->Size() == 0) {
        fLastError = fEmbedded ? "the appended container is empty" : "empty file";
        return false;
    }
    if (DoLoad()) return true;
    // A fVersion of 0 means the header failed at the magic, so a plain file that is neither a
    // container nor a patcher carrying one gets the clearer message.
    if (!fEmbedded && fVersion == 0 && fLastError.find("bad magic") != std::string::npos)
        fLastError = "neither a configuration container nor a patcher carrying one";
    return false;
}

bool TConfStream::DoLoad() {
    TStream& s = *fFileData;
    try {
        int64_t total = s.Size();
        s.SetPosition(0);
        // The written header is 18 bytes (magic 4, version 2 and three zero numbers), so the
        // re-read below finds an empty container.
        if (total == 0) {
            // An empty writable file becomes a valid empty container.
            TMemoryStream h;
            h.WriteBuffer(kConfMagic, 4);
            h.WriteLE<uint16_t>(kConfVersion);
            h.WriteLE<uint32_t>(0);
            h.WriteLE<uint32_t>(0);
            h.WriteLE<uint32_t>(0);
            size_t n = 0;
            try {
                n = s.Write(h.Memory(), static_cast<size_t>(h.Size()));
            } catch (const EVeskError&) {
                n = 0;
            }
            if (n != static_cast<size_t>(h.Size())) {
                fLastError = "empty container cannot be written";
                return false;
            }
            total = s.Size();
            s.SetPosition(0);
        }
        char magic[4];
        if (s.Read(magic, 4) != 4 || std::memcmp(magic, kConfMagic, 4) != 0) {
            fLastError = "not a configuration container (bad magic)";
            return false;
        }
        uint16_t version = 0;
        // Only the exact kConfVersion is accepted; older and newer versions are both refused.
        if (s.Read(&version, 2) != 2 || version != kConfVersion) {
            fLastError = "unsupported container version";
            return false;
        }
        fVersion = version;
        // The position just past magic and version, which is 6 for a stream starting at 0; every
        // entry's stored offset is counted from here.
        fBegining = static_cast<uint32_t>(s.Position());
        uint32_t hdr[3];
        if (s.Read(hdr, sizeof hdr) != sizeof hdr) {
            fLastError = "truncated header";
            Clear();
            return false;
        }
        fFileCount = hdr[0];
        fIndexSize = hdr[1];
        fIndexPos = hdr[2];
        if (fIndexPos == 0) return true; // no index: an empty container

        // Written as a subtraction so that index position plus size cannot overflow; the index
        // must lie wholly inside the stream.
        if (static_cast<int64_t>(fIndexPos) > total ||
            static_cast<int64_t>(fIndexSize) > total - static_cast<int64_t>(fIndexPos)) {
            fLastError = "index lies beyond the end of the container";
            Clear();
            return false;
        }
        // The inflated index may grow no larger than the smallest of three bounds: the count times
        // the longest record, the deflate ratio applied to its packed size, and 64 MiB. For
        // example, 100 packed bytes may grow to at most 100 × 1040 + 64 = 104064 bytes.
        uint64_t maxOut =
            std::min<uint64_t>({static_cast<uint64_t>(fFileCount) * kMaxRecord,
                                static_cast<uint64_t>(fIndexSize) * kMaxRatio + 64, kMaxIndex});
        s.SetPosition(fIndexPos);
        TMemoryStream index;
        ++fIndexInflations;
        InflateStream(s, fIndexSize, index, static_cast<int64_t>(maxOut));
        // Each record needs at least 13 bytes, so a count of 1000 needs 13000 inflated bytes.
        // Rejecting a short index here also keeps the reserve below from being sized by an
        // inflated count.
        if (static_cast<uint64_t>(index.Size()) < static_cast<uint64_t>(fFileCount) * kMinRecord) {
            fLastError = "index ends before its last record";
            Clear();
            return false;
        }
        const uint8_t* p = index.Memory();
        const uint8_t* end = p + index.Size();
        fFiles.reserve(fFileCount);
        for (uint32_t i = 0; i < fFileCount; ++i) {
            // A record running past the index ends the loop early; the count check after the loop
            // turns that into an error.
            if (end - p < 1) break;
            size_t nameLen = *p++;
            if (static_cast<size_t>(end - p) < nameLen + 12) {
                p = end + 1; // mark as truncated
                break;
            }
            auto f = std::make_unique<TConfFile>();
            f->Name.assign(reinterpret_cast<const char*>(p), nameLen);
            p += nameLen;
            uint32_t nums[3];
            std::memcpy(nums, p, 12);
            p += 12;
            f->Compressed_Len = nums[0];
            f->RealLen = nums[1];
            // Stored offsets are relative to fBegining, so a record offset of 100 is read from
            // position 106.
            f->Pos = static_cast<uint64_t>(nums[2]) + fBegining;
            f->Hash = NameHash(f->Name);
            // fByHash keeps indexes into fFiles in index order, so a bucket lists duplicate names
            // from first to last.
            fByHash[f->Hash].push_back(static_cast<uint32_t>(fFiles.size()));
            fFiles.push_back(std::move(f));
        }
        if (fFiles.size() != fFileCount) {
            fLastError = "index ends before its last record";
            Clear();
            return false;
        }
        return true;
    } catch (const EVeskError& e) {
        fLastError = std::string("container index unreadable: ") + e.what();
        Clear();
        return false;
    } catch (const std::bad_alloc&) {
        fLastError = "container index too large";
        Clear();
        return false;
    }
}

bool TConfStream::Get(std::string_view Name, TStream& OutPut) {
    fLastError.clear();
    std::string name(Name);
    // Backslashes become slashes before hashing, so "Languages\Default.ini" and
    // "Languages/Default.ini" find the same entry.
    std::replace(name.begin(), name.end(), '\\', '/');
    uint32_t h = NameHash(name);
    auto it = fByHash.find(h);
    if (it != fByHash.end()) {
        const auto& idx = it->second;
        // Walked from the back, so when a name appears twice the later record wins.
        for (auto r = idx.rbegin(); r != idx.rend(); ++r) {
            const TConfFile& f = *fFiles[*r];
            ++fNameCompares;
            if (f.Name == name) return GetEntry(f, OutPut);
        }
    }
    return GetLoose(name, OutPut);
}

bool TConfStream::GetEntry(const TConfFile& F, TStream& OutPut) {
    if (!fFileData) return false;
    try {
        TStream& s = *fFileData;
        int64_t total = s.Size();
        // The same overflow-free bounds check as for the index, now against the entry's absolute
        // position.
        if (F.Pos > static_cast<uint64_t>(total) ||
            F.Compressed_Len > static_cast<uint64_t>(total) - F.Pos) {
            fLastError = "entry \"" + F.Name + "\" lies beyond the end of the container";
            return false;
        }
        s.SetPosition(static_cast<int64_t>(F.Pos));
        TMemoryStream packed;
        packed.CopyFrom(s, F.Compressed_Len);
        packed.SetPosition(0);
        // Inflate into a scratch stream first, so a broken entry leaves the
        // caller's stream as it was.
        TMemoryStream plain;
        uint64_t maxOut =
            std::min<uint64_t>(static_cast<uint64_t>(F.Compressed_Len) * kMaxRatio + 64, kMaxEntry);
        // An entry may inflate to its packed length × 1040 + 64 bytes, but never past kMaxEntry.
        InflateStream(packed, F.Compressed_Len, plain, static_cast<int64_t>(maxOut));
        // OutPut is written from position 0 and left at position 0 for the reader; an empty entry
        // writes nothing and still succeeds.
        OutPut.SetPosition(0);
        if (plain.Size()) OutPut.WriteBuffer(plain.Memory(), static_cast<size_t>(plain.Size()));
        OutPut.SetPosition(0);
        return true;
    } catch (const EVeskError& e) {
        fLastError = "entry \"" + F.Name + "\" unreadable: " + e.what();
        return false;
    } catch (const std::bad_alloc&) {
        fLastError = "entry \"" + F.Name + "\" too large";
        return false;
    }
}

bool TConfStream::GetLoose(const std::string& Name, TStream& OutPut) {
    // An empty name, or one with an embedded NUL, counts as missing before it is ever joined to a
    // disk path.
    if (Name.empty() || Name.find('\0') != std::string::npos) {
        fLastError = "not found";
        return false;
    }
    // Names are 8-bit text in the code page; the disk speaks UTF-8.
    std::string path = DebugPath + AnsiToUtf8(Name);
    if (!FileExists(path)) {
        fLastError = "not found";
        return false;
    }
    try {
        TMemoryStream data;
        data.LoadFromFile(path);
        OutPut.SetPosition(0);
        if (data.Size()) OutPut.WriteBuffer(data.Memory(), static_cast<size_t>(data.Size()));
        OutPut.SetPosition(0);
        return true;
    } catch (const EVeskError& e) {
        fLastError = e.what();
        return false;
    }
}

} // namespace vesk
