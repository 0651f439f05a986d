// Extracting every entry of an old-layout archive (enciphered entries and
// names) against the same content in a compressed-layout archive. Both are
// generated under /tmp.
#include "BenchResult.h"
#include "storage/GRFCrypt.h"
#include "storage/StorageGRF.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

using namespace vesk;

namespace {

// Appends v in little-endian order: 0x01020304 becomes the bytes 04 03 02 01.
void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
}

// The fixed text, then 15 bytes counting 0 to 14 when Ascending and zeros otherwise, then four
// 32-bit fields.
std::string Header(uint32_t TableOffset, uint32_t Count, uint32_t Version, bool Ascending) {
    std::string h = "Master of Magic";
    for (int i = 0; i < 15; ++i)
        h.push_back(Ascending ? static_cast<char>(i) : '\0');
    Put32(h, TableOffset);
    Put32(h, 0);
    Put32(h, Count + 7);
    Put32(h, Version);
    return h;
}

void WriteFile(const char* Path, const std::string& Data) {
    std::ofstream(Path, std::ios::binary)
        .write(Data.data(), static_cast<std::streamsize>(Data.size()));
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Timed from Open, so reading the table is part of the figure; any failure aborts the whole run.
// Bytes receives the total extracted size, which main compares between the two layouts.
double ExtractAll(const char* Path, size_t& Bytes) {
    const double t0 = Now();
    TStorageGRF grf;
    if (!grf.Open(Path)) std::abort();
    Bytes = 0;
    std::string out;
    for (auto en = grf.Files().GetEnumerator(); en.MoveNext();) {
        if (!grf.ExtractToString(en.Current(), out)) std::abort();
        Bytes += out.size();
    }
    return Now() - t0;
}

} // namespace

int main() {
    const char* oldPath = "/tmp/vesk_bench_old.grf";
    const char* newPath = "/tmp/vesk_bench_new.grf";
    static const char* words[] = {"poring", "item",     "sword", "texture", "\xC0\xAF\xC0\xFA",
                                  "map",    "prontera", "0",     "1",       "effect",
                                  "\r\n",   "#"};
    static const char* exts[] = {".txt", ".bmp", ".spr", ".gat", ".act", ".rsw", ".gnd", ".str"};
    // A fixed seed makes the content the same on every run, and both archives take each entry from
    // the same pass of this loop.
    std::mt19937 rng(9);
    std::string oldBody, newBody, oldTable, newTable;
    const int entries = 600;
    for (int i = 0; i < entries; ++i) {
        const std::string name = "data\\bench\\entry" + std::to_string(i) + exts[i % 8];
        std::string content;
        // The target size lies between 1000 and 300,999 bytes; the loop below may pass it by one
        // word and one byte.
        const size_t size = 1000 + rng() % 300000;
        while (content.size() < size) {
            content += words[rng() % 12];
            // Three times in four a space follows the word; otherwise a further draw supplies an
            // arbitrary byte.
            content.push_back(rng() % 4 ? ' ' : static_cast<char>(rng()));
        }
        std::string z(compressBound(static_cast<uLong>(content.size())), '\0');
        uLongf zl = static_cast<uLongf>(z.size());
        compress2(reinterpret_cast<Bytef*>(z.data()), &zl,
                  reinterpret_cast<const Bytef*>(content.data()),
                  static_cast<uLong>(content.size()), Z_DEFAULT_COMPRESSION);
        z.resize(zl);
        const uint32_t comp = static_cast<uint32_t>(zl),
                       real = static_cast<uint32_t>(content.size());
        // The compressed length is rounded up to a multiple of 8 and zero-padded: 13 becomes 16,
        // and 16 stays 16.
        const uint32_t aligned = (comp + 7) / 8 * 8;
        std::string stored = z + std::string(aligned - comp, '\0');

        // A 0x200-layout record: the name and a NUL, the compressed, aligned and real sizes, a
        // flag byte of 1, and the offset from the start of the body.
        newTable += name;
        newTable.push_back('\0');
        Put32(newTable, comp);
        Put32(newTable, aligned);
        Put32(newTable, real);
        newTable.push_back(1);
        Put32(newTable, static_cast<uint32_t>(newBody.size()));
        newBody += stored;

        // The new body took its copy of stored above, before this in-place enciphering, so only
        // the old archive holds enciphered entries.
        auto* sb = reinterpret_cast<uint8_t*>(stored.data());
        // The name's extension chooses between CryptHeader and CryptFull for the entry.
        if (TStorageGRF::IsHeaderCryptExt(name.c_str()))
            CryptHeader(sb, aligned);
        else
            CryptFull(sb, aligned, EntryCycle(comp), gcEncipher);
        // The name area is the length rounded down to a multiple of 8, plus 9, and zero-padded. A
        // 27-character name gets 24 + 9 = 33 bytes, which always leaves at least two zero bytes
        // after the name.
        const size_t n = name.size() - name.size() % 8 + 9;
        std::string area(n, '\0');
        std::copy(name.begin(), name.end(), area.begin());
        auto* a = reinterpret_cast<uint8_t*>(area.data());
        CryptFull(a, static_cast<uint32_t>(n), 1, gcEncipher);
        // Every enciphered byte then has its two nibbles swapped, so 0xAB becomes 0xBA.
        for (auto& c : area)
            c = static_cast<char>((static_cast<uint8_t>(c) << 4) | (static_cast<uint8_t>(c) >> 4));
        Put32(oldTable, static_cast<uint32_t>(n + 6));
        oldTable.append(2, '\0');
        oldTable += area;
        Put32(oldTable, 0);
        Put32(oldTable, comp + real + 715);
        Put32(oldTable, aligned + 37579);
        Put32(oldTable, real);
        oldTable.push_back(1);
        Put32(oldTable, static_cast<uint32_t>(oldBody.size()));
        oldBody += stored;
    }
    // The old archive is header, body and table in that order, with the body's length passed as
    // the table offset.
    WriteFile(oldPath, Header(static_cast<uint32_t>(oldBody.size()), entries, 0x102, true) +
                           oldBody + oldTable);
    std::string packed(compressBound(static_cast<uLong>(newTable.size())), '\0');
    uLongf pl = static_cast<uLongf>(packed.size());
    compress2(reinterpret_cast<Bytef*>(packed.data()), &pl,
              reinterpret_cast<const Bytef*>(newTable.data()), static_cast<uLong>(newTable.size()),
              Z_DEFAULT_COMPRESSION);
    packed.resize(pl);
    std::string newFile = Header(static_cast<uint32_t>(newBody.size()), entries, 0x200, false);
    newFile += newBody;
    // The new archive ends with the compressed length and the raw length of its table, followed by
    // the compressed table.
    Put32(newFile, static_cast<uint32_t>(pl));
    Put32(newFile, static_cast<uint32_t>(newTable.size()));
    newFile += packed;
    WriteFile(newPath, newFile);

    std::vector<double> o, n;
    size_t ob = 0, nb = 0;
    // Five rounds, the new layout always first in each. Differing byte totals end the run with
    // exit code 1.
    for (int i = 0; i < 5; ++i) {
        n.push_back(ExtractAll(newPath, nb));
        o.push_back(ExtractAll(oldPath, ob));
    }
    std::remove(oldPath);
    std::remove(newPath);
    if (ob != nb) return 1;
    bench::Result("extract every entry of an old-layout GRF (deciphering)",
                  bench::Spread(o, 3, "s"),
                  "the same in the 0x200 layout " + bench::Spread(n, 3, "s"),
                  bench::RatioText(o, n), "<= 1.30", bench::MedianRatio(o, n) <= 1.3);
    // With five rounds, index 2 of each sorted list is its median.
    std::sort(o.begin(), o.end());
    std::sort(n.begin(), n.end());
    std::printf("%d entries, %.1f MiB of content\n", entries, nb / 1048576.0);
    std::printf("extract all, 0x200 layout: %.1f ms; 0x102 layout (deciphering): %.1f ms\n",
                n[2] * 1e3, o[2] * 1e3);
    std::printf("ratio old / compressed layout: %.2f (target <= 1.30)\n", o[2] / n[2]);
    return 0;
}
