#pragma once
// RGZ archives: a gzip container (see Gzip.h) holding typed records, of
// which the file records carry plain files for the game folder. Only ever a
// source: ExtractAll inflates the archive to a temporary file beside it and
// walks the records from there, one file's content at a time.
#include "storage/Gzip.h"
#include "storage/Storage.h"

#include <memory>

namespace vesk {

class TStorageRGZ : public TStorage {
public:
    explicit TStorageRGZ(TMemoryManager* AMemory = nullptr);
    ~TStorageRGZ() override;

    bool Open(const std::string& FileName) override;
    void Close() override;
    // Raises the container's errors; the temporary file is removed in every
    // case. Names that would leave the game folder get no folders created
    // (the target storage refuses them too).
    void ExtractAll(const TExtractCallBack& CallBack) override;
    bool CheckHeader(TStream& Data, int64_t Size) override;

    // The folder that file records are relative to (the program folder
    // unless set).
    void SetGameDir(const std::string& Dir) { fGameDir = Dir; }
    const std::string& GameDir() const { return fGameDir; }
    // The most content the archive may inflate to (the temporary file's size).
    void SetMaxContent(int64_t Max) { fMaxContent = Max; }

protected:
    void InitStorage() override;
    void DoneStorage() override;

private:
    std::unique_ptr<TStorageFileStream> FileData;
    std::string fGameDir;
    int64_t fMaxContent = kGzipDefaultMaxOutput;
};

} // namespace vesk
