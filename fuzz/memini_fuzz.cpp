// Feeds arbitrary bytes to the remote configuration reader. Besides memory
// errors it checks what every parse must give: lines without line breaks,
// trimmed, valid UTF-8, and a star list as long as its count.
#include "config/RemoteOptions.h"
#include "platform/CodePage.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool ValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        vesk::NextCodePoint(s, i);
        if (i == start + 1 && static_cast<unsigned char>(s[start]) >= 0x80) return false;
    }
    return true;
}

void Check(bool Ok) {
    if (!Ok) std::abort();
}

void CheckLine(const std::string& s) {
    Check(s.find_first_of("\r\n") == std::string::npos);
    Check(ValidUtf8(s));
    if (!s.empty()) {
        Check(static_cast<unsigned char>(s.front()) > ' ');
        Check(static_cast<unsigned char>(s.back()) > ' ');
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    vesk::TReadOnlyMemStream stream(Data, Size);
    vesk::TRemoteOptions ini(stream);
    ini.Load();

    vesk::TStrings sections, lines, keys;
    ini.ReadSections(sections);
    for (const std::string& name : sections) {
        Check(ValidUtf8(name));
        ini.ReadSectionValues(name, lines);
        for (const std::string& line : lines)
            CheckLine(line);
        ini.ReadSection(name, keys);
        for (const std::string& key : keys) {
            // The first line of a key is what ReadString finds.
            std::string value = ini.ReadString(name, key, "\x01missing");
            Check(value != "\x01missing");
            Check(value.find_first_of("\r\n") == std::string::npos);
        }
    }
    Check(ini.Stars().size() == ini.StarCount());
    CheckLine(ini.FileURL());
    CheckLine(ini.Policy_Msg());
    return 0;
}
