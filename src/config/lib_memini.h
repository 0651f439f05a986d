#pragma once
// A read-only INI reader over a stream: byte-order-mark detection (UTF-8,
// UTF-16 LE/BE; without a mark the system code page), trimmed lines, ";"
// comments, section and key names compared without regard to case, the
// first of repeated sections and keys wins. Text is held as UTF-8.
#include "platform/Streams.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk {

using TStrings = std::vector<std::string>;

class TMemIni {
public:
    // Reads AData from its current position to its end and parses it.
    explicit TMemIni(TStream& AData);
    virtual ~TMemIni();
    TMemIni(const TMemIni&) = delete;
    TMemIni& operator=(const TMemIni&) = delete;

    // Replaces all sections by the result of parsing the lines.
    void SetStrings(const TStrings& List);

    // Section names in file order (a repeated name is listed each time).
    void ReadSections(TStrings& Strings) const;
    // The key names of the section; empty when it does not exist.
    void ReadSection(const std::string& Section, TStrings& Strings) const;
    // The section's stored lines, key lines as key "=" value.
    void ReadSectionValues(const std::string& Section, TStrings& Strings) const;
    // The value of the first line whose key is Ident, or Default.
    std::string ReadString(const std::string& Section, const std::string& Ident,
                           const std::string& Default) const;
    bool SectionExists(const std::string& Section) const;

    void Clear();

    // The reader is read-only: these are accepted and do nothing.
    void WriteString(const std::string&, const std::string&, const std::string&) {}
    void DeleteKey(const std::string&, const std::string&) {}
    void EraseSection(const std::string&) {}
    void UpdateFile() {}

    bool CaseSensitive() const { return false; }
    void SetCaseSensitive(bool) {} // names are always compared without regard to case

    // Decodes the bytes of an INI file to UTF-8 lines (byte-order mark,
    // code page and line ends as described above); lines are not trimmed.
    static TStrings DecodeLines(std::string_view Bytes);

private:
    struct TSectionLines {
        std::string Name;
        TStrings Lines;
    };
    const TSectionLines* Find(const std::string& Section) const;

    std::vector<std::unique_ptr<TSectionLines>> FSections;
    std::unordered_map<std::string, size_t> FIndex; // upper-case name -> first section
};

} // namespace vesk
