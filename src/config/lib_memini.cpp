/*
 * Loads the whole stream into memory, decodes it to UTF-8 lines and parses them into sections of
 * trimmed lines, each kept in file order. FIndex maps an upper-cased name to the first section of
 * that name. Every lookup goes through Find, so a later section with a repeated name shows up only
 * in ReadSections.
 */
#include "config/lib_memini.h"

#include "platform/CodePage.h"

namespace vesk {

TMemIni::TMemIni(TStream& AData) {
    std::string data;
    // Reads in 64 KiB blocks until Read returns 0, which this loop takes as the end of the stream.
    char buf[65536];
    for (;;) {
        size_t got = AData.Read(buf, sizeof buf);
        if (got == 0) break;
        data.append(buf, got);
    }
    SetStrings(DecodeLines(data));
}

TMemIni::~TMemIni() {
    Clear();
}

TStrings TMemIni::DecodeLines(std::string_view Bytes) {
    const std::string text = DecodeTextBytes(Bytes);

    TStrings lines;
    size_t i = 0;
    while (i < text.size()) {
        size_t e = text.find_first_of("\r\n", i);
        if (e == std::string::npos) {
            lines.emplace_back(text.substr(i));
            break;
        }
        lines.emplace_back(text.substr(i, e - i));
        // A CR LF pair is one line end and a lone CR or LF is one each, so "a\r\n\r\nb" gives "a",
        // "" and "b". A final line end adds no empty line.
        i = e + (text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

void TMemIni::SetStrings(const TStrings& List) {
    Clear();
    TSectionLines* current = nullptr;
    for (const std::string& raw : List) {
        std::string_view s = TrimControl(raw);
        // Only a ';' that begins the trimmed line makes a comment; a ';' later on stays part of
        // the value.
        if (s.empty() || s.front() == ';') continue;
        // "[]" still opens a section, one with an empty name.
        if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
            auto sec = std::make_unique<TSectionLines>();
            sec->Name = std::string(TrimControl(s.substr(1, s.size() - 2)));
            FIndex.try_emplace(UpperAZ(sec->Name), FSections.size()); // first one wins
            current = sec.get();
            FSections.push_back(std::move(sec));
            continue;
        }
        if (!current) continue; // before the first section
        size_t eq = s.find('=');
        if (eq == std::string_view::npos)
            current->Lines.emplace_back(s);
        else
            current->Lines.push_back(std::string(TrimControl(s.substr(0, eq))) + "=" +
                                     std::string(TrimControl(s.substr(eq + 1))));
    }
}

const TMemIni::TSectionLines* TMemIni::Find(const std::string& Section) const {
    auto it = FIndex.find(UpperAZ(Section));
    return it == FIndex.end() ? nullptr : FSections[it->second].get();
}

void TMemIni::ReadSections(TStrings& Strings) const {
    Strings.clear();
    for (const auto& s : FSections)
        Strings.push_back(s->Name);
}

void TMemIni::ReadSection(const std::string& Section, TStrings& Strings) const {
    Strings.clear();
    if (const TSectionLines* s = Find(Section))
        for (const std::string& line : s->Lines) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) Strings.push_back(line.substr(0, eq));
        }
}

void TMemIni::ReadSectionValues(const std::string& Section, TStrings& Strings) const {
    Strings.clear();
    if (const TSectionLines* s = Find(Section)) Strings = s->Lines;
}

std::string TMemIni::ReadString(const std::string& Section, const std::string& Ident,
                                const std::string& Default) const {
    if (const TSectionLines* s = Find(Section))
        for (const std::string& line : s->Lines) {
            size_t eq = line.find('=');
            // Only the text before the first '=' is compared, and the loop returns at the first
            // match. "Key=" returns an empty value; Default is used only when the section or the
            // key is missing.
            if (eq != std::string::npos && SameTextAZ(std::string_view(line).substr(0, eq), Ident))
                return line.substr(eq + 1);
        }
    return Default;
}

bool TMemIni::SectionExists(const std::string& Section) const {
    return Find(Section) != nullptr;
}

void TMemIni::Clear() {
    FSections.clear();
    FIndex.clear();
}

} // namespace vesk
