/*
 * Collects named entries, each either a disk file or bytes held in memory, and writes them as one
 * container. A header carries the magic, the version and three 32-bit fields that start as zero.
 * Each entry follows, deflated, in name order. A deflated index comes last, and then the zero
 * fields are overwritten with the entry count and the index size and offset. Disk files are opened
 * only when the container is saved, so they must still exist then. SaveToFile wraps SaveToStream
 * in a temporary file that is then renamed over the target.
 */
#include "config/ConfWriter.h"

#include "config/LibConfigStream.h"
#include "platform/CodePage.h"
#include "platform/Paths.h"
#include "platform/ZlibUtil.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

namespace vesk {

namespace fs = std::filesystem;

namespace {
// Compares device and inode numbers, so two different spellings of one file still match. If either
// path cannot be stat'ed the result is false, so a missing Skip path excludes nothing.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// One deflate state reused for every entry: setting a state up costs far more
// than packing a small file.
class TPacker {
public:
    // Level 9 is the strongest compression. A failed init throws here, so Pack never runs on a
    // state that was not set up.
    TPacker() {
        if (deflateInit(&fZs, 9) != Z_OK) throw ECompressionError("insufficient memory");
    }
    ~TPacker() { deflateEnd(&fZs); }
    TPacker(const TPacker&) = delete;
    TPacker& operator=(const TPacker&) = delete;

    // Deflates Len bytes of In into Out as one zlib stream; returns its length.
    int64_t Pack(TStream& In, int64_t Len, TStream& Out) {
        // Each entry becomes its own complete zlib stream while reusing this one state.
        deflateReset(&fZs);
        int64_t left = Len, written = 0;
        int flush = Z_NO_FLUSH, rc;
        do {
            // New input is read only after the previous chunk is used up and before Z_FINISH is
            // set. After that the loop keeps calling deflate until Z_STREAM_END, to drain output
            // larger than one buffer. For example, Len 150000 reads 65536, 65536 and 18928 bytes,
            // and Z_FINISH starts with the third read. Len 0 reads nothing and finishes at once
            // with an empty stream.
            if (fZs.avail_in == 0 && flush == Z_NO_FLUSH) {
                size_t want = static_cast<size_t>(std::min<int64_t>(left, kChunk));
                if (want) In.ReadBuffer(fIn.data(), want);
                left -= static_cast<int64_t>(want);
                if (left == 0) flush = Z_FINISH;
                fZs.next_in = fIn.data();
                fZs.avail_in = static_cast<uInt>(want);
            }
            fZs.next_out = fOut.data();
            fZs.avail_out = static_cast<uInt>(fOut.size());
            rc = deflate(&fZs, flush);
            if (rc == Z_STREAM_ERROR) throw ECompressionError("deflate failed");
            size_t n = fOut.size() - fZs.avail_out;
            if (n) Out.WriteBuffer(fOut.data(), n);
            written += static_cast<int64_t>(n);
        } while (rc != Z_STREAM_END);
        return written;
    }

private:
    static constexpr int64_t kChunk = 1 << 16;
    z_stream fZs{};
    std::vector<uint8_t> fIn = std::vector<uint8_t>(kChunk);
    std::vector<uint8_t> fOut = std::vector<uint8_t>(kChunk);
};

// Converts to the container's 32-bit fields. Anything above 4294967295 raises an error naming what
// did not fit, and is never silently truncated.
uint32_t Fit32(uint64_t v, const std::string& what) {
    if (v > std::numeric_limits<uint32_t>::max())
        throw EVeskError(what + " does not fit the container format (4 GiB limit)");
    return static_cast<uint32_t>(v);
}
} // namespace

// Duplicates are checked by exact bytes. The sort in SaveToStream ignores A-Z case, so "a.bmp" and
// "A.bmp" are both accepted and then ordered by the tie-break.
void TConfWriter::Add(Item It) {
    if (It.Name.empty()) throw EVeskError("empty entry name");
    if (It.Name.size() > kConfMaxName)
        throw EVeskError("entry name longer than 255 bytes: " + AnsiToUtf8(It.Name));
    if (!fNames.insert(It.Name).second)
        throw EVeskError("duplicate entry name: " + AnsiToUtf8(It.Name));
    fItems.push_back(std::move(It));
}

void TConfWriter::AddFile(const std::string& Name, const std::string& DiskPath) {
    Add(Item{Name, DiskPath, {}});
}

void TConfWriter::AddData(const std::string& Name, const std::string& Data) {
    Add(Item{Name, {}, Data});
}

// Every file is listed and its name checked before any is added, so a listing error or an
// unrepresentable name leaves this writer unchanged. A duplicate raised by AddFile partway through
// keeps the entries added before it.
void TConfWriter::AddDirectory(const std::string& Dir, const std::string& Skip) {
    std::error_code ec;
    if (!fs::is_directory(Dir, ec)) throw EVeskError("not a folder: " + Dir);
    std::vector<std::pair<std::string, std::string>> found; // name, path
    fs::recursive_directory_iterator it(Dir, ec), end;
    if (ec) throw EVeskError("cannot list " + Dir + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) throw EVeskError("cannot list " + Dir + ": " + ec.message());
        if (!it->is_regular_file(ec)) continue;
        std::string path = it->path().string();
        if (!Skip.empty() && SameFile(path, Skip)) continue;
        std::string rel = it->path().lexically_relative(Dir).generic_string();
        std::string ansi = Utf8ToAnsi(rel);
        // The round trip back to UTF-8 detects characters that the code page conversion lost or
        // replaced.
        if (AnsiToUtf8(ansi) != rel)
            throw EVeskError("file name not representable in code page " + CodePageName() + ": " +
                             rel);
        found.emplace_back(ansi, path);
    }
    for (auto& [name, path] : found)
        AddFile(name, path);
}

void TConfWriter::SaveToStream(TStream& Out) {
    std::vector<const Item*> order;
    for (const auto& i : fItems)
        order.push_back(&i);
    // Names are ordered by their A-Z upper-case form, and ties are broken by the raw bytes, so the
    // order is total and the same on every run.
    std::sort(order.begin(), order.end(), [](const Item* a, const Item* b) {
        std::string ua = UpperAZ(a->Name), ub = UpperAZ(b->Name);
        if (ua != ub) return ua < ub;
        return a->Name < b->Name;
    });

    // All offsets are relative to start, so the container can also be written after existing data
    // in Out.
    int64_t start = Out.Position();
    Out.WriteBuffer(kConfMagic, 4);
    Out.WriteLE<uint16_t>(kConfVersion);
    // The header is 4 + 2 + 4 + 4 + 4 = 18 bytes.
    Out.WriteLE<uint32_t>(0); // FileCount, IndexSize and IndexPos follow at the end
    Out.WriteLE<uint32_t>(0);
    Out.WriteLE<uint32_t>(0);

    TMemoryStream index;
    TPacker packer;
    for (const Item* i : order) {
        // Entry offsets are stored minus kConfBase, in the same relative terms as the header
        // offset.
        int64_t pos = Out.Position() - start;
        int64_t real;
        int64_t packed;
        if (!i->DiskPath.empty()) {
            TFileStream in(i->DiskPath, fmOpenRead);
            real = in.Size();
            packed = packer.Pack(in, real, Out);
        } else {
            TReadOnlyMemStream in(i->Data.data(), i->Data.size());
            real = static_cast<int64_t>(i->Data.size());
            packed = packer.Pack(in, real, Out);
        }
        index.WriteLE<uint8_t>(static_cast<uint8_t>(i->Name.size()));
        index.WriteString(i->Name);
        // The sizes are checked only after the entry has been deflated into Out, so an entry that
        // is too large raises with its bytes already written.
        index.WriteLE<uint32_t>(Fit32(static_cast<uint64_t>(packed), AnsiToUtf8(i->Name)));
        index.WriteLE<uint32_t>(Fit32(static_cast<uint64_t>(real), AnsiToUtf8(i->Name)));
        index.WriteLE<uint32_t>(Fit32(static_cast<uint64_t>(pos - kConfBase), "entry offset"));
    }
    uint32_t indexPos = 0, indexSize = 0;
    // With no entries no index is written, and the header keeps a size and offset of zero.
    if (!order.empty()) {
        indexPos = Fit32(static_cast<uint64_t>(Out.Position() - start), "index offset");
        std::string z = DeflateBuffer(index.View());
        Out.WriteString(z);
        indexSize = static_cast<uint32_t>(z.size());
    }
    int64_t endPos = Out.Position();
    // Offset 6 is just past the magic and the version. The position is then moved back to the end,
    // so anything written afterwards appends rather than overwriting entries.
    Out.SetPosition(start + 6);
    Out.WriteLE<uint32_t>(static_cast<uint32_t>(order.size()));
    Out.WriteLE<uint32_t>(indexSize);
    Out.WriteLE<uint32_t>(indexPos);
    Out.SetPosition(endPos);
}

void TConfWriter::SaveToFile(const std::string& FileName) {
    std::random_device rd;
    std::string tmp = FileName + ".tmp" + std::to_string(rd() % 1000000);
    try {
        {
            TFileStream out(tmp, fmCreate);
            SaveToStream(out);
            out.Flush();
        }
        if (!RenameFile(tmp, FileName)) throw EWriteError("cannot replace " + FileName);
        // Syncing the folder makes the rename itself durable. A bare file name has no folder part,
        // so "." is synced instead.
        SyncDirectory(ExtractFileDir(FileName).empty() ? "." : ExtractFileDir(FileName));
    } catch (...) {
        DeleteFile(tmp);
        throw;
    }
}

} // namespace vesk
