#include "config/lib_memini.h"

#include "platform/CodePage.h"

namespace vesk {

namespace {

std::string_view Trim(std::string_view s) {
    return TrimControl(s);
}

std::string DecodeUtf16(std::string_view b, bool BigEndian) {
    std::string out;
    out.reserve(b.size());
    auto unit = [&](size_t i) -> char32_t {
        auto hi = static_cast<unsigned char>(b[BigEndian ? i : i + 1]);
        auto lo = static_cast<unsigned char>(b[BigEndian ? i + 1 : i]);
        return char32_t(hi) << 8 | lo;
    };
    const size_t n = b.size() & ~size_t(1); // an odd last byte is no character
    for (size_t i = 0; i < n; i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n) {
            char32_t u2 = unit(i + 2);
            if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD; // unpaired half
        AppendUtf8(out, u);
    }
    return out;
}

// Keeps valid UTF-8 and turns every invalid byte into U+FFFD.
std::string CleanUtf8(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    size_t i = 0;
    while (i < b.size()) {
        size_t start = i;
        char32_t cp = NextCodePoint(b, i);
        if (i == start + 1 && static_cast<unsigned char>(b[start]) >= 0x80) cp = 0xFFFD;
        AppendUtf8(out, cp);
    }
    return out;
}

} // namespace

TMemIni::TMemIni(TStream& AData) {
    std::string data;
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
    std::string text;
    auto starts = [&](std::string_view bom) { return Bytes.substr(0, bom.size()) == bom; };
    if (starts("\xEF\xBB\xBF"))
        text = CleanUtf8(Bytes.substr(3));
    else if (starts("\xFF\xFE"))
        text = DecodeUtf16(Bytes.substr(2), false);
    else if (starts("\xFE\xFF"))
        text = DecodeUtf16(Bytes.substr(2), true);
    else
        text = AnsiToUtf8(Bytes);

    TStrings lines;
    size_t i = 0;
    while (i < text.size()) {
        size_t e = text.find_first_of("\r\n", i);
        if (e == std::string::npos) {
            lines.emplace_back(text.substr(i));
            break;
        }
        lines.emplace_back(text.substr(i, e - i));
        i = e + (text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

void TMemIni::SetStrings(const TStrings& List) {
    Clear();
    TSectionLines* current = nullptr;
    for (const std::string& raw : List) {
        std::string_view s = Trim(raw);
        if (s.empty() || s.front() == ';') continue;
        if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
            auto sec = std::make_unique<TSectionLines>();
            sec->Name = std::string(Trim(s.substr(1, s.size() - 2)));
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
            current->Lines.push_back(std::string(Trim(s.substr(0, eq))) + "=" +
                                     std::string(Trim(s.substr(eq + 1))));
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
