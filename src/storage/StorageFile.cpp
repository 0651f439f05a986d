#include "storage/StorageFile.h"

#include "platform/CodePage.h"
#include "platform/Paths.h"
#include "platform/ZlibUtil.h"

#include <algorithm>
#include <memory>

namespace vesk {

namespace {
// Passes at most Limit bytes on, then raises: an entry never grows past the
// size its archive declares for it.
class TCappedWriter : public TStream {
public:
    TCappedWriter(TStream& Out, int64_t Limit) : fOut(Out), fLeft(Limit) {}
    size_t Read(void*, size_t) override { return 0; }
    size_t Write(const void* Buffer, size_t Count) override {
        const size_t n = static_cast<size_t>(std::min<int64_t>(int64_t(Count), fLeft));
        if (n) fOut.WriteBuffer(Buffer, n);
        fLeft -= int64_t(n);
        if (n < Count) throw EDecompressionError("data beyond the declared size");
        return n;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    void SetSize(int64_t) override {}

private:
    TStream& fOut;
    int64_t fLeft;
};
} // namespace

TStorageFile::TStorageFile(TMemoryManager* AMemory) : TStorage(AMemory), fGameDir(AppDir()) {
    InitStorage();
}

std::string TStorageFile::Resolve(const char* Name) {
    std::string path;
    const TGamePathRefusal why = CheckGamePath(fGameDir, AnsiToUtf8(Name ? Name : ""), path);
    if (why != gsOk) {
        fRefused.push_back({Name ? Name : "", why});
        return {};
    }
    return path;
}

std::unique_ptr<TFileStream> TStorageFile::Create(const std::string& Path, bool& InUse) {
    InUse = false;
    const std::string dir = ExtractFileDir(Path);
    if (!dir.empty()) ForceDirectories(dir);
    if (FileExists(Path) && IsFileInUse(Path)) {
        InUse = true;
        return nullptr;
    }
    return std::make_unique<TFileStream>(Path, fmCreate);
}

bool TStorageFile::Add(const char* Name, TStream& Data) {
    const std::string path = Resolve(Name);
    if (path.empty()) return false;
    try {
        bool inUse;
        auto f = Create(path, inUse);
        if (inUse) return false;
        const int64_t left = Data.Size() - Data.Position();
        if (left > 0) f->CopyFrom(Data, left);
    } catch (const EVeskError&) {
        // A folder or file that cannot be written is skipped, as a file in
        // use is: the patch goes on.
    }
    return true;
}

bool TStorageFile::Add(const std::string& Name, TStream& Data) {
    return Add(Name.c_str(), Data);
}

bool TStorageFile::AddRaw(const char* Name, TStream& Data, uint32_t Size) {
    const std::string path = Resolve(Name);
    if (path.empty()) return false;
    try {
        bool inUse;
        auto f = Create(path, inUse);
        if (inUse) return false;
        Data.SetPosition(0);
        try {
            // Straight into the file: a large entry never sits in memory.
            TCappedWriter capped(*f, Size);
            InflateStream(Data, -1, capped);
        } catch (const EDecompressionError&) {
            // Whatever was inflated before the error stays.
        }
    } catch (const EVeskError&) {
    }
    return true;
}

bool TStorageFile::Delete(const char* Name) {
    const std::string path = Resolve(Name);
    if (path.empty()) return false;
    return DeleteFile(path);
}

} // namespace vesk
