#pragma once
// Small helpers of the Windows test programs: a fresh folder per test and
// whole files read and written through the system's wide calls.
#include "platform/WinUtil.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vesktest {

// A new folder under the system's temporary folder, removed with its
// content at the end; its path with "/" between the parts.
class TWinTempDir {
public:
    TWinTempDir() {
        static std::atomic<unsigned> counter{0};
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            const auto name = "vesk-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(counter++);
            fPath = base / name;
            if (std::filesystem::create_directory(fPath)) break;
        }
        fText = vesk::NarrowPath(fPath.wstring());
    }
    ~TWinTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(fPath, ec);
    }
    const std::string& path() const { return fText; }
    std::string operator/(const std::string& Rel) const { return fText + "/" + Rel; }

private:
    std::filesystem::path fPath;
    std::string fText;
};

inline void WriteFileText(const std::string& Path, const std::string& Text) {
    std::ofstream(std::filesystem::path(vesk::Widen(Path)), std::ios::binary) << Text;
}

inline std::string ReadFileText(const std::string& Path) {
    std::ifstream in(std::filesystem::path(vesk::Widen(Path)), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool Exists(const std::string& Path) {
    return GetFileAttributesW(vesk::Widen(Path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace vesktest
