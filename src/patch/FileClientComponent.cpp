#include "patch/FileClientComponent.h"

#include "platform/Paths.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace vesk {

bool TFileClientComponent::Get(const std::string& URL, TStream& AData) {
    fAborted = false;
    fTooLarge = false;
    if (URL.compare(0, 7, "file://") != 0) return false;
    // The path as it stands: no percent-decoding, no change of separators.
    const std::string path = URL.substr(7);
    if (!FileExists(path)) return false;

    std::unique_ptr<TFileStream> file;
    int64_t size = 0;
    try {
        file = std::make_unique<TFileStream>(path, fmOpenRead);
        size = file->Size();
    } catch (const EStreamError&) {
        return false; // exists but cannot be read: an ordinary failure
    }
    // A bound of 0 or less means no bound; an oversized file is refused before any byte reaches
    // AData.
    if (fLimits.MaxFileSize > 0 && size > fLimits.MaxFileSize) {
        fTooLarge = true;
        return false;
    }
    DoWorkBegin(size);

    std::vector<char> block(kBlockSize);
    int64_t done = 0;
    try {
        // A file of 100000 bytes takes two blocks, 61440 then 38560, reporting 61440 and then
        // 100000; an empty file writes nothing and succeeds.
        while (done < size) {
            // Checked before each block, so blocks already copied stay in AData when a stop is
            // asked.
            if (AbortRequested()) {
                fAborted = true;
                return false;
            }
            const size_t want = static_cast<size_t>(std::min<int64_t>(kBlockSize, size - done));
            file->ReadBuffer(block.data(), want);
            AData.WriteBuffer(block.data(), want);
            done += static_cast<int64_t>(want);
            DoWork(done);
        }
    } catch (const EStreamError&) {
        return false;
    }
    return true;
}

bool TFileClientComponent::Get(const std::string& URL, std::string& OutPut) {
    TMemoryStream data;
    if (!Get(URL, data)) return false;
    OutPut = data.ToString();
    return true;
}

} // namespace vesk
