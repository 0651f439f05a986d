// The tests' helpers that are the same in both builds: generated contents
// and the paths of the build, the fixtures and the support files.
#include "TestSupport.h"

#include "platform/Paths.h"

namespace vesktest {

std::string Noise(size_t Size, uint32_t Seed) {
    std::string s(Size, '\0');
    for (char& c : s) {
        Seed = Seed * 1103515245u + 12345u;
        c = char(Seed >> 24);
    }
    return s;
}

std::string NameContent(const std::string& Name, size_t Len) {
    std::string s;
    while (s.size() < Len)
        s += Name + '|';
    s.resize(Len);
    return s;
}

std::string Le32(uint32_t V) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[size_t(i)] = static_cast<char>(V >> (8 * i));
    return s;
}

std::string LastLine(const std::string& Text) {
    std::string t = Text;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

std::string FixturePath(const std::string& rel) {
    return std::string(VESK_FIXTURES_DIR) + "/" + rel;
}
std::string SupportPath(const std::string& rel) {
    return std::string(VESK_SUPPORT_DIR) + "/" + rel;
}
std::string ToolPath() {
    return VESK_TOOL_PATH;
}
std::string PythonPath() {
    return VESK_PYTHON;
}

std::string CopyFixture(const TempDir& Dir, const std::string& Rel) {
    const std::string dst = Dir / vesk::ExtractFileName(Rel);
    WriteFile(dst, ReadFile(FixturePath(Rel)));
    return dst;
}

} // namespace vesktest
