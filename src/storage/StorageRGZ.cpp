#include "storage/StorageRGZ.h"

#include "platform/CodePage.h"
#include "platform/Paths.h"
#include "platform/SafeDir.h"
#include "storage/SafePath.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vesk {

namespace {

// Buffered reading of the inflated records, so that a long run of unknown
// type bytes costs no system call per byte.
class TRecordReader {
public:
    explicit TRecordReader(TStream& S) : fStream(S), fSize(S.Size()) {}

    int64_t Position() const { return fBase + int64_t(fPos); }
    int64_t Left() const { return fSize - Position(); }
    void SetPosition(int64_t P) {
        fBase = P;
        fPos = fLen = 0;
    }
    // False at the end of the data.
    bool Byte(uint8_t& B) {
        if (fPos == fLen && !Fill()) return false;
        B = fBuf[fPos++];
        return true;
    }
    // False when fewer than Count bytes are left.
    bool Bytes(void* Out, size_t Count) {
        if (Left() < int64_t(Count)) return false;
        auto* o = static_cast<uint8_t*>(Out);
        while (Count) {
            if (fPos == fLen && !Fill()) return false;
            size_t n = std::min(Count, fLen - fPos);
            std::memcpy(o, fBuf.data() + fPos, n);
            fPos += n;
            o += n;
            Count -= n;
        }
        return true;
    }

private:
    bool Fill() {
        fBase += int64_t(fLen);
        fPos = fLen = 0;
        fStream.SetPosition(fBase);
        fLen = fStream.Read(fBuf.data(), fBuf.size());
        return fLen != 0;
    }

    TStream& fStream;
    int64_t fSize;
    std::vector<uint8_t> fBuf = std::vector<uint8_t>(65536);
    int64_t fBase = 0;
    size_t fPos = 0, fLen = 0;
};

// Closes and deletes the temporary file whatever happens.
struct TempFileGuard {
    std::string Path;
    std::unique_ptr<TFileStream> File;
    ~TempFileGuard() {
        File.reset();
        DeleteFile(Path);
    }
};

} // namespace

TStorageRGZ::TStorageRGZ(TMemoryManager* AMemory) : TStorage(AMemory) {
    InitStorage();
}

TStorageRGZ::~TStorageRGZ() {
    DoneStorage();
}

void TStorageRGZ::InitStorage() {
    fTargetType = dtFile;
    fGameDir = AppDir();
}

void TStorageRGZ::DoneStorage() {
    Close();
}

void TStorageRGZ::Close() {
    FileData.reset();
}

bool TStorageRGZ::Open(const std::string& FileName) {
    Close();
    if (!OpenArchiveFile(FileName, FileData)) return false;
    fFileName = FileName;
    return true;
}

bool TStorageRGZ::CheckHeader(TStream& Data, int64_t Size) {
    return GzipCheckHeader(Data, Size);
}

void TStorageRGZ::ExtractAll(const TExtractCallBack& CallBack) {
    if (!FileData) return;
    TempFileGuard temp{fFileName + ".temp", nullptr};
    temp.File = std::make_unique<TFileStream>(temp.Path, fmCreate);
    FileData->SetPosition(0);
    GzipReadStream(*FileData, *temp.File, fMaxContent);

    TFileStream& content = *temp.File;
    TRecordReader rd(content);
    rd.SetPosition(0);
    TSafeDir games;
    if (!fGameDir.empty()) games.Open(fGameDir);
    std::vector<std::string_view> parts;
    std::string rel;
    uint8_t type;
    while (rd.Byte(type)) {
        if (type == 'e') break;
        if (type == 'd') {
            uint8_t n;
            if (!rd.Byte(n)) break;
            rd.SetPosition(std::min(rd.Position() + n, content.Size()));
            continue;
        }
        if (type != 'f') continue;

        uint8_t n;
        if (!rd.Byte(n)) break;
        std::string name(n, '\0');
        uint32_t size;
        // A record cut short by the end of the data ends the walk.
        if (!rd.Bytes(name.data(), n) || !rd.Bytes(&size, 4)) break;
        if (n) name[n - 1] = '\0';
        name.resize(strnlen(name.c_str(), name.size()));
        const int64_t start = rd.Position();
        if (rd.Left() < int64_t(size)) break;

        // The folders of the record are made beneath the game folder handle,
        // never through a link leading out; a name the target will refuse
        // gets none.
        const std::string utf8 = AnsiToUtf8(name);
        if (SplitGameName(utf8, parts) == gsOk && parts.size() > 1 && games.IsOpen()) {
            rel.clear();
            for (size_t i = 0; i + 1 < parts.size(); ++i) {
                if (i) rel += '/';
                rel.append(parts[i]);
            }
            int fd, err;
            games.Folder(rel, true, fd, err);
        }
        // The content is handed on as a window of the temporary file, so a
        // large file is never held in memory.
        TSubStream data(content, start, size);
        const bool more = CallBack(name.c_str(), size, ftAdd, false, data);
        rd.SetPosition(start + size);
        if (!more) break;
    }
}

} // namespace vesk
