/*
 * Writes patch archives and RGZ archives from lists of named files, and lists a folder into such a
 * list. WriteVeskArchive checks the whole request before it creates the output. It then writes the
 * header and either one record per entry or, for version 0x30, every entry's data followed by a
 * single deflated table. Fields whose values are known only later are written as zeros and filled
 * in by seeking back. WriteEntryData is where an entry's bytes come from: a producer callback, or
 * a file deflated from disk. OutputGuard deletes the output unless the writer reaches its last
 * statement, so an exception leaves no half-written file behind.
 */
#include "storage/VeskWriter.h"

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/ZlibUtil.h"
#include "storage/Gzip.h"
#include "storage/StorageVesk.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace vesk {

namespace fs = std::filesystem;

namespace {

// The largest value a 32-bit size or offset field can hold; Size32 refuses anything above it.
constexpr int64_t kMax32 = 0xFFFFFFFF;

// Removes a half-written output unless disarmed.
struct OutputGuard {
    std::string Path;
    bool Done = false;
    // Done is set only as a writer's last step, so an exception thrown anywhere before it leaves
    // Done false and the file is deleted.
    ~OutputGuard() {
        if (!Done) DeleteFile(Path);
    }
};

// Max is 255 for patch archives, whose name length is one byte, and 254 for RGZ, whose length byte
// also counts the trailing NUL.
void CheckName(const std::string& Name, size_t Max) {
    if (Name.empty()) throw EVeskError("empty entry name");
    if (Name.size() > Max)
        throw EVeskError("name longer than " + std::to_string(Max) + " bytes: " + AnsiToUtf8(Name));
}

// Some callers use only the check and drop the result, such as the entry count and the RGZ content
// size.
uint32_t Size32(int64_t v, const std::string& What) {
    if (v < 0 || v > kMax32) throw EVeskError(What + " does not fit in 32 bits");
    return static_cast<uint32_t>(v);
}

// Writes one entry's stored bytes at Out's position: the file deflated, or
// what its producer hands over. Real receives the content's length; returns
// the stored length.
int64_t WriteEntryData(const TTreeFile& F, TStream& Out, int Level, uint32_t& Real) {
    // For a producer, the stored length is measured as the distance the position moved: a start of
    // 100 and an end of 1140 give 1040.
    const int64_t start = Out.Position();
    if (F.WriteStored) {
        Real = F.WriteStored(Out);
        return Out.Position() - start;
    }
    TFileStream in(F.Path, fmOpenRead);
    // The real size is checked before any compression, so a file over 4 GiB fails before it is
    // read.
    Real = Size32(in.Size(), F.Path + ": size");
    return DeflateStream(in, -1, Out, Level);
}

} // namespace

std::vector<TTreeFile> CollectTreeFiles(const std::string& Dir) {
    std::error_code ec;
    if (!fs::is_directory(Dir, ec)) throw EVeskError("not a folder: " + Dir);
    std::vector<TTreeFile> out;
    for (auto it = fs::recursive_directory_iterator(Dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // is_regular_file follows symbolic links, so links to files are listed while the iterator
        // does not enter linked folders.
        if (!it->is_regular_file(ec)) continue;
        std::string rel = fs::relative(it->path(), Dir, ec).generic_string();
        // Breaking out leaves ec set, so the error is raised after the loop.
        if (ec) break;
        // Sorting uses the converted names as bytes, so "B.txt" comes before "a.txt".
        std::replace(rel.begin(), rel.end(), '/', '\\');
        out.push_back({Utf8ToAnsi(rel), it->path().string()});
    }
    if (ec) throw EVeskError("cannot list " + Dir + ": " + ec.message());
    std::sort(out.begin(), out.end(),
              [](const TTreeFile& a, const TTreeFile& b) { return a.Name < b.Name; });
    return out;
}

void WriteVeskArchive(const std::string& Path, const TVeskWriteOptions& Options,
                      const std::vector<TTreeFile>& Files,
                      const std::vector<std::string>& Deletions) {
    // Every check comes before the output is created, so a refused request leaves no file.
    const uint16_t v = Options.Version;
    if (v != kVeskVersion10 && v != kVeskVersion20 && v != kVeskVersion21 && v != kVeskVersion30)
        throw EVeskError("unknown patch archive version");
    if (v < kVeskVersion21 && !Deletions.empty())
        throw EVeskError("deletions need version 0x21 or 0x30");
    if (v == kVeskVersion10 && !Options.TargetGRF.empty())
        throw EVeskError("version 0x10 cannot name a target GRF");
    if (Options.TargetGRF.size() > 255) throw EVeskError("target GRF name longer than 255 bytes");
    for (const auto& d : Deletions)
        CheckName(d, 255);
    for (const auto& f : Files)
        CheckName(f.Name, 255);
    // Additions and deletions together must fit the header's 32-bit count field.
    Size32(int64_t(Files.size()) + int64_t(Deletions.size()), "entry count");

    // The guard is declared before the stream, so the stream is destroyed and closed first, and
    // only then is the file deleted.
    OutputGuard guard{Path};
    TStorageFileStream out(Path, fmCreate);
    out.WriteString(std::string(kVeskMagic));
    out.WriteLE<uint8_t>(Options.TargetType);
    out.WriteLE<uint32_t>(static_cast<uint32_t>(Files.size() + Deletions.size()));
    out.WriteLE<uint16_t>(v);
    // From 0x20 on, the header carries the target name with a one-byte length; 0x10 has no such
    // field.
    if (v >= kVeskVersion20) {
        out.WriteLE<uint8_t>(static_cast<uint8_t>(Options.TargetGRF.size()));
        out.WriteString(Options.TargetGRF);
    }

    if (v == kVeskVersion30) {
        // The table size and table offset are reserved as zeros here and patched once the table
        // has been written.
        const int64_t tableFields = out.Position();
        out.WriteLE<uint32_t>(0);
        out.WriteLE<uint32_t>(0);
        TMemoryStream table;
        // The table is built in memory: deletions first (length, name, flag), then additions,
        // which also carry offset, stored and real size. Entry data goes straight to the archive.
        for (const auto& d : Deletions) {
            table.WriteLE<uint8_t>(static_cast<uint8_t>(d.size()));
            table.WriteString(d);
            table.WriteLE<uint8_t>(ftDelete);
        }
        for (const auto& f : Files) {
            const int64_t offset = out.Position();
            uint32_t real = 0;
            const int64_t stored = WriteEntryData(f, out, Options.Level, real);
            // Checking the entry's end offset also proves its start fits the 32-bit offset written
            // below.
            Size32(offset + stored, "archive size");
            table.WriteLE<uint8_t>(static_cast<uint8_t>(f.Name.size()));
            table.WriteString(f.Name);
            table.WriteLE<uint8_t>(ftAdd);
            table.WriteLE<uint32_t>(static_cast<uint32_t>(offset));
            table.WriteLE<uint32_t>(static_cast<uint32_t>(stored));
            table.WriteLE<uint32_t>(real);
        }
        const int64_t tableOffset = out.Position();
        table.SetPosition(0);
        // The table is deflated after the last entry, so its offset is where the entry data ends.
        const int64_t tableSize = DeflateStream(table, -1, out, Options.Level);
        const uint32_t size32 = Size32(tableSize, "table size");
        const uint32_t offset32 = Size32(tableOffset, "table offset");
        // The fields are filled in the order they were reserved, size first and then offset. The
        // position is left at the table's end.
        out.SetPosition(tableFields);
        out.WriteInt(size32, 4);
        out.WriteInt(offset32, 4);
    } else {
        // Deletion records are flag, length and name. Only 0x21 reaches here with deletions,
        // because earlier versions refuse them.
        for (const auto& d : Deletions) {
            out.WriteLE<uint8_t>(ftDelete);
            out.WriteLE<uint8_t>(static_cast<uint8_t>(d.size()));
            out.WriteString(d);
        }
        for (const auto& f : Files) {
            // Only 0x21 puts a flag byte before an addition; 0x10 and 0x20 records start with the
            // two sizes.
            if (v == kVeskVersion21) out.WriteLE<uint8_t>(ftAdd);
            // Both sizes are known once the data is written.
            const int64_t sizes = out.Position();
            out.WriteLE<uint32_t>(0);
            out.WriteLE<uint32_t>(0);
            out.WriteLE<uint8_t>(static_cast<uint8_t>(f.Name.size()));
            out.WriteString(f.Name);
            uint32_t real = 0;
            const int64_t stored = WriteEntryData(f, out, Options.Level, real);
            const int64_t end = out.Position();
            out.SetPosition(sizes);
            out.WriteInt(Size32(stored, AnsiToUtf8(f.Name) + ": stored size"), 4);
            out.WriteInt(real, 4);
            // Returning to the end places the next record after this one's data instead of over
            // it.
            out.SetPosition(end);
        }
    }
    // Reached only after every write succeeded, so the archive is kept.
    guard.Done = true;
}

void WriteRGZArchive(const std::string& Path, const std::vector<TTreeFile>& Files) {
    for (const auto& f : Files) {
        CheckName(f.Name, 254); // the length byte counts the NUL
        if (f.WriteStored) throw EVeskError("RGZ archives hold files from disk only");
    }
    const std::string staging = Path + ".records";
    // The staging guard is never disarmed, so the records file is deleted after a successful write
    // too.
    OutputGuard stagingGuard{staging};
    OutputGuard guard{Path};
    {
        TFileStream rec(staging, fmCreate);
        std::set<std::string> folders;
        for (const auto& f : Files) {
            // A folder record for every folder on the way, before its files.
            for (size_t p = f.Name.find('\\'); p != std::string::npos;
                 p = f.Name.find('\\', p + 1)) {
                std::string folder = f.Name.substr(0, p);
                if (!folders.insert(folder).second) continue;
                rec.WriteLE<uint8_t>('d');
                // The length counts the NUL written after the name, so "a" has length 2.
                rec.WriteLE<uint8_t>(static_cast<uint8_t>(folder.size() + 1));
                rec.WriteString(folder);
                rec.WriteLE<uint8_t>(0);
            }
            TFileStream in(f.Path, fmOpenRead);
            const uint32_t size = Size32(in.Size(), f.Path + ": size");
            rec.WriteLE<uint8_t>('f');
            rec.WriteLE<uint8_t>(static_cast<uint8_t>(f.Name.size() + 1));
            rec.WriteString(f.Name);
            rec.WriteLE<uint8_t>(0);
            rec.WriteLE<uint32_t>(size);
            // An empty file gets only its header, with size 0.
            if (size) rec.CopyFrom(in, size);
        }
        rec.WriteLE<uint8_t>('e');
        Size32(rec.Position(), "RGZ content size"); // the trailer's ISIZE is 32 bits
        TFileStream out(Path, fmCreate);
        rec.SetPosition(0);
        // The whole records file is compressed in one pass, and this stream closes at the end of
        // the block, before the guard is disarmed.
        GzipWriteStream(rec, out);
    }
    guard.Done = true;
}

} // namespace vesk
