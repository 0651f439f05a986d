#pragma once
// The configuration container: a read-only file container ("ELY" magic) that
// carries config.ini, the skin images, the language files and the scripts.
// Names the container lacks are read as loose files from disk instead.
#include "platform/Streams.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk {

// One index record. Pos is the entry's position in the source stream (the
// stored offset plus the base right after the version field); it is kept in
// 64 bits so that a stored offset near 4 GiB cannot wrap around.
struct TConfFile {
    uint32_t Compressed_Len = 0;
    uint32_t RealLen = 0;
    uint64_t Pos = 0;
    uint32_t Hash = 0;
    std::string Name; // 8-bit, in the system code page, "/" between folders
};
using PConfFile = TConfFile*;

// hash := hash * 33 + byte, starting at 5381, modulo 2^32.
uint32_t NameHash(std::string_view Name);

// Layout constants shared with the writer.
inline constexpr char kConfMagic[4] = {'E', 'L', 'Y', '\0'};
inline constexpr uint16_t kConfVersion = 1;
inline constexpr uint32_t kConfHeaderSize = 18;
inline constexpr uint32_t kConfBase = 6; // entry offsets count from here
inline constexpr size_t kConfMaxName = 255;

class TConfStream {
public:
    TConfStream();
    ~TConfStream();
    TConfStream(const TConfStream&) = delete;
    TConfStream& operator=(const TConfStream&) = delete;

    // Opens the file and reads it. A writable file is opened read-write and
    // locked exclusively (advisory); when another process already holds the
    // lock, or the file is not writable, it is read through a read-only
    // handle instead, so a second reader still works.
    bool Load(const std::string& FileName);
    // Reads a container from Data, which the caller keeps alive and owns.
    bool Load(TStream& Data);
    // Reads a shipped configuration for inspection: a container file, or a
    // program carrying one appended (vesk-tool embed). The file is opened
    // read-only, never locked and never written; an empty file fails.
    bool LoadShipped(const std::string& FileName);
    // True when the last LoadShipped found the container appended to a program.
    bool Embedded() const { return fEmbedded; }

    // Writes the named file's bytes to OutPut (from position 0, left at 0).
    // Backslashes in Name count as "/". Names the container lacks are read
    // from DebugPath + Name (or Name relative to the current folder). On
    // failure OutPut is left untouched.
    bool Get(std::string_view Name, TStream& OutPut);

    uint32_t FileCount() const { return fFileCount; }
    uint16_t Version() const { return fVersion; }
    const std::vector<std::unique_ptr<TConfFile>>& Files() const { return fFiles; }
    // Why the last Load or Get failed (empty after a success).
    const std::string& LastError() const { return fLastError; }
    // True when Load(FileName) holds the exclusive lock on its file.
    bool Locked() const { return fLocked; }

    // How many entry names Get has compared byte for byte (only entries whose
    // hash matches are compared); lets tests observe the lookup cost.
    uint64_t NameCompares() const { return fNameCompares; }
    // How many times an index has been inflated.
    uint64_t IndexInflations() const { return fIndexInflations; }

    std::string DebugPath; // a disk folder ending with "/", or empty

private:
    void Clear();
    bool DoLoad();
    bool GetEntry(const TConfFile& F, TStream& OutPut);
    bool GetLoose(const std::string& Name, TStream& OutPut);

    // The program file an appended container is read through; it outlives
    // the window onto it held in fOwnedStream.
    std::unique_ptr<TStream> fShippedFile;
    std::unique_ptr<TStream> fOwnedStream;
    TStream* fFileData = nullptr;
    bool fOwnStream = false;
    bool fLocked = false;
    bool fEmbedded = false;
    uint16_t fVersion = 0;
    uint32_t fBegining = 0;
    uint32_t fFileCount = 0;
    uint32_t fIndexSize = 0;
    uint32_t fIndexPos = 0;
    std::vector<std::unique_ptr<TConfFile>> fFiles;
    // Hash -> indices into fFiles, ascending, so the last one is the latest.
    std::unordered_map<uint32_t, std::vector<uint32_t>> fByHash;
    std::string fLastError;
    uint64_t fNameCompares = 0;
    uint64_t fIndexInflations = 0;
};

} // namespace vesk
