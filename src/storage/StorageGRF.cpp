#include "storage/StorageGRF.h"

#include "platform/CodePage.h"
#include "platform/CrashReporter.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/RawIO.h"
#include "platform/SafeDir.h"
#include "platform/ZlibUtil.h"
#include "storage/GRFCrypt.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <zlib.h>

namespace vesk {

namespace {

constexpr uint64_t kMaxStoredOffset = 0xFFFFFFFFull + kGRFHeaderSize;
// No zlib stream inflates to more than about 1032 times its length; a
// recorded size beyond that is a lie, and must not size an allocation.
constexpr uint64_t kMaxInflateRatio = 1032;
// What a compressed table may claim is bounded by the bytes that hold it:
// names and offsets differ from entry to entry, so every entry costs at
// least a byte of the compressed table, and no table of real names inflates
// to more than kMaxTableRatio times its compressed size (long names that
// differ in a digit reach about 70). A header claiming millions of entries
// in a small file would otherwise size gigabytes of memory before the
// inflation found it out.
constexpr uint64_t kMaxTableRatio = 128;
constexpr uint64_t kTableSlack = 4096;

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
            fThread = std::thread([=, this] {
                PrepareThreadForCrashReports();
                Run(In, InLen, Out, Expected);
            });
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

void WriteAt(int Fd, uint64_t Pos, const uint8_t* Data, size_t Len, const uint8_t* Padding,
             size_t Pad);

constexpr uint64_t kWritebackStep = 8u << 20;

// Copies Len bytes from position From of file In to position To of file Out,
// inside the system where it can (no copy through this process's memory),
// by reading and writing where it cannot. Raises EWriteError, also when the
// source ends early.
template <class TCopied>
void CopyRange(int In, uint64_t From, int Out, uint64_t To, uint64_t Len, TCopied&& Copied) {
    uint64_t in = From, out = To;
    bool kernel = true;
    std::unique_ptr<uint8_t[]> buf;
    constexpr size_t kBuf = 1u << 20;
    while (Len > 0) {
        // Steps of at most 8 MiB, each reported as copied (so it can be sent
        // on its way to the disk while the next is copied).
        const size_t want = static_cast<size_t>(std::min<uint64_t>(Len, kWritebackStep));
        int64_t n;
        if (kernel) {
            n = CopyFdRange(In, in, Out, out, want);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
                kernel = false; // file systems or kernels that cannot: plain copy
                continue;
            }
        } else {
            if (!buf) buf.reset(new uint8_t[kBuf]);
            n = ReadAtFd(In, buf.get(), std::min(want, kBuf), in);
            if (n > 0) {
                WriteAt(Out, out, buf.get(), static_cast<size_t>(n), nullptr, 0);
                in += static_cast<uint64_t>(n);
                out += static_cast<uint64_t>(n);
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EWriteError(std::string("Cannot copy into the archive: ") + std::strerror(errno));
        }
        if (n == 0) throw EWriteError("Short copy into the archive");
        Len -= static_cast<uint64_t>(n);
        Copied(out - static_cast<uint64_t>(n), static_cast<uint64_t>(n));
    }
}

// Writes Len bytes and then Pad bytes of Padding at Pos in one call where the
// system takes it all; raises EWriteError.
void WriteAt(int Fd, uint64_t Pos, const uint8_t* Data, size_t Len, const uint8_t* Padding,
             size_t Pad) {
    TIoPart io[2] = {{const_cast<uint8_t*>(Data), Len}, {const_cast<uint8_t*>(Padding), Pad}};
    int first = 0;
    while (first < 2) {
        const int64_t n = WriteAtFdV(Fd, io + first, 2 - first, Pos);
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

namespace {

// A loaded entry: its table node and its record side by side, one array of
// them per table read.
struct TGRFNode {
    TLeaf Leaf;
    TGRFEntry Entry;
};

inline uint64_t Get64(const uint8_t* p) {
    return uint64_t{Get32(p)} | uint64_t{Get32(p + 4)} << 32;
}
inline void Put64(std::string& s, uint64_t v) {
    Put32(s, static_cast<uint32_t>(v));
    Put32(s, static_cast<uint32_t>(v >> 32));
}

bool IsOldLayout(uint32_t Version) {
    return Version >= 0x100 && Version <= 0x103;
}
// The compressed layouts; 0x300 has 64-bit offsets in the header and the
// table, and four reserved bytes before the table's sizes.
bool IsNewLayout(uint32_t Version) {
    return Version == 0x200 || Version == 0x300;
}

// The space an entry's bytes take: enciphered entries are read over their
// aligned size, and archives from other tools may record an aligned size
// below the compressed one.
uint64_t Extent(const TGRFEntry& E) {
    return std::max(E.AlignedSize, E.CompressedSize);
}

// Forces what was written to the disk; raises EWriteError with the reason.
void SyncArchive(int Fd) {
    const int err = SyncFdData(Fd);
    if (err != 0 && err != EINVAL)
        throw EWriteError(std::string("Cannot write the archive: ") + std::strerror(err));
}

// A new archive and a repacked copy are written as "<archive>.<pid>.tmp"
// and renamed into place. A power cut can keep such a file (its create made
// durable, its rename not), and nothing names it: the next writer of the
// archive removes it once no process holds it. Its writer locks it right
// after creating it; the process check and the age cover that moment.
void RemoveStaleTemporaries(const std::string& FileName) {
    const std::string dir = ExtractFileDir(FileName);
    const std::string prefix = ExtractFileName(FileName) + ".";
    const std::string suffix = ".tmp";
    std::vector<std::string> names;
    try {
        names = ListDirectory(dir.empty() ? "." : dir);
    } catch (const std::exception&) {
        return;
    }
    for (const std::string& name : names) {
        if (name.size() <= prefix.size() + suffix.size() ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string pid =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string path = dir.empty() ? name : JoinPath(dir, name);
        int64_t age = 0;
        if (!FileAge(path, age)) continue;
        const int64_t owner = std::stoll(pid);
        const bool ownerGone = owner != CurrentProcessId() && ProcessGone(owner);
        if (!ownerGone && age < 600) continue;
        RemoveIfUnlocked(path);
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
    // Called for entries added since the table was read only: the others
    // live in the node array.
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

// Drops the table from memory: the nodes first, then the memory they lie in.
void TStorageGRF::ForgetTable() {
    if (fFiles) fFiles->Clear();
    fNodeData.Reset();
    fTableData.Reset();
    fFileCount = 0;
}

void TStorageGRF::Close() {
    StopStageWriter();
    FileData.reset(); // also drops the lock
    ForgetTable();
    fTableLoaded = false;
    fModified = false;
    fLiveStart = fLiveEnd = 0;
    fSpace.reset();
    DropQueuedReads();
    fStage.Reset(); // unsaved: nothing references it
    fStageLen = 0;
    fKickStart = fKickEnd = 0;
}

// The empty archive is written under a temporary name and moved into place
// only when complete, so a process killed meanwhile never leaves a file that
// does not open. Returns false when another process created the archive
// first.
bool TStorageGRF::CreateNew(const std::string& FileName) {
    const std::string tmp = FileName + "." + std::to_string(CurrentProcessId()) + ".tmp";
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
        if (const int err = RenameFileNoReplace(tmp, FileName); err != 0) {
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
    fLiveStart = kGRFHeaderSize;
    fLiveEnd = kGRFHeaderSize + 8 + uint64_t{CompressedTableSize};
    return true;
}

bool TStorageGRF::Open(const std::string& FileName) {
    Close();
    fFileName = FileName;
    fErrorDetail.clear();
    RemoveStaleTemporaries(FileName);
    if (!FileExists(FileName) && CreateNew(FileName)) {
        fTableLoaded = true;
        return true;
    }
    try {
        if (!OpenArchiveFile(FileName, FileData)) return false;
        return ReadArchive();
    } catch (const std::exception&) {
        ForgetTable();
        FileData.reset();
        fLastError = seOpenFailed;
        return false;
    }
}

// Reads the header and the table of the open file. Raises on short reads.
bool TStorageGRF::ReadArchive() {
    uint8_t h[46] = {};
    FileData->SetPosition(0);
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
    fVersion = Get32(h + 42);
    if (fVersion == 0x300) {
        // 64-bit table offset where the others have offset and seeds; the
        // count is the number of entries itself.
        fTableOffset = Get64(h + 30);
        fSeeds = 0;
        fFileCount = Get32(h + 38);
    } else {
        fTableOffset = Get32(h + 30);
        fSeeds = Get32(h + 34);
        fFileCount = Get32(h + 38) - fSeeds - 7;
    }
    if (fTableOffset > UINT64_MAX / 2) throw EReadError("table past the end");
    RealTableOffset = fTableOffset + kGRFHeaderSize;
    fTableLoaded = false;
    return LoadTable();
}

bool TStorageGRF::LoadTable() {
    // A header that records no entries opens empty whatever its version:
    // there is no table to understand.
    if (fTableLoaded || fFileCount == 0) {
        fTableLoaded = true;
        fLiveStart = fLiveEnd = 0;
        // The empty table of a compressed layout still counts as live when it
        // is there to be found, so that it is neither written over before the
        // next save nor taken for dead space.
        const uint64_t head = fVersion == 0x300 ? 12 : 8;
        const uint64_t fileSize = static_cast<uint64_t>(FileData->Size());
        if (IsNewLayout(fVersion) && RealTableOffset <= fileSize &&
            fileSize - RealTableOffset >= head) {
            uint8_t sizes[12];
            FileData->SetPosition(static_cast<int64_t>(RealTableOffset));
            if (FileData->Read(sizes, head) == head &&
                Get32(sizes + head - 8) <= fileSize - RealTableOffset - head) {
                fLiveStart = RealTableOffset;
                fLiveEnd = RealTableOffset + head + Get32(sizes + head - 8);
            }
        }
        return true;
    }
    if (IsOldLayout(fVersion)) return LoadOldTable();
    if (IsNewLayout(fVersion)) return LoadNewTable();
    fLastError = seInvalidVersion;
    return false;
}

bool TStorageGRF::LoadNewTable() {
    const bool wide = fVersion == 0x300;
    const uint64_t fileSize = static_cast<uint64_t>(FileData->Size());
    const uint64_t head = wide ? 12 : 8; // (reserved,) compressed and inflated size
    const size_t fieldLen = wide ? 21 : 17;
    // A table that starts past the end is a short read, as one cut short.
    if (RealTableOffset > fileSize) throw EReadError("table past the end");
    FileData->SetPosition(static_cast<int64_t>(RealTableOffset));
    uint8_t sizes[12];
    FileData->ReadBuffer(sizes, head);
    CompressedTableSize = Get32(sizes + head - 8);
    RealTableSize = Get32(sizes + head - 4);
    if (CompressedTableSize > fileSize - RealTableOffset - head) {
        fLastError = seDataCorrupt;
        return false;
    }
    // Every entry takes at least a NUL and its fields.
    if (RealTableSize > uint64_t{CompressedTableSize} * kMaxInflateRatio + 64 ||
        uint64_t{fFileCount} * (fieldLen + 1) > RealTableSize) {
        fLastError = seDataCorrupt;
        return false;
    }
    if (fFileCount > CompressedTableSize ||
        RealTableSize > uint64_t{CompressedTableSize} * kMaxTableRatio + kTableSlack) {
        fErrorDetail = "the file table claims " + std::to_string(fFileCount) + " entries in " +
                       std::to_string(RealTableSize) + " bytes, more than its " +
                       std::to_string(CompressedTableSize) + " compressed bytes can hold";
        fLastError = seDataCorrupt;
        return false;
    }
    TLargeBlock packed;
    packed.Allocate(size_t{CompressedTableSize} + 1);
    FileData->ReadBuffer(packed.Data(), CompressedTableSize);

    const uint32_t count = fFileCount;
    fTableData.Allocate(size_t{RealTableSize} + 1);
    fNodeData.Allocate(sizeof(TGRFNode) * count);
    uint8_t* const table = fTableData.Data();
    auto* const nodes = reinterpret_cast<TGRFNode*>(fNodeData.Data());
    fFiles->Lend(nodes, nodes + count, table, table + RealTableSize + 1);
    bool whole = true;
    {
        // The entries are filed while the rest of the table is inflated, a
        // batch at a time, which lets the table hash their names side by side
        // and fetch the memory it files them into ahead of time.
        TTableInflater inflater(packed.Data(), CompressedTableSize, table, RealTableSize);
        const uint8_t* p = table;
        size_t ready = 0;
        std::string_view names[THashList::kBatch];
        PLeaf leaves[THashList::kBatch];
        size_t pending = 0;
        for (uint32_t i = 0; i < count; ++i) {
            // The name's NUL and the fields after it must be inflated.
            const uint8_t* nul;
            for (;;) {
                const uint8_t* end = table + ready;
                nul = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
                if (nul && static_cast<size_t>(end - nul) > fieldLen) break;
                const size_t need =
                    nul ? static_cast<size_t>(nul - table) + fieldLen + 1 : ready + 1;
                const size_t more = inflater.WaitFor(need);
                if (more == ready) break; // the inflation ended short of it
                ready = more;
            }
            if (!nul || static_cast<size_t>(table + ready - nul) <= fieldLen) {
                whole = false;
                break;
            }
            const uint8_t* f = nul + 1;
            TGRFNode& node = nodes[i];
            node.Leaf.Name = const_cast<char*>(reinterpret_cast<const char*>(p));
            node.Leaf.Data = &node.Entry;
            TGRFEntry& e = node.Entry;
            e.CompressedSize = Get32(f);
            e.AlignedSize = Get32(f + 4);
            e.RealSize = Get32(f + 8);
            e.Flags = f[12];
            e.Offset = (wide ? Get64(f + 13) : Get32(f + 13)) + kGRFHeaderSize;
            e.Deleted = false;
            e.Written = false;
            names[pending] =
                std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(nul - p));
            leaves[pending] = &node.Leaf;
            if (++pending == THashList::kBatch) {
                fFiles->AddLent(names, pending, leaves);
                pending = 0;
            }
            p = f + fieldLen;
        }
        if (whole && pending) fFiles->AddLent(names, pending, leaves);
        fFiles->FinishLent();
        // A stream that breaks or holds another amount than recorded fails
        // the load as it would have before any entry was read.
        bool exact;
        try {
            exact = inflater.Finish();
        } catch (...) {
            ForgetTable();
            throw;
        }
        if (!exact || !whole) {
            ForgetTable();
            fLastError = seDataCorrupt;
            return false;
        }
    }
    fFileCount = count;
    fLiveStart = RealTableOffset;
    fLiveEnd = RealTableOffset + head + CompressedTableSize;
    fTableLoaded = true;
    return true;
}

bool TStorageGRF::LoadOldTable() {
    const int64_t fileSize = FileData->Size();
    if (RealTableOffset > static_cast<uint64_t>(fileSize)) throw EReadError("table past the end");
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
    }
    fLiveStart = RealTableOffset;
    fLiveEnd = RealTableOffset + static_cast<uint64_t>(p - table.get());
    fTableLoaded = true;
    return true;
}

// The entries not marked deleted, in enumeration order: the order Save
// writes them in.
std::vector<PLeaf> TStorageGRF::LiveLeaves() const {
    std::vector<PLeaf> leaves;
    leaves.reserve(fFileCount);
    for (auto en = fFiles->GetEnumerator(); en.MoveNext();)
        if (!Entry(en.Current())->Deleted) leaves.push_back(en.Current());
    return leaves;
}

// The table of the compressed layouts, of Leaves in their order.
void TStorageGRF::BuildNewTable(std::string& Table, const std::vector<PLeaf>& Leaves,
                                uint32_t AVersion) {
    const bool wide = AVersion == 0x300;
    std::string raw;
    raw.reserve(Leaves.size() * 48);
    for (const PLeaf leaf : Leaves) {
        const TGRFEntry& e = *Entry(leaf);
        raw.append(leaf->Name, std::strlen(leaf->Name) + 1);
        Put32(raw, e.CompressedSize);
        Put32(raw, e.AlignedSize);
        Put32(raw, e.RealSize);
        raw.push_back(static_cast<char>(e.Flags));
        if (wide)
            Put64(raw, e.Offset - kGRFHeaderSize);
        else
            Put32(raw, static_cast<uint32_t>(e.Offset - kGRFHeaderSize));
    }
    if (raw.size() > 0xFFFFFFFFu) throw EWriteError("File table too large");
    const std::string packed = DeflateBuffer(raw, Z_DEFAULT_COMPRESSION);
    if (packed.size() > 0xFFFFFFFFu) throw EWriteError("File table too large");
    Table.clear();
    Table.reserve(packed.size() + 12);
    if (wide) Put32(Table, 0);
    Put32(Table, static_cast<uint32_t>(packed.size()));
    Put32(Table, static_cast<uint32_t>(raw.size()));
    Table += packed;
    CompressedTableSize = static_cast<uint32_t>(packed.size());
    RealTableSize = static_cast<uint32_t>(raw.size());
}

// The table of the old layout of version AVersion, of Leaves in their order.
void TStorageGRF::BuildOldTable(std::string& Table, const std::vector<PLeaf>& Leaves,
                                uint32_t AVersion) {
    Table.clear();
    std::string area;
    for (const PLeaf leaf : Leaves) {
        const TGRFEntry& e = *Entry(leaf);
        const size_t len = std::strlen(leaf->Name);
        if (AVersion == 0x100) {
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

void TStorageGRF::CheckReach(uint64_t At, uint64_t Len) const {
    if (fVersion == 0x300 || At + Len <= kMaxStoredOffset) return;
    char version[16];
    std::snprintf(version, sizeof version, "0x%X", fVersion);
    throw EWriteError(std::string("Cannot write the archive: it would pass 4 GiB, the most that "
                                  "a version ") +
                      version + " archive can address");
}

// The extents of the file that the table in memory references (with
// Deleted, also those of entries marked deleted) and the table on the disk.
// Ranges past the end of the file hold nothing and are left out.
std::vector<TFreeSpace::TExtent> TStorageGRF::UsedExtents(bool Deleted) const {
    std::vector<TFreeSpace::TExtent> used;
    used.reserve(fFiles->Count() + 1);
    const uint64_t fileSize = static_cast<uint64_t>(FileData->Size());
    for (auto en = fFiles->GetEnumerator(); en.MoveNext();) {
        const TGRFEntry& e = *Entry(en.Current());
        if ((Deleted || !e.Deleted) && e.Offset < fileSize)
            used.push_back({e.Offset, std::min(Extent(e), fileSize - e.Offset)});
    }
    if (fLiveEnd > fLiveStart) used.push_back({fLiveStart, fLiveEnd - fLiveStart});
    return used;
}

TFreeSpace& TStorageGRF::Space() {
    if (fSpace) return *fSpace;
    // Built on the first write since the open. Entries marked deleted count
    // as used: until the next save the table on the disk still has them.
    std::vector<TFreeSpace::TExtent> used = UsedExtents(true);
    fSpace = std::make_unique<TFreeSpace>();
    fSpace->Build(used, kGRFHeaderSize);
    return *fSpace;
}

// After a save: what the new table references is used, the rest is free,
// and every entry is one the table on the disk has.
void TStorageGRF::RebuildSpace() {
    std::vector<TFreeSpace::TExtent> used = UsedExtents(false);
    if (!fSpace) fSpace = std::make_unique<TFreeSpace>();
    fSpace->Build(used, kGRFHeaderSize);
    for (auto en = fFiles->GetEnumerator(); en.MoveNext();)
        Entry(en.Current())->Written = false;
}

uint64_t TStorageGRF::LiveBytes() const {
    if (!FileData) return 0;
    std::vector<TFreeSpace::TExtent> used = UsedExtents(false);
    TFreeSpace space;
    space.Build(used, kGRFHeaderSize);
    return space.End() - space.GapBytes();
}

// Writes the table into space the table on the disk does not reference,
// makes everything written durable, then switches the header over to it. A
// process killed at any point leaves a header that names a complete table
// whose entries are intact. Afterwards the file is cut after the last byte
// still referenced.
void TStorageGRF::WriteTable(const std::string& Table) {
    TFreeSpace& space = Space();
    const uint64_t size = Table.size();
    uint64_t pos;
    if (IsOldLayout(fVersion)) {
        // Readers of the old layout take the table to run to the end of the
        // file: it goes after every entry.
        uint64_t dataEnd = kGRFHeaderSize;
        for (auto en = fFiles->GetEnumerator(); en.MoveNext();) {
            const TGRFEntry& e = *Entry(en.Current());
            if (!e.Deleted) dataEnd = std::max(dataEnd, e.Offset + Extent(e));
        }
        pos = space.AllocateAbove(dataEnd, size);
    } else {
        pos = space.Allocate(size);
    }
    const int fd = FileData->Handle();
    try {
        CheckReach(pos, size);
        WriteAt(fd, pos, reinterpret_cast<const uint8_t*>(Table.data()), Table.size(), nullptr, 0);
        StartWriteback(fd, fKickStart, fKickEnd - fKickStart);
        fKickStart = fKickEnd = 0;
        SyncArchive(fd);
    } catch (...) {
        space.Release(pos, size); // the table on the disk is still the old one
        throw;
    }

    uint8_t h[12];
    std::string fields;
    if (fVersion == 0x300) {
        Put64(fields, pos - kGRFHeaderSize);
        Put32(fields, fFileCount);
    } else {
        Put32(fields, static_cast<uint32_t>(pos - kGRFHeaderSize));
        Put32(fields, 0);
        Put32(fields, fFileCount + 7);
    }
    std::memcpy(h, fields.data(), sizeof h);
    // Once this write is attempted either table may be the live one: both
    // stay reserved until a save succeeds.
    WriteAt(fd, 30, h, sizeof h, nullptr, 0);
    SyncArchive(fd);

    fTableOffset = pos - kGRFHeaderSize;
    fSeeds = 0;
    RealTableOffset = pos;
    fLiveStart = pos;
    fLiveEnd = pos + size;
    RebuildSpace();
    // What lies after the last referenced byte is dead; an error here only
    // leaves it for the next save.
    if (static_cast<uint64_t>(FileData->Size()) > space.End()) (void)TruncateFd(fd, space.End());
    FileData->SetPosition(0);
}

bool TStorageGRF::Save() {
    if (!fModified) return true;
    if (!FileData) {
        fLastError = seInternalError;
        return false;
    }
    FlushStage();
    WaitStage();
    std::string table;
    if (IsOldLayout(fVersion))
        BuildOldTable(table, LiveLeaves(), fVersion);
    else if (IsNewLayout(fVersion))
        BuildNewTable(table, LiveLeaves(), fVersion);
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
    // Only the compressed layouts take new data.
    if (!IsNewLayout(fVersion) || !FileData) {
        fLastError = seInvalidOperation;
        return false;
    }
    const int64_t dataLen = Data.Size();
    if (dataLen > 0xFFFFFFF0ll) throw EWriteError("Entry too large");
    const uint32_t len = static_cast<uint32_t>(dataLen);
    const uint32_t aligned = (len + 7u) & ~7u;

    // Never over what the table on the disk references: a place of its own,
    // best fit among the gaps or at the end.
    TFreeSpace& space = Space();
    const uint64_t pos = space.Allocate(aligned);
    try {
        CheckReach(pos, aligned);
        // Entries in memory (a file just deflated by Add, an entry a GRF
        // patch hands over) go out with their padding in one positioned
        // write; a window onto another file (a patch archive's entry) is
        // copied file to file inside the system.
        const uint8_t* mem = nullptr;
        if (auto* m = dynamic_cast<TMemoryStream*>(&Data))
            mem = m->Memory();
        else if (auto* r = dynamic_cast<TReadOnlyMemStream*>(&Data))
            mem = r->Memory();
        auto* window = dynamic_cast<TSubStream*>(&Data);
        auto* windowFile = window ? dynamic_cast<TFileStream*>(&window->Base()) : nullptr;
        if (windowFile && windowFile->Handle() == FileData->Handle()) windowFile = nullptr;
        if (aligned <= kStageEntry && (mem || windowFile || len == 0)) {
            // Small entries gather in the stage and go out together.
            if (fStageLen && (pos != fStageAt + fStageLen || fStageLen + aligned > kStageSize))
                FlushStage(true);
            if (!fStageLen) {
                if (!fStage.Data()) fStage.Allocate(kStageSize);
                fStageAt = pos;
            }
            uint8_t* to = fStage.Data() + fStageLen;
            if (mem)
                std::memcpy(to, mem, len);
            else if (len)
                QueueRead(*windowFile, static_cast<uint64_t>(window->Offset()), to, len);
            std::memset(to + len, 0, aligned - len);
            fStageLen += aligned;
        } else {
            FlushStage();
            WaitStage();
            // Large ones: in memory with their padding in one positioned
            // write; a window onto another file (a patch archive's entry)
            // copied file to file inside the system.
            if (mem) {
                WriteAt(FileData->Handle(), pos, mem, len, fAlignPadding, aligned - len);
                NoteWritten(pos, aligned);
            } else if (windowFile) {
                CopyRange(windowFile->Handle(), static_cast<uint64_t>(window->Offset()),
                          FileData->Handle(), pos, len,
                          [this](uint64_t At, uint64_t N) { NoteWritten(At, N); });
                WriteAt(FileData->Handle(), pos + len, nullptr, 0, fAlignPadding, aligned - len);
                NoteWritten(pos + len, aligned - len); // keeps entry after entry one range
            } else {
                Data.SetPosition(0);
                std::unique_ptr<uint8_t[]> buf(new uint8_t[std::min<size_t>(len, 1u << 20) + 8]);
                uint64_t at = pos;
                for (uint32_t left = len; left > 0;) {
                    const size_t n = std::min<size_t>(left, 1u << 20);
                    Data.ReadBuffer(buf.get(), n);
                    WriteAt(FileData->Handle(), at, buf.get(), n, nullptr, 0);
                    at += n;
                    left -= static_cast<uint32_t>(n);
                }
                WriteAt(FileData->Handle(), at, nullptr, 0, fAlignPadding, aligned - len);
                NoteWritten(pos, aligned);
            }
        }
    } catch (...) {
        // Nothing references what was written; what it added to the file
        // (on a full disk, most likely) goes again, so as not to hold space.
        space.Release(pos, aligned);
        if (static_cast<uint64_t>(FileData->Size()) > space.End())
            (void)TruncateFd(FileData->Handle(), space.End());
        throw;
    }

    PLeaf leaf = fFiles->GetObject(Name);
    if (!leaf) {
        TGRFEntry* e = NewEntry();
        try {
            leaf = fFiles->Add(Name);
        } catch (...) {
            fMemory->Deallocate(e, 0);
            space.Release(pos, aligned);
            throw;
        }
        leaf->Data = e;
        ++fFileCount;
    } else if (Entry(leaf)->Written) {
        // No table on the disk has its old place.
        space.Release(Entry(leaf)->Offset, Entry(leaf)->AlignedSize);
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
    e.Written = true;
    fModified = true;
    return true;
}

void TStorageGRF::QueueRead(const TFileStream& Source, uint64_t From, uint8_t* To, size_t Len) {
    // The kernel takes at most 1024 parts in one call.
    constexpr size_t kMaxParts = 1024;
    constexpr uint64_t kMaxGap = 4096;
    if (fReadSource != Source.Serial()) {
        ReadQueued();
        CloseFd(fReadFd);
        fReadSource = 0;
        fReadFd = DupFd(Source.Handle());
        if (fReadFd < 0)
            throw EWriteError(std::string("Cannot copy into the archive: ") + std::strerror(errno));
        fReadSource = Source.Serial();
    } else if (!fReadParts.empty() && (From < fReadEnd || From - fReadEnd > kMaxGap ||
                                       fReadParts.size() + 2 > kMaxParts)) {
        ReadQueued();
    }
    if (fReadParts.empty()) {
        fReadFrom = fReadEnd = From;
    } else if (From > fReadEnd) {
        // A record between two entries (the sequential patch layouts): read
        // with them into a scratch buffer rather than cut the read in two.
        if (!fReadGap) fReadGap.reset(new uint8_t[kMaxGap]);
        fReadParts.push_back({fReadGap.get(), static_cast<size_t>(From - fReadEnd)});
        fReadEnd = From;
    }
    fReadParts.push_back({To, Len});
    fReadEnd += Len;
}

// Raises EWriteError (the copy into the archive fails) when the source ends
// early or cannot be read. What was not read stays queued, so the stage that
// waits for it is never written (nor any table after it) until a read
// succeeds.
void TStorageGRF::ReadQueued() {
    size_t first = 0;
    while (first < fReadParts.size()) {
        const size_t count = fReadParts.size() - first;
        const int64_t n =
            ReadAtFdV(fReadFd, &fReadParts[first], static_cast<int>(count), fReadFrom);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            fReadParts.erase(fReadParts.begin(),
                             fReadParts.begin() + static_cast<ptrdiff_t>(first));
            if (n == 0) throw EWriteError("Short copy into the archive");
            throw EWriteError(std::string("Cannot copy into the archive: ") + std::strerror(err));
        }
        fReadFrom += static_cast<uint64_t>(n);
        auto done = static_cast<size_t>(n);
        while (first < fReadParts.size() && done >= fReadParts[first].iov_len) {
            done -= fReadParts[first].iov_len;
            ++first;
        }
        if (first < fReadParts.size()) {
            TIoPart& part = fReadParts[first];
            part.iov_base = static_cast<uint8_t*>(part.iov_base) + done;
            part.iov_len -= done;
        }
    }
    fReadParts.clear();
}

void TStorageGRF::DropQueuedReads() {
    fReadParts.clear();
    CloseFd(fReadFd);
    fReadFd = -1;
    fReadSource = 0;
}

// Small entries written one after the other cost a system call or two each;
// gathered in the stage, they go out a mebibyte (kStageSize) at a time, which for a
// patch of thousands of entries is most of what applying it costs beyond
// copying its bytes. A stage that cannot be written stays, to be written by
// the next call that needs it (a full disk may have room again), also when
// the writer thread failed with it: Save writes no table before it.
void TStorageGRF::FlushStage(bool Background) {
    if (!fStageLen) return;
    ReadQueued();
    WaitStage();
    const int64_t before = FileData->Size();
    if (Background && !fWriter.joinable()) {
        // Without a thread (none to be had) the stage is written here.
        try {
            fWriterStop = false;
            fWriter = std::thread([this] {
                PrepareThreadForCrashReports();
                WriterLoop();
            });
        } catch (const std::system_error&) {
            Background = false;
        }
    }
    if (Background) {
        if (!fStageOut.Data()) fStageOut.Allocate(kStageSize);
        {
            std::lock_guard lk(fWriterLock);
            fStage.Swap(fStageOut);
            fOutAt = fStageAt;
            fOutLen = fStageLen;
            fOutBefore = before;
            fOutQueued = fOutBusy = true;
        }
        fWriterWake.notify_all();
        fStageLen = 0;
        return;
    }
    try {
        WriteAt(FileData->Handle(), fStageAt, fStage.Data(), fStageLen, nullptr, 0);
    } catch (...) {
        // What the failed write added to the file goes again (it is written
        // anew when retried), so as not to hold space on a full disk.
        if (FileData->Size() > before) (void)TruncateFd(FileData->Handle(), before);
        throw;
    }
    NoteWritten(fStageAt, fStageLen);
    fStageLen = 0;
}

void TStorageGRF::WriterLoop() {
    std::unique_lock lk(fWriterLock);
    for (;;) {
        fWriterWake.wait(lk, [this] { return fOutQueued || fWriterStop; });
        if (!fOutQueued) return; // stopped, with nothing handed over
        fOutQueued = false;
        const int fd = FileData->Handle();
        const uint64_t at = fOutAt;
        const size_t len = fOutLen;
        const uint8_t* data = fStageOut.Data();
        lk.unlock();
        std::exception_ptr error;
        try {
            WriteAt(fd, at, data, len, nullptr, 0);
        } catch (...) {
            error = std::current_exception();
        }
        lk.lock();
        fOutError = error;
        fOutBusy = false;
        fWriterWake.notify_all();
    }
}

void TStorageGRF::WaitStage() {
    if (!fWriter.joinable()) return;
    std::unique_lock lk(fWriterLock);
    fWriterWake.wait(lk, [this] { return !fOutBusy; });
    if (!fOutLen) return;
    std::exception_ptr error = std::exchange(fOutError, nullptr);
    lk.unlock();
    int64_t before = fOutBefore;
    if (!error && fOutFailed) {
        // The thread failed with this stage before: tried again here (a full
        // disk may have room again).
        before = FileData->Size();
        try {
            WriteAt(FileData->Handle(), fOutAt, fStageOut.Data(), fOutLen, nullptr, 0);
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) {
        // As for a write of this thread: what the failed one added goes, and
        // the stage stays to be written by the next call that needs it.
        if (FileData->Size() > before) (void)TruncateFd(FileData->Handle(), before);
        fOutFailed = true;
        std::rethrow_exception(error);
    }
    fOutFailed = false;
    const uint64_t at = fOutAt;
    const size_t len = fOutLen;
    fOutLen = 0;
    NoteWritten(at, len);
}

// Ends the writer thread after its write; what that write did is of no use
// (the archive is closed unsaved), though what it added to the file after a
// failure goes again.
void TStorageGRF::StopStageWriter() noexcept {
    if (!fWriter.joinable()) return;
    {
        std::unique_lock lk(fWriterLock);
        fWriterWake.wait(lk, [this] { return !fOutBusy; });
        fWriterStop = true;
    }
    fWriterWake.notify_all();
    fWriter.join();
    if (fOutError && FileData && FileData->Size() > fOutBefore)
        (void)TruncateFd(FileData->Handle(), fOutBefore);
    fOutError = nullptr;
    fOutLen = 0;
    fOutFailed = false;
    fStageOut.Reset();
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

bool TStorageGRF::Repack(const std::string& OutFile, uint32_t AVersion) {
    if (!FileData) {
        fLastError = seInternalError;
        return false;
    }
    if (fModified) {
        fLastError = seFileChanged;
        return false;
    }
    // The old layouts cannot say that an entry is not enciphered, so nothing
    // converts to them.
    const uint32_t version = AVersion ? AVersion : fVersion;
    if (!IsNewLayout(version) && !(IsOldLayout(version) && version == fVersion)) {
        fLastError = seInvalidVersion;
        return false;
    }
    // The entries in the order of the table they were read from: each chain
    // oldest first, so that the new table lists them as the old one did and
    // the new archive walks them in the same order. The places to copy go in
    // file order, so the archive is read front to back; entries sharing
    // their bytes still share them.
    std::vector<PLeaf> leaves;
    leaves.reserve(fFileCount);
    const uint64_t fileSize = static_cast<uint64_t>(FileData->Size());
    for (uint32_t b = 0; b < fFiles->ListSize(); ++b) {
        PLeaf leaf = fFiles->Bucket(b);
        while (leaf && leaf->Next)
            leaf = leaf->Next;
        for (; leaf; leaf = leaf->Previous) {
            const TGRFEntry& e = *Entry(leaf);
            if (e.Deleted) continue;
            if (Extent(e) && (e.Offset > fileSize || Extent(e) > fileSize - e.Offset)) {
                fLastError = seDataCorrupt;
                return false;
            }
            leaves.push_back(leaf);
        }
    }
    std::vector<TFreeSpace::TExtent> extents;
    extents.reserve(leaves.size());
    for (PLeaf leaf : leaves)
        if (Extent(*Entry(leaf))) extents.push_back({Entry(leaf)->Offset, Extent(*Entry(leaf))});
    std::sort(extents.begin(), extents.end(), [](const auto& a, const auto& b) {
        return a.Start != b.Start ? a.Start < b.Start : a.Length < b.Length;
    });
    extents.erase(std::unique(extents.begin(), extents.end(),
                              [](const auto& a, const auto& b) {
                                  return a.Start == b.Start && a.Length == b.Length;
                              }),
                  extents.end());

    RemoveStaleTemporaries(OutFile);
    const std::string tmp = OutFile + "." + std::to_string(CurrentProcessId()) + ".tmp";
    auto out = std::make_unique<TStorageFileStream>(tmp, fmCreate);
    std::vector<uint64_t> offsets(leaves.size());
    const uint32_t savedVersion = fVersion, savedComp = CompressedTableSize,
                   savedReal = RealTableSize;
    bool swapped = false;
    auto restore = [&] {
        if (swapped) {
            for (size_t i = 0; i < leaves.size(); ++i)
                Entry(leaves[i])->Offset = offsets[i];
            swapped = false;
        }
        fVersion = savedVersion;
        CompressedTableSize = savedComp;
        RealTableSize = savedReal;
    };
    try {
        if (!out->TryLock(true)) throw EFOpenError("Archive is in use: " + tmp);
        const int in = FileData->Handle(), fd = out->Handle();
        std::vector<uint64_t> placed(extents.size());
        uint64_t pos = kGRFHeaderSize;
        for (size_t i = 0; i < extents.size(); ++i) {
            placed[i] = pos;
            CopyRange(in, extents[i].Start, fd, pos, extents[i].Length, [](uint64_t, uint64_t) {});
            pos += extents[i].Length;
        }
        // The table, with every entry at its new place.
        fVersion = version;
        for (size_t i = 0; i < leaves.size(); ++i) {
            TGRFEntry& e = *Entry(leaves[i]);
            offsets[i] = e.Offset;
        }
        swapped = true;
        for (size_t i = 0; i < leaves.size(); ++i) {
            TGRFEntry& e = *Entry(leaves[i]);
            if (!Extent(e)) {
                e.Offset = kGRFHeaderSize;
                continue;
            }
            const TFreeSpace::TExtent key{e.Offset, Extent(e)};
            auto it = std::lower_bound(
                extents.begin(), extents.end(), key, [](const auto& a, const auto& b) {
                    return a.Start != b.Start ? a.Start < b.Start : a.Length < b.Length;
                });
            e.Offset = placed[static_cast<size_t>(it - extents.begin())];
        }
        std::string table;
        if (IsOldLayout(version))
            BuildOldTable(table, leaves, version);
        else
            BuildNewTable(table, leaves, version);
        CheckReach(pos, table.size());
        WriteAt(fd, pos, reinterpret_cast<const uint8_t*>(table.data()), table.size(), nullptr, 0);
        std::string h(kGRFMagic, 15);
        for (int i = 0; i < 15; ++i)
            h.push_back(static_cast<char>(fKeyAscending ? i : 0));
        const uint32_t count = static_cast<uint32_t>(leaves.size());
        if (version == 0x300) {
            Put64(h, pos - kGRFHeaderSize);
            Put32(h, count);
        } else {
            Put32(h, static_cast<uint32_t>(pos - kGRFHeaderSize));
            Put32(h, 0);
            Put32(h, count + 7);
        }
        Put32(h, version);
        WriteAt(fd, 0, reinterpret_cast<const uint8_t*>(h.data()), h.size(), nullptr, 0);
        SyncArchive(fd);
        restore();

        // Is the output this archive itself? Then the storage goes on with
        // the new file, whose lock it already holds.
        const bool same = SameFile(in, OutFile);
#ifdef _WIN32
        // Windows replaces no file that is open, this archive's own handle
        // included: the handle goes first, and comes back should the rename
        // fail.
        if (same) FileData.reset();
#endif
        if (!RenameFile(tmp, OutFile)) {
            const int err = errno;
#ifdef _WIN32
            if (same) {
                FileData = std::make_unique<TStorageFileStream>(OutFile, fmOpenReadWrite);
                FileData->TryLock(true);
            }
#endif
            throw EWriteError("Cannot replace " + OutFile + ": " + std::strerror(err));
        }
        const std::string dir = ExtractFileDir(OutFile);
        SyncDirectory(dir.empty() ? "." : dir);
        if (!same) return true;
    } catch (...) {
        restore();
        out.reset();
        DeleteFile(tmp);
        throw;
    }
    Close();
    FileData = std::move(out);
    try {
        if (ReadArchive()) return true;
    } catch (const std::exception&) {
        fLastError = seOpenFailed;
    }
    Close();
    return false;
}

} // namespace vesk
