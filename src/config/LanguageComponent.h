#pragma once
// The status texts in the player's language: "LanguageMap.ini" names a
// language file per language identifier; "Languages\Default.ini" gives the
// defaults and the chosen translation overrides them text by text. The texts
// are fixed once constructed.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

class TConfStream;
class TModularEngine;
class TSection;

// The text of a language map or language file, as UTF-8. Operators write
// translations in UTF-8, with or without a byte-order mark; a UTF-16 file
// with its mark is read too. Bytes that are no valid UTF-8 are a text in
// the 8-bit code page (Windows-1252 unless VESK_CODEPAGE names another).
std::string LanguageFileText(std::string_view Bytes);

class TLanguage {
public:
    // Reads the map and the language files from ConfStream (names it lacks
    // are read as loose files; null reads loose files only). LangID defaults
    // to the user's language identifier.
    explicit TLanguage(TConfStream* ConfStream, std::optional<uint16_t> LangID = std::nullopt);
    ~TLanguage();
    TLanguage(const TLanguage&) = delete;
    TLanguage& operator=(const TLanguage&) = delete;

    const std::string& LangGettingInfo() const { return fLangGettingInfo; }
    const std::string& LangUpdatingPatcher() const { return fLangUpdatingPatcher; }
    const std::string& LangUpdatingClient() const { return fLangUpdatingClient; }
    const std::string& LangUpdateFailed() const { return fLangUpdateFailed; }
    const std::string& LangSavingRes() const { return fLangSavingRes; }
    // Format text: "%s" takes the patch file name, "%%" is a literal "%".
    const std::string& LangGettingFile() const { return fLangGettingFile; }
    // Format text: "%s" takes the file name, "%%" is a literal "%".
    const std::string& LangFailedToGet() const { return fLangFailedToGet; }
    const std::string& LangFailedToCommunicate() const { return fLangFailedToCommunicate; }
    const std::string& LangPatchingComplete() const { return fLangPatchingComplete; }
    // Format text shown before a transfer is tried again: the first "%s"
    // takes the retry's number, the second the retries allowed. Empty: the
    // English text is shown.
    const std::string& LangRetrying() const { return fLangRetrying; }

    // The parsed language map (no sections when it was missing).
    const TModularEngine& LangMap() const { return *fLangMap; }
    // The identifier the translation was chosen by.
    uint16_t LangID() const { return fLangID; }

    struct TText {
        const char* Key; // key in a language file
        std::string TLanguage::*Field;
        bool Format = false;   // "%s" takes a name, "%%" is a percent sign
        bool Optional = false; // has a fallback, so a language file may leave it out
    };
    // Every text with its key, in a fixed order.
    static const std::array<TText, 10>& Texts();
    const std::string& Text(const TText& T) const { return this->*T.Field; }

private:
    void LoadLanguageMap();
    void SelectLanguage(uint16_t LangID);
    void LoadLanguageFile(const std::string& Name);
    void ApplyLanguageSection(const TSection& Section);

    TConfStream* fConfStream;
    std::unique_ptr<TConfStream> fLooseOnly; // when no container was given
    std::unique_ptr<TModularEngine> fLangMap;
    uint16_t fLangID;

    std::string fLangGettingInfo;
    std::string fLangUpdatingPatcher;
    std::string fLangUpdatingClient;
    std::string fLangUpdateFailed;
    std::string fLangSavingRes;
    std::string fLangGettingFile;
    std::string fLangFailedToGet;
    std::string fLangFailedToCommunicate;
    std::string fLangPatchingComplete;
    std::string fLangRetrying;
};

} // namespace vesk
