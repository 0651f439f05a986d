#include "storage/StorageGRF.h"

#include "platform/CodePage.h"
#include "platform/Paths.h"
#include "platform/SafeDir.h"
#include "platform/ZlibUtil.h"
#include "storage/GRFCrypt.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace vesk {

namespace {

constexpr uint64_t kMaxStoredOffset = 0xFFFFFFFFull + kGRFHeaderSize;
// No zlib stream inflates to more than about 1032 times its length; a
// recorded size beyond that is a lie, and must not size an allocation.
constexpr uint64_t kMaxInflateRatio = 1032;

inline uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void Put32(std::string& s, uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    s.append(b, 4);
}

inline void SwapNibbles(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>((p[i] << 4) | (p[i] >> 4));
}

// Inflates exactly Expected bytes; false when the stream holds a different
// amount. A broken stream raises EDecompressionError. Output goes out in
// slices; after each, Progress learns how many bytes are ready and may stop
// the inflation by returning false (the result is then false).
template <class TProgress>
bool InflateExact(const uint8_t* In, size_t InLen, uint8_t* Out, size_t Expected,
                  TProgress&& Progress) {
    constexpr size_t kSlice = 256u << 10;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw EDecompressionError("insufficient memory");
    uint8_t spare;
    size_t inLeft = InLen, outUsed = 0;
    zs.next_in = const_cast<uint8_t*>(In);
    int rc = Z_OK;
    bool overflow = false;
    while (rc != Z_STREAM_END) {
        if (zs.avail_in == 0) {
            const uInt n = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
            zs.avail_in = n;
            inLeft -= n;
        }
        if (outUsed < Expected) {
            zs.next_out = Out + outUsed;
            zs.avail_out = static_cast<uInt>(std::min(Expected - outUsed, kSlice));
        } else {
            // One spare byte tells a longer stream from an exact one.
            zs.next_out = &spare;
            zs.avail_out = 1;
        }
        const uInt before = zs.avail_out;
        rc = inflate(&zs, Z_NO_FLUSH);
        const size_t got = before - zs.avail_out;
        if (outUsed >= Expected && got) {
            overflow = true;
            break;
        }
        outUsed += got;
        if (got && !Progress(outUsed)) break;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && inLeft == 0) {
            inflateEnd(&zs);
            throw EDecompressionError("unexpected end of data");
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            std::string msg = zs.msg ? zs.msg : "data error";
            inflateEnd(&zs);
            throw EDecompressionError(msg);
        }
    }
    inflateEnd(&zs);
    return !overflow && rc == Z_STREAM_END && outUsed == Expected;
}

// Inflates a table on a helper thread while the caller files the entries
// already inflated, so that inflating and filing overlap instead of adding
// up: on a table of 200,000 entries they cost about the same. A small
// table is inflated at once on the caller's thread: starting a thread costs
// more than inflating it, and on a busy machine the new thread may wait for
// a processor while the caller waits for it.
class TTableInflater {
public:
    static constexpr size_t kInlineLimit = 64u << 10; // compressed bytes

    TTableInflater(const uint8_t* In, size_t InLen, uint8_t* Out, size_t Expected) {
        if (InLen <= kInlineLimit)
            Run(In, InLen, Out, Expected);
        else
            fThread = std::thread([=, this] { Run(In, InLen, Out, Expected); });
    }
    ~TTableInflater() {
        fStop.store(true, std::memory_order_relaxed);
        if (fThread.joinable()) fThread.join();
    }
    TTableInflater(const TTableInflater&) = delete;
    TTableInflater& operator=(const TTableInflater&) = delete;

    // Waits until at least Need bytes are ready or the inflation has ended;
    // returns the bytes ready, fewer than Need only after the end.
    size_t WaitFor(size_t Need) {
        size_t ready = fReady.load(std::memory_order_acquire);
        if (ready >= Need) return ready;
        std::unique_lock lk(fLock);
        fChanged.wait(lk, [&] { return fDone || fReady.load(std::memory_order_acquire) >= Need; });
        return fReady.load(std::memory_order_acquire);
    }
    // Waits for the end: true when the stream held exactly the expected
    // bytes; the inflation's own error is raised again here.
    bool Finish() {
        {
            std::unique_lock lk(fLock);
            fChanged.wait(lk, [&] { return fDone; });
        }
        if (fError) std::rethrow_exception(fError);
        return fExact;
    }

private:
    void Run(const uint8_t* In, size_t InLen, uint8_t* Out, size_t Expected) {
        bool exact = false;
        std::exception_ptr error;
        try {
            exact = InflateExact(In, InLen, Out, Expected, [this](size_t Ready) {
                fReady.store(Ready, std::memory_order_release);
                { std::lock_guard lk(fLock); }
                fChanged.notify_one();
                return !fStop.load(std::memory_order_relaxed);
            });
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lk(fLock);
            fExact = exact;
            fError = error;
            fDone = true;
        }
        fChanged.notify_one();
    }

    std::mutex fLock;
    std::condition_variable fChanged;
    std::atomic<size_t> fReady{0};
    std::atomic<bool> fStop{false};
    bool fDone = false, fExact = false;
    std::exception_ptr fError;
    std::thread fThread; // last: started once everything above exists
};

struct TLoadError {}; // a table that runs past its end

void WriteAt(int Fd, uint64_t Pos, const uint8_t* Data, size_t Len, const uint8_t* Padding,
             size_t Pad);

constexpr uint64_t kWritebackStep = 8u << 20;

// Asks the system to start writing a range to the disk now, without waiting
// for it. Only an early start: the save's flush still makes it durable.
void StartWriteback(int Fd, uint64_t From, uint64_t Len) {
    if (Len)
        ::sync_file_range(Fd, static_cast<off_t>(From), static_cast<off_t>(Len),
                          SYNC_FILE_RANGE_WRITE);
}

// Copies Len bytes from position From of file In to position To of file Out,
// inside the system where it can (no copy through this process's memory),
// by reading and writing where it cannot. Raises EWriteError, also when the
// source ends early.
template <class TCopied>
void CopyRange(int In, uint64_t From, int Out, uint64_t To, uint64_t Len, TCopied&& Copied) {
    auto in = static_cast<off_t>(From), out = static_cast<off_t>(To);
    bool kernel = true;
    std::unique_ptr<uint8_t[]> buf;
    constexpr size_t kBuf = 1u << 20;
    while (Len > 0) {
        // Steps of at most 8 MiB, each reported as copied (so it can be sent
        // on its way to the disk while the next is copied).
        const size_t want = static_cast<size_t>(std::min<uint64_t>(Len, kWritebackStep));
        ssize_t n;
        if (kernel) {
            n = ::copy_file_range(In, &in, Out, &out, want, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
                kernel = false; // file systems or kernels that cannot: plain copy
                continue;
            }
        } else {
            if (!buf) buf.reset(new uint8_t[kBuf]);
            n = ::pread(In, buf.get(), std::min(want, kBuf), in);
            if (n > 0) {
                WriteAt(Out, static_cast<uint64_t>(out), buf.get(), static_cast<size_t>(n), nullptr,
                        0);
                in += n;
                out += n;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EWriteError(std::string("Cannot copy into the archive: ") + std::strerror(errno));
        }
        if (n == 0) throw EWriteError("Short copy into the archive");
        Len -= static_cast<uint64_t>(n);
        Copied(static_cast<uint64_t>(out - n), static_cast<uint64_t>(n));
    }
}

// Writes Len bytes and then Pad bytes of Padding at Pos in one call where the
// system takes it all; raises EWriteError.
void WriteAt(int Fd, uint64_t Pos, const uint8_t* Data, size_t Len, const uint8_t* Padding,
             size_t Pad) {
    iovec io[2] = {{const_cast<uint8_t*>(Data), Len}, {const_cast<uint8_t*>(Padding), Pad}};
    int first = 0;
    while (first < 2) {
        const ssize_t n = ::pwritev(Fd, io + first, 2 - first, static_cast<off_t>(Pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EWriteError(std::string("Cannot write the archive: ") + std::strerror(errno));
        }
        if (n == 0 && io[first].iov_len + (first == 0 ? io[1].iov_len : 0) > 0)
            throw EWriteError("Cannot write the archive: nothing written");
        Pos += static_cast<uint64_t>(n);
        size_t done = static_cast<size_t>(n);
        while (first < 2 && done >= io[first].iov_len) {
            done -= io[first].iov_len;
            ++first;
        }
        if (first < 2) {
            io[first].iov_base = static_cast<uint8_t*>(io[first].iov_base) + done;
            io[first].iov_len -= done;
        }
    }
}

} // namespace

TStorageGRF::TStorageGRF(TMemoryManager* AMemory) : TStorage(AMemory) {
    InitStorage();
}

TStorageGRF::~TStorageGRF() {
    DoneStorage();
}

void TStorageGRF::InitStorage() {
    fFiles = std::make_unique<THashList>(kGRFBuckets, fMemory);
    TMemoryManager* mem = fMemory;
    fFiles->OnDelete = [mem](PLeaf Leaf) {
        if (Leaf->Data) mem->Deallocate(Leaf->Data, 0);
        Leaf->Data = nullptr;
    };
    fTargetType = dtGRF;
    std::memset(fAlignPadding, 0, sizeof fAlignPadding);
}

void TStorageGRF::DoneStorage() {
    Close();
    fFiles.reset();
}

int64_t TStorageGRF::ArchiveSize() const {
    return FileData ? FileData->Size() : 0;
}

TGRFEntry* TStorageGRF::NewEntry() {
    return static_cast<TGRFEntry*>(fMemory->Allocate(sizeof(TGRFEntry)));
}

PLeaf TStorageGRF::Find(const char* Name) const {
    PLeaf leaf = fFiles->GetObject(Name);
    return leaf && !Entry(leaf)->Deleted ? leaf : nullptr;
}

bool TStorageGRF::IsHeaderCryptExt(const char* Name) {
    const char* dot = std::strrchr(Name, '.');
    if (!dot) return false;
    const std::string ext = UpperAZ(dot);
    return ext == ".GND" || ext == ".GAT" || ext == ".ACT" || ext == ".STR";
}

void TStorageGRF::NoteEntryEnd(const TGRFEntry& E) {
    fDataEnd = std::max(fDataEnd, E.Offset + E.AlignedSize);
}

void TStorageGRF::Close() {
    FileData.reset(); // also drops the lock
    if (fFiles) fFiles->Clear();
    fFileCount = 0;
    fTableLoaded = false;
    fModified = false;
    fLiveStart = fLiveEnd = 0;
    fDataEnd = kGRFHeaderSize;
    fKickStart = fKickEnd = 0;
}

// The empty archive is written under a temporary name and moved into place
// only when complete, so a process killed meanwhile never leaves a file that
// does not open. Returns false when another process created the archive
// first.
bool TStorageGRF::CreateNew(const std::string& FileName) {
    const std::string tmp = FileName + "." + std::to_string(::getpid()) + ".tmp";
    FileData = std::make_unique<TStorageFileStream>(tmp, fmCreate);
    try {
        if (!FileData->TryLock(true)) throw EFOpenError("Archive is in use: " + tmp);
        const std::string empty = DeflateBuffer({}, 9);
        std::string h(kGRFMagic, 15);
        h.append(15, '\0');
        Put32(h, 0);
        Put32(h, 0);
        Put32(h, 7);
        Put32(h, 0x200);
        Put32(h, static_cast<uint32_t>(empty.size()));
        Put32(h, 0);
        h += empty;
        FileData->WriteBuffer(h.data(), h.size());
        FileData->Flush();
        FileData->SetPosition(0);
        CompressedTableSize = static_cast<uint32_t>(empty.size());
        // Not every file system a game folder lives on knows RENAME_NOREPLACE.
        if (const int err = RenameNoReplace(AT_FDCWD, tmp, AT_FDCWD, FileName); err != 0) {
            FileData.reset();
            DeleteFile(tmp);
            if (err == EEXIST) return false;
            throw EFOpenError("Cannot create " + FileName + ": " + std::strerror(err));
        }
    } catch (...) {
        FileData.reset();
        DeleteFile(tmp);
        throw;
    }
    const std::string dir = ExtractFileDir(FileName);
    SyncDirectory(dir.empty() ? "." : dir);
    fTableOffset = 0;
    fSeeds = 0;
    fVersion = 0x200;
    fKeyAscending = false;
    fFileCount = 0;
    RealTableSize = 0;
    RealTableOffset = kGRFHeaderSize;
    fTableAtEnd = true;
    fLiveStart = fLiveEnd = 0; // no entries recorded: nothing to protect
    fDataEnd = kGRFHeaderSize;
    return true;
}

bool TStorageGRF::Open(const std::string& FileName) {
    Close();
    fFileName = FileName;
    if (!FileExists(FileName) && CreateNew(FileName)) {
        fTableLoaded = true;
        return true;
    }
    if (IsFileInUse(FileName)) {
        fLastError = seFileInUse;
        return false;
    }
    try {
        FileData = std::make_unique<TStorageFileStream>(FileName, fmOpenReadWrite);
        if (!FileData->TryLock(true)) {
            FileData.reset();
            fLastError = seFileInUse;
            return false;
        }
        uint8_t h[46] = {};
        const size_t got = FileData->Read(h, 15);
        if (got < 15 || std::memcmp(h, kGRFMagic, 15) != 0) {
            fLastError = seInvalidFile;
            return false;
        }
        FileData->ReadBuffer(h + 15, 31);
        const uint8_t* key = h + 15;
        bool keyOk = key[0] == 0 && (key[1] == 0 || key[1] == 1);
        for (int i = 2; keyOk && i < 15; ++i)
            keyOk = key[i] == (key[1] ? i : 0);
        if (!keyOk) {
            fLastError = seInvalidWatermark;
            return false;
        }
        fKeyAscending = key[1] == 1;
        fTableOffset = Get32(h + 30);
        fSeeds = Get32(h + 34);
        fFileCount = Get32(h + 38) - fSeeds - 7;
        fVersion = Get32(h + 42);
        RealTableOffset = uint64_t{fTableOffset} + kGRFHeaderSize;
        fTableLoaded = false;
        return LoadTable();
    } catch (const std::exception&) {
        fFiles->Clear();
        fFileCount = 0;
        FileData.reset();
        fLastError = seOpenFailed;
        return false;
    }
}

bool TStorageGRF::LoadTable() {
    // Other versions lay the header out differently (0x300 has a 64-bit
    // table offset), so even their counts cannot be trusted.
    const bool known = (fVersion >= 0x100 && fVersion <= 0x103) || fVersion == 0x200;
    if (!known) {
        fLastError = seInvalidVersion;
        return false;
    }
    if (fTableLoaded || fFileCount == 0) {
        fTableLoaded = true;
        // The header references nothing on disk, so nothing needs protecting.
        fLiveStart = fLiveEnd = 0;
        fDataEnd = kGRFHeaderSize;
        return true;
    }
    return fVersion == 0x200 ? LoadNewTable() : LoadOldTable();
}

bool TStorageGRF::LoadNewTable() {
    const int64_t fileSize = FileData->Size();
    FileData->SetPosition(static_cast<int64_t>(RealTableOffset));
    uint8_t sizes[8];
    FileData->ReadBuffer(sizes, 8);
    CompressedTableSize = Get32(sizes);
    RealTableSize = Get32(sizes + 4);
    const int64_t left = fileSize - static_cast<int64_t>(RealTableOffset) - 8;
    if (static_cast<int64_t>(CompressedTableSize) > left) {
        fLastError = seDataCorrupt;
        return false;
    }
    fTableAtEnd = RealTableOffset + CompressedTableSize >= static_cast<uint64_t>(fileSize);
    // Every entry takes at least a NUL and 17 bytes.
    if (RealTableSize > uint64_t{CompressedTableSize} * kMaxInflateRatio + 64 ||
        uint64_t{fFileCount} * 18 > RealTableSize) {
        fLastError = seDataCorrupt;
        return false;
    }
    std::unique_ptr<uint8_t[]> packed(new uint8_t[CompressedTableSize + 1]);
    FileData->ReadBuffer(packed.get(), CompressedTableSize);
    std::unique_ptr<uint8_t[]> table(new uint8_t[RealTableSize + 1]);

    fFiles->Clear();
    fDataEnd = kGRFHeaderSize;
    bool parsed = true;
    {
        TTableInflater inflater(packed.get(), CompressedTableSize, table.get(), RealTableSize);
        const uint8_t* p = table.get();
        size_t ready = 0;
        // Entries are filed a batch at a time, which lets the table hash
        // their names side by side.
        std::string_view names[THashList::kBatch];
        const uint8_t* fields[THashList::kBatch];
        PLeaf leaves[THashList::kBatch];
        size_t pending = 0;
        auto fileBatch = [&] {
            fFiles->AddBatch(names, pending, leaves);
            for (size_t k = 0; k < pending; ++k) {
                TGRFEntry* e = NewEntry();
                const uint8_t* f = fields[k];
                e->CompressedSize = Get32(f);
                e->AlignedSize = Get32(f + 4);
                e->RealSize = Get32(f + 8);
                e->Flags = f[12];
                e->Offset = uint64_t{Get32(f + 13)} + kGRFHeaderSize;
                leaves[k]->Data = e;
                NoteEntryEnd(*e);
            }
            pending = 0;
        };
        for (uint32_t i = 0; i < fFileCount; ++i) {
            // The name's NUL and the 17 bytes after it must be inflated.
            const uint8_t* nul;
            for (;;) {
                const uint8_t* end = table.get() + ready;
                nul = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
                if (nul && end - nul >= 18) break;
                const size_t need = nul ? static_cast<size_t>(nul - table.get()) + 18 : ready + 1;
                const size_t more = inflater.WaitFor(need);
                if (more == ready) break; // the inflation ended short of it
                ready = more;
            }
            if (!nul || table.get() + ready - nul < 18) {
                parsed = false;
                break;
            }
            names[pending] =
                std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(nul - p));
            fields[pending] = nul + 1;
            if (++pending == THashList::kBatch) fileBatch();
            p = nul + 18;
        }
        if (parsed && pending) fileBatch();
        // A stream that breaks or holds another amount than recorded fails
        // the load as it would have before any entry was read.
        bool exact;
        try {
            exact = inflater.Finish();
        } catch (...) {
            fFiles->Clear();
            throw;
        }
        if (!exact || !parsed) {
            fFiles->Clear();
            fLastError = seDataCorrupt;
            return false;
        }
    }
    fDataEnd = std::min<uint64_t>(fDataEnd, static_cast<uint64_t>(fileSize));
    fLiveStart = RealTableOffset;
    fLiveEnd = RealTableOffset + 8 + CompressedTableSize;
    fTableLoaded = true;
    return true;
}

bool TStorageGRF::LoadOldTable() {
    const int64_t fileSize = FileData->Size();
    if (RealTableOffset > static_cast<uint64_t>(fileSize)) throw EReadError("table past the end");
    fTableAtEnd = true;
    // The table runs to the end of the file at most; read it in one piece.
    const size_t len = static_cast<size_t>(fileSize - static_cast<int64_t>(RealTableOffset));
    std::unique_ptr<uint8_t[]> table(new uint8_t[len + 1]);
    FileData->SetPosition(static_cast<int64_t>(RealTableOffset));
    FileData->ReadBuffer(table.get(), len);
    const uint8_t* p = table.get();
    const uint8_t* end = p + len;
    const size_t prefix = fVersion >= 0x101 ? 6 : 4;
    std::string nameArea;
    fFiles->Clear();
    fDataEnd = kGRFHeaderSize;
    for (uint32_t i = 0; i < fFileCount; ++i) {
        if (static_cast<size_t>(end - p) < prefix) throw EReadError("table truncated");
        const uint32_t l = Get32(p);
        p += prefix;
        if (fVersion >= 0x101 && l < 6) throw EReadError("bad name length");
        const size_t n = fVersion >= 0x101 ? l - 6 : l;
        if (static_cast<size_t>(end - p) < n + 21) throw EReadError("table truncated");
        nameArea.assign(reinterpret_cast<const char*>(p), n);
        auto* na = reinterpret_cast<uint8_t*>(nameArea.data());
        SwapNibbles(na, n);
        if (fVersion >= 0x101) CryptFull(na, static_cast<uint32_t>(n), 1, gcDecipher);
        const size_t nameLen = strnlen(nameArea.c_str(), n);
        p += n;
        const uint32_t a = Get32(p + 4), b = Get32(p + 8);
        TGRFEntry* e = NewEntry();
        e->RealSize = Get32(p + 12);
        e->CompressedSize = a - e->RealSize - 715;
        e->AlignedSize = b - 37579;
        e->Flags = p[16];
        e->Offset = uint64_t{Get32(p + 17)} + kGRFHeaderSize;
        p += 21;
        nameArea.resize(nameLen);
        e->Flags |= IsHeaderCryptExt(nameArea.c_str()) ? 0x04 : 0x02;
        PLeaf leaf;
        try {
            leaf = fFiles->Add(nameArea.c_str(), nameLen);
        } catch (...) {
            fMemory->Deallocate(e, 0);
            throw;
        }
        leaf->Data = e;
        NoteEntryEnd(*e);
    }
    fDataEnd = std::min<uint64_t>(fDataEnd, static_cast<uint64_t>(fileSize));
    fLiveStart = RealTableOffset;
    fLiveEnd = RealTableOffset + static_cast<uint64_t>(p - table.get());
    fTableLoaded = true;
    return true;
}

void TStorageGRF::BuildNewTable(std::string& Table) {
    std::string raw;
    raw.reserve(static_cast<size_t>(fFileCount) * 48);
    for (auto en = fFiles->GetEnumerator(); en.MoveNext();) {
        const PLeaf leaf = en.Current();
        const TGRFEntry& e = *Entry(leaf);
        if (e.Deleted) continue;
        raw.append(leaf->Name, std::strlen(leaf->Name) + 1);
        Put32(raw, e.CompressedSize);
        Put32(raw, e.AlignedSize);
        Put32(raw, e.RealSize);
        raw.push_back(static_cast<char>(e.Flags));
        Put32(raw, static_cast<uint32_t>(e.Offset - kGRFHeaderSize));
    }
    if (raw.size() > 0xFFFFFFFFu) throw EWriteError("File table too large");
    const std::string packed = DeflateBuffer(raw, Z_DEFAULT_COMPRESSION);
    Table.clear();
    Table.reserve(packed.size() + 8);
    Put32(Table, static_cast<uint32_t>(packed.size()));
    Put32(Table, static_cast<uint32_t>(raw.size()));
    Table += packed;
    CompressedTableSize = static_cast<uint32_t>(packed.size());
    RealTableSize = static_cast<uint32_t>(raw.size());
}

void TStorageGRF::BuildOldTable(std::string& Table) {
    Table.clear();
    std::string area;
    for (auto en = fFiles->GetEnumerator(); en.MoveNext();) {
        const PLeaf leaf = en.Current();
        const TGRFEntry& e = *Entry(leaf);
        if (e.Deleted) continue;
        const size_t len = std::strlen(leaf->Name);
        if (fVersion == 0x100) {
            area.assign(leaf->Name, len);
            SwapNibbles(reinterpret_cast<uint8_t*>(area.data()), len);
            Put32(Table, static_cast<uint32_t>(len));
        } else {
            const size_t n = len - len % 8 + 9;
            area.assign(n, '\0');
            std::memcpy(area.data(), leaf->Name, len);
            auto* a = reinterpret_cast<uint8_t*>(area.data());
            CryptFull(a, static_cast<uint32_t>(n), 1, gcEncipher);
            SwapNibbles(a, n);
            Put32(Table, static_cast<uint32_t>(n + 6));
            Table.append(2, '\0'); // readers skip these two bytes
        }
        Table += area;
        Put32(Table, 0);
        Put32(Table, e.CompressedSize + e.RealSize + 715);
        Put32(Table, e.AlignedSize + 37579);
        Put32(Table, e.RealSize);
        Table.push_back(static_cast<char>(e.Flags));
        Put32(Table, static_cast<uint32_t>(e.Offset - kGRFHeaderSize));
    }
}

// Writes the table where it cannot harm the one the header points at, makes
// it durable, then switches the header over and cuts the file after it. A
// process killed at any point leaves a header that names a complete table.
void TStorageGRF::WriteTable(const std::string& Table) {
    const uint64_t size = Table.size();
    const bool live = fLiveEnd > fLiveStart;
    uint64_t pos = fDataEnd;
    if (live && pos < fLiveEnd && pos + size > fLiveStart) pos = std::max(pos, fLiveEnd);
    if (pos > kMaxStoredOffset) throw EWriteError("Archive too large for its table offset");
    FileData->SetPosition(static_cast<int64_t>(pos));
    FileData->WriteBuffer(Table.data(), Table.size());
    FileData->Flush();

    const uint32_t tableOffset = static_cast<uint32_t>(pos - kGRFHeaderSize);
    uint8_t h[12];
    const uint32_t vals[3] = {tableOffset, 0, fFileCount + 7};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k)
            h[4 * i + k] = static_cast<uint8_t>(vals[i] >> (8 * k));
    FileData->SetPosition(30);
    FileData->WriteBuffer(h, sizeof h);
    FileData->Flush();
    FileData->SetSize(static_cast<int64_t>(pos + size));

    fTableOffset = tableOffset;
    fSeeds = 0;
    RealTableOffset = pos;
    fLiveStart = pos;
    fLiveEnd = pos + size;
    if (fFileCount == 0) fLiveStart = fLiveEnd = 0; // the header records no entries
    FileData->SetPosition(0);
}

bool TStorageGRF::Save() {
    if (!fModified) return true;
    if (!FileData) {
        fLastError = seInternalError;
        return false;
    }
    std::string table;
    if (fVersion >= 0x100 && fVersion <= 0x103)
        BuildOldTable(table);
    else if (fVersion == 0x200)
        BuildNewTable(table);
    else {
        fLastError = seInvalidVersion;
        return false;
    }
    WriteTable(table);
    fModified = false;
    return true;
}

bool TStorageGRF::Add(const char* Name, TStream& Data) {
    Data.SetPosition(0);
    TMemoryStream packed;
    DeflateStream(Data, -1, packed, Z_DEFAULT_COMPRESSION);
    const int64_t size = Data.Size();
    if (size > 0xFFFFFFFFll) throw EWriteError("Entry too large");
    packed.SetPosition(0);
    return AddRaw(Name, packed, static_cast<uint32_t>(size));
}

bool TStorageGRF::AddRaw(const char* Name, TStream& Data, uint32_t Size) {
    // Only the compressed layout takes new data, and only a version this
    // program can save again.
    if (fVersion != 0x200 || !FileData) {
        fLastError = seInvalidOperation;
        return false;
    }
    const int64_t dataLen = Data.Size();
    if (dataLen > 0xFFFFFFF0ll) throw EWriteError("Entry too large");
    const uint32_t len = static_cast<uint32_t>(dataLen);
    uint32_t aligned = (len + 7u) & ~7u;

    PLeaf leaf = fFiles->GetObject(Name);
    const uint32_t oldAligned = leaf ? Entry(leaf)->AlignedSize : 0;
    uint64_t pos;
    if (leaf && len <= oldAligned) {
        pos = Entry(leaf)->Offset;
        // Archives from other tools pack entries without alignment: padding
        // must stay inside the entry's own space.
        aligned = std::min(aligned, oldAligned);
    } else {
        pos = fTableAtEnd ? RealTableOffset : static_cast<uint64_t>(FileData->Size());
        const bool live = fLiveEnd > fLiveStart;
        if (live && fDataEnd + aligned <= fLiveStart)
            pos = fDataEnd; // fits into the space before the live table
        else if (live && pos < fLiveEnd && pos + aligned > fLiveStart)
            pos = fLiveEnd; // never over the table the header points at
        pos = std::max(pos, fDataEnd);
        if (pos + aligned > kMaxStoredOffset) throw EWriteError("Archive would exceed 4 GiB");
    }

    // Write before touching the table so a failed write leaves it as it was.
    // Entries in memory (a file just deflated by Add, an entry a GRF patch
    // hands over) go out with their padding in one positioned write.
    const uint8_t* mem = nullptr;
    if (auto* m = dynamic_cast<TMemoryStream*>(&Data))
        mem = m->Memory();
    else if (auto* r = dynamic_cast<TReadOnlyMemStream*>(&Data))
        mem = r->Memory();
    auto* window = dynamic_cast<TSubStream*>(&Data);
    auto* windowFile = window ? dynamic_cast<TFileStream*>(&window->Base()) : nullptr;
    if (mem || len == 0) {
        WriteAt(FileData->Handle(), pos, mem, len, fAlignPadding, aligned - len);
        NoteWritten(pos, aligned);
    } else if (windowFile && windowFile->Handle() != FileData->Handle()) {
        // A window onto another file (a patch archive's entry): copied file
        // to file inside the system, without passing through memory here.
        CopyRange(windowFile->Handle(), window->Offset(), FileData->Handle(), pos, len,
                  [this](uint64_t At, uint64_t N) { NoteWritten(At, N); });
        WriteAt(FileData->Handle(), pos + len, nullptr, 0, fAlignPadding, aligned - len);
        NoteWritten(pos + len, aligned - len); // keeps entry after entry one range
    } else {
        Data.SetPosition(0);
        FileData->SetPosition(static_cast<int64_t>(pos));
        if (FileData->CopyFrom(Data, 0) != dataLen)
            throw EWriteError("Short copy into the archive");
        if (aligned > len) FileData->WriteBuffer(fAlignPadding, aligned - len);
    }

    if (!leaf) {
        TGRFEntry* e = NewEntry();
        try {
            leaf = fFiles->Add(Name);
        } catch (...) {
            fMemory->Deallocate(e, 0);
            throw;
        }
        leaf->Data = e;
        ++fFileCount;
    }
    TGRFEntry& e = *Entry(leaf);
    e.Offset = pos;
    e.CompressedSize = len;
    e.AlignedSize = aligned;
    e.RealSize = Size;
    e.Flags = 0x01;
    if (e.Deleted) {
        e.Deleted = false;
        ++fFileCount;
    }
    NoteEntryEnd(e);
    if (oldAligned < len) {
        RealTableOffset = pos + aligned;
        fTableOffset = static_cast<uint32_t>(RealTableOffset - kGRFHeaderSize);
    }
    fModified = true;
    return true;
}

// New entry data is sent on its way to the disk every 8 MiB instead of all at
// the save: the disk writes while the next entries are copied, and the
// save's flush finds little left to wait for.
void TStorageGRF::NoteWritten(uint64_t At, uint64_t Count) {
    if (At != fKickEnd) {
        StartWriteback(FileData->Handle(), fKickStart, fKickEnd - fKickStart);
        fKickStart = fKickEnd = At;
    }
    fKickEnd += Count;
    if (fKickEnd - fKickStart >= kWritebackStep) {
        StartWriteback(FileData->Handle(), fKickStart, fKickEnd - fKickStart);
        fKickStart = fKickEnd;
    }
}

bool TStorageGRF::Rename(const char* OldName, const char* NewName) {
    PLeaf leaf = Find(OldName);
    if (!leaf) {
        fLastError = seFileNotFound;
        return false;
    }
    if (std::strcmp(OldName, NewName) == 0) return true;
    // A live entry already under the new name is replaced, so the table
    // never holds one name twice.
    if (PLeaf other = Find(NewName)) Delete(other);
    fFiles->Rename(leaf, NewName);
    fModified = true;
    return true;
}

bool TStorageGRF::Delete(PLeaf Leaf) {
    if (!Leaf) {
        fLastError = seInternalError;
        return false;
    }
    TGRFEntry& e = *Entry(Leaf);
    if (!e.Deleted) {
        e.Deleted = true;
        if (fFileCount > 0) --fFileCount;
        fModified = true;
    }
    return true;
}

bool TStorageGRF::Delete(const char* Name) {
    PLeaf leaf = Find(Name);
    if (!leaf) {
        fLastError = seFileNotFound;
        return false;
    }
    return Delete(leaf);
}

bool TStorageGRF::CheckExtract(PLeaf Leaf) {
    if (fModified) {
        fLastError = seFileChanged;
        return false;
    }
    if (!Leaf) {
        fLastError = seInternalError;
        return false;
    }
    if (!(Entry(Leaf)->Flags & 0x01) || !FileData) {
        fLastError = seInvalidOperation;
        return false;
    }
    return true;
}

// The entry's stored zlib stream, deciphered. Raises on short reads and
// refuses ranges outside the file.
bool TStorageGRF::ReadStored(const TGRFEntry& E, std::string& Out) {
    const bool ciphered = E.Flags & 0x06;
    const uint64_t need = ciphered ? std::max(E.AlignedSize, E.CompressedSize) : E.CompressedSize;
    const uint64_t fileSize = static_cast<uint64_t>(FileData->Size());
    if (E.Offset > fileSize || need > fileSize - E.Offset) return false;
    Out.resize(need);
    FileData->SetPosition(static_cast<int64_t>(E.Offset));
    FileData->ReadBuffer(Out.data(), need);
    if (ciphered) {
        DecodeEntry(reinterpret_cast<uint8_t*>(Out.data()), static_cast<uint32_t>(need), E.Flags,
                    E.CompressedSize);
        Out.resize(E.CompressedSize);
    }
    return true;
}

bool TStorageGRF::ExtractToStreamRaw(PLeaf Leaf, TStream& Data) {
    if (!CheckExtract(Leaf)) return false;
    try {
        std::string stored;
        if (!ReadStored(*Entry(Leaf), stored)) {
            fLastError = seDataCorrupt;
            return false;
        }
        Data.SetPosition(0);
        Data.WriteBuffer(stored.data(), stored.size());
        Data.SetSize(static_cast<int64_t>(stored.size()));
        Data.SetPosition(0);
    } catch (const std::exception&) {
        fLastError = seDataCorrupt;
        return false;
    }
    return true;
}

bool TStorageGRF::ExtractToStream(PLeaf Leaf, TStream& Data) {
    TMemoryStream raw;
    if (!ExtractToStreamRaw(Leaf, raw)) return false;
    InflateStream(raw, -1, Data, Entry(Leaf)->RealSize);
    return true;
}

bool TStorageGRF::ExtractToStream(const char* Name, TStream& Data) {
    if (fModified) {
        fLastError = seFileChanged;
        return false;
    }
    PLeaf leaf = Find(Name);
    if (!leaf) {
        fLastError = seFileNotFound;
        return false;
    }
    return ExtractToStream(leaf, Data);
}

bool TStorageGRF::ExtractToString(PLeaf Leaf, std::string& Output) {
    if (!CheckExtract(Leaf)) return false;
    const TGRFEntry& e = *Entry(Leaf);
    std::string stored;
    try {
        if (!ReadStored(e, stored)) {
            fLastError = seDataCorrupt;
            return false;
        }
    } catch (const std::exception&) {
        fLastError = seDataCorrupt;
        return false;
    }
    // The recorded size sizes the buffer only while it is believable.
    const uint64_t bound = uint64_t{e.CompressedSize} * kMaxInflateRatio + 64;
    Output = InflateBuffer(stored, static_cast<size_t>(std::min<uint64_t>(e.RealSize, bound)),
                           e.RealSize);
    return true;
}

bool TStorageGRF::ExtractToString(const char* Name, std::string& Output) {
    if (fModified) {
        fLastError = seFileChanged;
        return false;
    }
    PLeaf leaf = Find(Name);
    if (!leaf) {
        fLastError = seFileNotFound;
        return false;
    }
    return ExtractToString(leaf, Output);
}

bool TStorageGRF::ExtractToFile(PLeaf Leaf, const std::string& Location) {
    if (!CheckExtract(Leaf)) return false;
    // Only the last component of the name is used, so no name can lead out
    // of the chosen folder.
    const std::string name = ToDiskPath(Leaf->Name);
    const std::string base = ExtractFileName(name);
    if (base.empty() || base == "." || base == "..") {
        fLastError = seInvalidOperation;
        return false;
    }
    const std::string dir = ExtractFileDir(Location);
    const std::string path = dir.empty() ? base : JoinPath(dir, base);
    TMemoryStream content;
    if (!ExtractToStream(Leaf, content)) return false;
    TFileStream out(path, fmCreate);
    out.WriteBuffer(content.Memory(), static_cast<size_t>(content.Size()));
    return true;
}

bool TStorageGRF::ExtractToFile(const char* Name, const std::string& Location) {
    PLeaf leaf = Find(Name);
    if (!leaf) {
        fLastError = seFileNotFound;
        return false;
    }
    return ExtractToFile(leaf, Location);
}

void TStorageGRF::ExtractAll(const TExtractCallBack& CallBack) {
    TMemoryStream stream;
    for (auto en = fFiles->GetEnumerator(); en.MoveNext();) {
        const PLeaf leaf = en.Current();
        const TGRFEntry& e = *Entry(leaf);
        if (e.Deleted || !(e.Flags & 0x01)) continue;
        stream.Clear();
        if (!ExtractToStreamRaw(leaf, stream)) continue;
        if (!CallBack(leaf->Name, e.RealSize, ftAdd, true, stream)) break;
    }
}

bool TStorageGRF::CheckHeader(TStream& Data, int64_t Size) {
    if (Size < 16) return false;
    char magic[15];
    Data.SetPosition(0);
    return Data.Read(magic, 15) == 15 && std::memcmp(magic, kGRFMagic, 15) == 0;
}

} // namespace vesk
