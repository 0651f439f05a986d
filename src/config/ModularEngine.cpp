/*
 * Turns configuration text into a list of sections. The stream is decoded from the system code
 * page into code points in fText, and Next moves a one-token lookahead (fTokenId, fToken,
 * fOriginalToken at fCurrentPosition) forward by calling ReadToken and skipping blanks and
 * comments. Compile looks for each "[" and hands it to ProcessUnit, which reads the Type:Name
 * header and then Key=value lines into a TSection until the next "[" or the end. fRow counts the
 * line breaks the tokenizer has passed and is the line that ErrorText reports, while Fail stores
 * the reason. SetText has to run before Compile, and LoadFromStream calls both in that order.
 */
#include "config/ModularEngine.h"

#include "platform/CodePage.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

namespace vesk {

namespace {
bool IsDigit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool IsHex(char32_t c) {
    return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
// Identifiers begin only with an ASCII letter or "_". A non-ASCII letter falls to ReadToken's
// default branch and ends the text.
bool IsIdentStart(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsIdentChar(char32_t c) {
    return IsIdentStart(c) || IsDigit(c);
}

// Matched against the upper-cased token, so "True" and "true" both become CTI_BooleanTrue. A word
// missing from this table stays CTI_Identifier.
const std::array<std::pair<std::string_view, TMEToken>, 9> kKeywords = {{
    {"AND", CTII_and},
    {"END", CTII_end},
    {"FALSE", CTI_BooleanFalse},
    {"FUNCTION", CTII_function},
    {"SHL", CTII_shl},
    {"SHR", CTII_shr},
    {"THEN", CTII_then},
    {"TRUE", CTI_BooleanTrue},
    {"XOR", CTII_xor},
}};
} // namespace

// Positions are 1-based, and 0 or anything past the end yields 0, which ReadToken reads as end of
// text. Lookahead such as At(q + 2) therefore never indexes out of range. For "ab", At(1) is 'a',
// At(2) is 'b' and At(3) is 0.
char32_t TModularEngine::At(size_t Pos) const {
    return Pos >= 1 && Pos <= fText.size() ? fText[Pos - 1] : 0;
}

// From and Len count code points, not bytes. Each code point is re-encoded as UTF-8.
std::string TModularEngine::Slice(size_t From, size_t Len) const {
    std::string out;
    for (size_t i = 0; i < Len; ++i)
        AppendUtf8(out, At(From + i));
    return out;
}

bool TModularEngine::LoadFromStream(TStream& AStream) {
    // Reads from the start, whatever the stream's current position. A negative Size reads as zero
    // bytes.
    AStream.SetPosition(0);
    int64_t size = AStream.Size();
    std::string bytes = AStream.ReadString(static_cast<size_t>(size > 0 ? size : 0));
    SetText(AnsiToUtf8(bytes));
    return Compile();
}

void TModularEngine::SetText(const std::string& Text) {
    fText.clear();
    fText.reserve(Text.size());
    size_t i = 0;
    while (i < Text.size())
        fText.push_back(NextCodePoint(Text, i));
    // Position 1 with a token length of 0 means the first Next adds nothing and reads from the
    // first character.
    fCurrentPosition = 1;
    FTokenLength = 0;
    fRow = 0;
    fLastEnterPos = 0;
    fTokenId = CTI_EOF;
    fToken.clear();
    fOriginalToken.clear();
    Next(true);
}

bool TModularEngine::ReadToken() {
    // q starts one past c and ends one past the token's last code point, so q - p is the token
    // length.
    const size_t p = fCurrentPosition;
    const char32_t c = At(p);
    size_t q = p + 1;
    // Every CR LF pair, lone CR and lone LF is one line break.
    auto lineBreak = [&](size_t& i) {
        if (At(i) == '\r' && At(i + 1) == '\n')
            i += 2;
        else
            ++i;
        ++fRow;
        fLastEnterPos = i;
    };
    switch (c) {
    // The length stays 0, so further calls to Next stay at the end and keep returning CTI_EOF.
    case 0:
        fTokenId = CTI_EOF;
        FTokenLength = 0;
        return true;
    case ' ':
    case '\t':
        while (At(q) == ' ' || At(q) == '\t')
            ++q;
        fTokenId = CTI_WhiteSpace;
        break;
    case '\r':
    case '\n':
        // q is reset to p so that lineBreak also sees the first break. A run such as "\r\n\n" is
        // one NewLine token but adds 2 to fRow.
        q = p;
        while (At(q) == '\r' || At(q) == '\n')
            lineBreak(q);
        fTokenId = CTI_NewLine;
        break;
    // Takes any number of hex digits, including none. ReadValue rejects "$" alone and more than 16
    // digits.
    case '$':
        while (IsHex(At(q)))
            ++q;
        fTokenId = CTI_HexInt;
        break;
    case '&':
        fTokenId = CTII_var;
        break;
    case '\'':
        for (;;) {
            char32_t s = At(q);
            if (s == 0 || s == '\r' || s == '\n') return false;
            if (s == '\'') {
                // A doubled quote is stepped over as a pair, so it does not end the string.
                if (At(q + 1) == '\'') {
                    q += 2;
                    continue;
                }
                break;
            }
            ++q;
        }
        fTokenId = CTI_String;
        // q sits on the closing quote here. For 'ab' at p=1, q ends at 4 and the length is 4,
        // which includes both quotes.
        FTokenLength = q + 1 - p; // past the closing quote
        return true;
    case '(':
        fTokenId = CTI_OpenRound;
        break;
    case ')':
        fTokenId = CTI_CloseRound;
        break;
    case '*':
        fTokenId = CTI_Multiply;
        break;
    case '+':
        fTokenId = CTI_Plus;
        break;
    case '-':
        fTokenId = CTI_Minus;
        break;
    case ':':
        fTokenId = CTI_Colon;
        break;
    case ';':
        fTokenId = CTI_Semicolon;
        break;
    case '/':
        // A "//" comment stops before the line break, so the break still becomes a NewLine token
        // and is counted.
        if (At(q) == '/') {
            while (At(q) != 0 && At(q) != '\r' && At(q) != '\n')
                ++q;
            fTokenId = CTI_Comment;
        } else {
            fTokenId = CTI_Divide;
        }
        break;
    case '{':
        // Breaks inside "{ }" go through lineBreak so rows stay right after the comment. An
        // unclosed "{" takes the rest of the text as a comment.
        while (At(q) != 0 && At(q) != '}') {
            if (At(q) == '\r' || At(q) == '\n')
                lineBreak(q);
            else
                ++q;
        }
        if (At(q) == '}') ++q;
        fTokenId = CTI_Comment;
        break;
    case '=':
        // "==" is its own token so that ProcessUnit can give a specific message for Key==value.
        if (At(q) == '=') {
            ++q;
            fTokenId = CTI_Equal;
        } else {
            fTokenId = CTI_Assignment;
        }
        break;
    case '[':
        fTokenId = CTI_OpenBracket;
        break;
    case ']':
        fTokenId = CTI_CloseBracket;
        break;
    default:
        if (IsDigit(c)) {
            bool real = false;
            while (IsDigit(At(q)))
                ++q;
            // A dot followed by another dot is left alone, so "1..5" starts with the Integer 1.
            if (At(q) == '.' && At(q + 1) != '.') {
                real = true;
                ++q;
                while (IsDigit(At(q)))
                    ++q;
            }
            // The exponent is taken only when a digit follows, after an optional sign. "3e" gives
            // the Integer 3 followed by the identifier "e".
            if (At(q) == 'E' || At(q) == 'e') {
                char32_t n1 = At(q + 1);
                if (IsDigit(n1) || ((n1 == '+' || n1 == '-') && IsDigit(At(q + 2)))) {
                    real = true;
                    q += IsDigit(n1) ? 1 : 2;
                    while (IsDigit(At(q)))
                        ++q;
                }
            }
            fTokenId = real ? CTI_Real : CTI_Integer;
        } else if (IsIdentStart(c)) {
            while (IsIdentChar(At(q)))
                ++q;
            // fOriginalToken keeps the spelling for messages, and the upper-cased fToken is what
            // keywords and keys are matched by.
            fOriginalToken = Slice(p, q - p);
            fToken = UpperAZ(fOriginalToken);
            fTokenId = CTI_Identifier;
            for (const auto& [word, kind] : kKeywords)
                if (fToken == word) fTokenId = kind;
        } else {
            // Any other character, such as '"', '.' or a non-ASCII letter, is a tokenizer error
            // that Next turns into CTI_EOF.
            return false;
        }
    }
    FTokenLength = q - p;
    return true;
}

void TModularEngine::Next(bool IgnoreNewLine) {
    for (;;) {
        fCurrentPosition += FTokenLength;
        FTokenLength = 0;
        // On an error the length stays 0, so the position stays on the bad character and every
        // later Next fails there again. That keeps the token at CTI_EOF.
        if (!ReadToken()) {
            fTokenId = CTI_EOF;
            FTokenLength = 0;
            fToken.clear();
            fOriginalToken.clear();
            return;
        }
        if (fTokenId == CTI_WhiteSpace || fTokenId == CTI_Comment) continue;
        if (fTokenId == CTI_NewLine && IgnoreNewLine) continue;
        break;
    }
    switch (fTokenId) {
    case CTI_Identifier:
    case CTI_BooleanTrue:
    case CTI_BooleanFalse:
    case CTII_and:
    case CTII_end:
    case CTII_function:
    case CTII_shl:
    case CTII_shr:
    case CTII_then:
    case CTII_xor:
        break; // set by the tokenizer
    case CTI_String:
        // Drops the surrounding quotes. For the 4-long 'ab' this is Slice(pos + 1, 2), which gives
        // ab.
        fToken = Slice(fCurrentPosition + 1, FTokenLength - 2);
        fOriginalToken = fToken;
        break;
    case CTI_Integer:
    case CTI_Real:
    case CTI_HexInt:
        fToken = Slice(fCurrentPosition, FTokenLength);
        fOriginalToken = fToken;
        break;
    default:
        fToken.clear();
        fOriginalToken.clear();
    }
}

bool TModularEngine::Fail(std::string Reason) {
    fErrorReason = std::move(Reason);
    return false;
}

std::string TModularEngine::ErrorText() const {
    std::string text = "Config parsing error around line " + std::to_string(fRow + 1);
    if (!fErrorReason.empty()) text += ": " + fErrorReason;
    return text;
}

std::string TModularEngine::ValueReason(const std::string& Key) const {
    auto allHex = [](const std::string& S) {
        if (S.empty()) return false;
        for (char c : S)
            if (!IsHex(char32_t(static_cast<unsigned char>(c)))) return false;
        return true;
    };
    switch (fTokenId) {
    case CTI_Minus: {
        std::string digits;
        // Copies up to 12 digits that follow "-" into the example, or "1" when there are none.
        // Left=-5 gives Left='-5'.
        for (size_t i = fCurrentPosition + 1; IsDigit(At(i)) && digits.size() < 12; ++i)
            digits += char(At(i));
        return "a negative number must be quoted (" + Key + "='-" +
               (digits.empty() ? std::string("1") : digits) + "')";
    }
    case CTI_Integer:
        // An integer reaches this point only after ReadValue found it above the int32 range.
        return "the number " + fToken + " is larger than 2147483647";
    case CTI_HexInt:
        return "\"" + fToken + "\" is no hexadecimal number: colours are written $BBGGRR";
    case CTI_Identifier:
        // A bare word of six hex letters, such as FFAABB, is taken to be a colour missing its "$".
        if (allHex(fOriginalToken) && fOriginalToken.size() == 6)
            return "colours are written $BBGGRR (" + Key + "=$" + fOriginalToken + ")";
        return "a text must be quoted (" + Key + "='" + fOriginalToken + "')";
    default:
        return "a value is expected after " + Key + "=";
    }
}

// Tokens before the first "[" are skipped. ProcessUnit returns on "[" or at the end, so the loop
// resumes there, and sections added before a failure stay in fSections.
bool TModularEngine::Compile() {
    fErrorReason.clear();
    while (fTokenId != CTI_EOF) {
        if (fTokenId == CTI_OpenBracket) {
            if (!ProcessUnit()) return false;
        } else {
            Next(true);
        }
    }
    return true;
}

// Reads the value token that follows "=" (the current token) into V. Returns
// false for a token that is no value or a number that does not fit.
bool TModularEngine::ReadValue(TValue& V) {
    switch (fTokenId) {
    case CTI_Integer: {
        int64_t v = 0;
        // Accumulates in 64 bits and stops as soon as the value passes 2147483647. "2147483648"
        // therefore fails, and a long run of digits cannot overflow v.
        for (char ch : fToken) {
            v = v * 10 + (ch - '0');
            if (v > std::numeric_limits<int32_t>::max()) return false;
        }
        V.SetAsInteger(static_cast<int32_t>(v));
        return true;
    }
    case CTI_HexInt: {
        std::string digits = fToken.substr(1);
        if (digits.empty() || digits.size() > 16) return false;
        // At most 16 hex digits always fit in uint64, so stoull cannot go out of range. Values
        // above 0xFFFFFFFF clamp to it, and the low 32 bits are stored as int32. $FF0000 stores
        // 16711680, and $FFFFFFFF stores -1.
        uint64_t u = std::stoull(digits, nullptr, 16);
        auto s = static_cast<int64_t>(u); // sixteen digits with the top bit set are negative
        if (s < 0) s = 0;
        if (s > 0xFFFFFFFFll) s = 0xFFFFFFFFll;
        V.SetAsInteger(static_cast<int32_t>(static_cast<uint32_t>(s)));
        return true;
    }
    case CTI_String:
        V.SetAsString(fToken);
        return true;
    case CTI_BooleanTrue:
        V.SetAsBoolean(true);
        return true;
    case CTI_BooleanFalse:
        V.SetAsBoolean(false);
        return true;
    case CTI_Real:
        return true; // accepted, nothing stored
    default:
        return false;
    }
}

bool TModularEngine::ProcessUnit() {
    const char* kHeader = "a section begins with [Type:Name], such as [Button:Start]";
    // Taken before Next so that Line refers to the row of the "[" itself.
    const int headerLine = fRow + 1;
    Next(true);
    if (fTokenId != CTI_Identifier) return Fail(kHeader);
    std::string typeName = fToken;
    const std::string shownType = fOriginalToken;
    auto type = ModuleTypeByName(typeName);
    if (!type)
        return Fail("no section type " + fOriginalToken +
                    " (Config, Button, ProgressBar, Label, NoticeBox, Image, Language, "
                    "LangMap)");
    std::string name, shownName;
    Next(true);
    if (fTokenId == CTI_Colon) {
        Next(true);
        if (fTokenId != CTI_Identifier)
            return Fail("a section name is a word of letters, digits and \"_\"");
        name = fToken;
        shownName = fOriginalToken;
        Next(true);
        if (fTokenId != CTI_CloseBracket) return Fail(kHeader);
    } else if (fTokenId != CTI_CloseBracket) {
        return Fail(kHeader);
    }
    // Only named sections are checked, using the upper-cased name. A header without ":Name" gets
    // an empty name.
    if (!name.empty() && fSections.Indexof(name) >= 0)
        return Fail("a second section named " + shownName +
                    " (section names differ, whatever their type)");
    Next(true);
    // Where the last value ended, to tell a number with a word after it.
    int valueRow = -1;
    std::string lastValue;
    auto section = std::make_unique<TSection>(name, typeName, *type);
    section->Line = headerLine;
    section->Shown = "[" + shownType + (shownName.empty() ? "" : ":" + shownName) + "]";
    // The section joins fSections only when "[" or the end closes it. On any Fail it is destroyed
    // with the unique_ptr.
    for (;;) {
        switch (fTokenId) {
        case CTI_EOF:
        case CTI_OpenBracket:
            fSections.Add(std::move(section));
            return true;
        case CTI_NewLine:
            Next(true);
            continue;
        case CTI_Identifier: {
            // A repeated key keeps its first value; the repeat is still checked.
            const std::string key = fOriginalToken;
            const int keyRow = fRow;
            const bool afterValue = keyRow == valueRow;
            // When Add gives no slot, the value is parsed into scratch. It is checked like any
            // other value and then discarded.
            PTValue target = section->Values.Add(fToken);
            TValue scratch;
            TValue& v = target ? *target : scratch;
            Next(true);
            if (fTokenId != CTI_Assignment) {
                // The mistake is on the key's line, whatever was read past it.
                fRow = keyRow;
                if (fTokenId == CTI_Equal)
                    return Fail("one \"=\" goes between the key " + key + " and its value");
                // A "key" on the same row as the previous value is a leftover of that value, so it
                // is checked as a split colour first.
                if (!afterValue) return Fail("\"=\" must follow the key " + key);
                // 0xFF0000 and 468abe read as a number and then a word.
                const std::string joined = lastValue + key;
                // Needs a leading digit and only hex letters or x. "468abe" joins Integer 468 and
                // word abe, and "0xFF0000" joins Integer 0 and word xFF0000.
                bool hex = !lastValue.empty() && IsDigit(char32_t(lastValue[0]));
                for (char c : joined)
                    hex = hex &&
                          (IsHex(char32_t(static_cast<unsigned char>(c))) || c == 'x' || c == 'X');
                if (hex) return Fail("colours are written $BBGGRR, not " + joined);
                return Fail("\"=\" must follow the key " + key);
            }
            // Line breaks are kept here so that Key= at the end of a line takes no value, instead
            // of taking the next line's key as its value.
            Next(false);
            TKeyPlace place{UpperAZ(key), key, keyRow + 1, CTI_EOF, {}};
            if (fTokenId == CTI_NewLine || fTokenId == CTI_EOF) { // Key= keeps empty text
                section->Places.push_back(std::move(place));
                continue;
            }
            if (!ReadValue(v)) return Fail(ValueReason(key));
            place.Kind = fTokenId;
            // Booleans are stored as "true" or "false". Other values keep fToken, which is a
            // string without its quotes or a number as written, including the "$".
            place.Text = fTokenId == CTI_BooleanTrue    ? "true"
                         : fTokenId == CTI_BooleanFalse ? "false"
                                                        : fToken;
            section->Places.push_back(std::move(place));
            valueRow = fRow;
            // For a quoted value lastValue is left empty, so a word after a string gets the plain
            // "=" message.
            lastValue = fTokenId == CTI_String ? std::string() : fOriginalToken;
            Next(true);
            continue;
        }
        case CTI_Semicolon:
            return Fail("\";\" does not start a comment (use // or { })");
        case CTI_Minus:
        case CTI_Integer:
        case CTI_String:
            return Fail("a key is expected here (Key=value)");
        default:
            // Any other token fails without a reason, so ErrorText shows only the line.
            return false;
        }
    }
}

std::vector<TSection*> TModularEngine::GetByType(TModuleType AType) const {
    std::vector<TSection*> out;
    for (int i = 0; i < fSections.Count(); ++i)
        if (fSections.GetValue(i)->ModuleType == AType) out.push_back(fSections.GetValue(i));
    return out;
}

} // namespace vesk
