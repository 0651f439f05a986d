#include "patch/FileClientComponent.h"

#include "platform/Paths.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace vesk {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes %XX escapes; false when there are none or one is malformed.
bool PercentDecode(const std::string& In, std::string& Out) {
    bool any = false;
    Out.clear();
    for (size_t i = 0; i < In.size(); ++i) {
        if (In[i] != '%') {
            Out += In[i];
            continue;
        }
        if (i + 2 >= In.size()) return false;
        const int hi = HexDigit(In[i + 1]), lo = HexDigit(In[i + 2]);
        if (hi < 0 || lo < 0) return false;
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return false;
        Out += c;
        i += 2;
        any = true;
    }
    return any;
}

} // namespace

bool TFileClientComponent::Get(const std::string& URL, TStream& AData) {
    if (URL.compare(0, 7, "file://") != 0) return false;
    std::string path = URL.substr(7);
    if (!FileExists(path)) {
        // File names reach us escaped (a blank as %20) while the folder part
        // does not: the decoded path is the second choice.
        std::string decoded;
        if (!PercentDecode(path, decoded) || !FileExists(decoded)) return false;
        path = decoded;
    }

    std::unique_ptr<TFileStream> file;
    int64_t size = 0;
    try {
        file = std::make_unique<TFileStream>(path, fmOpenRead);
        size = file->Size();
    } catch (const EStreamError&) {
        return false; // exists but cannot be read: an ordinary failure
    }
    DoWorkBegin(size);

    std::vector<char> block(kBlockSize);
    int64_t done = 0;
    try {
        while (done < size) {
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
