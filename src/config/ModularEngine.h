#pragma once
// Tokenizer and parser of the configuration language: [Type:Name] section
// headers followed by Key=value lines, values being quoted texts, decimal or
// "$" hexadecimal integers, or true/false.
#include "config/ModularType.h"
#include "config/SectionList.h"
#include "platform/Streams.h"

#include <string>
#include <vector>

namespace vesk {

class TModularEngine {
public:
    TModularEngine() = default;
    TModularEngine(const TModularEngine&) = delete;
    TModularEngine& operator=(const TModularEngine&) = delete;

    // Reads all of AStream as 8-bit text in the system code page (no
    // byte-order mark is recognised) and parses it.
    bool LoadFromStream(TStream& AStream);
    // Starts parsing Text (UTF-8): position 1, row 0, first token read.
    void SetText(const std::string& Text);
    // Reads the next token, skipping blanks and comments, and new lines when
    // IgnoreNewLine holds. An unknown character or an unterminated string
    // ends the text: the token becomes CTI_EOF.
    void Next(bool IgnoreNewLine = true);
    bool Compile();
    bool ProcessUnit();

    TSection* GetItem(int Index) const { return fSections.GetValue(Index); }
    TSection* Items(int Index) const { return GetItem(Index); }
    int GetCount() const { return fSections.Count(); }
    int Count() const { return GetCount(); }
    const TSectionList& Sections() const { return fSections; }
    // The sections of one kind, in text order; the engine keeps owning them.
    std::vector<TSection*> GetByType(TModuleType AType) const;

    TMEToken CurrentTokenID() const { return fTokenId; }
    size_t CurrTokenPos() const { return fCurrentPosition; }
    const std::string& Token() const { return fToken; }
    const std::string& OriginalToken() const { return fOriginalToken; }
    // The text being parsed, one code point a character.
    const std::u32string& Text() const { return fText; }
    // Line breaks passed so far; a parse error is reported at Row() + 1.
    int Row() const { return fRow; }
    // Why the last Compile failed, in the operator's words, where the parser
    // can tell ("a negative number must be quoted (Left='-5')"); "" otherwise.
    const std::string& ErrorReason() const { return fErrorReason; }
    // "Config parsing error around line N", followed by ": " and the reason
    // when there is one: the text a parse error is shown with.
    std::string ErrorText() const;

private:
    char32_t At(size_t Pos) const; // 1-based; 0 past the end
    // Reads the token at fCurrentPosition into fTokenId / FTokenLength.
    // False on a tokenizer error.
    bool ReadToken();
    std::string Slice(size_t From, size_t Len) const; // UTF-8 of text[From..]
    bool ReadValue(TValue& V);
    // Sets the reason of a failure; returns false for the caller to return.
    bool Fail(std::string Reason);
    // The reason a token that is no value gives, for Key.
    std::string ValueReason(const std::string& Key) const;

    TSectionList fSections;
    std::u32string fText;
    size_t fLastEnterPos = 0;
    size_t fCurrentPosition = 1;
    size_t FTokenLength = 0;
    int fRow = 0;
    TMEToken fTokenId = CTI_EOF;
    std::string fToken;
    std::string fOriginalToken;
    std::string fErrorReason;
};

} // namespace vesk
