#include "config/LanguageComponent.h"

#include "config/LibConfigStream.h"
#include "config/ModularEngine.h"
#include "platform/CodePage.h"
#include "platform/UserLanguage.h"

namespace vesk {

const std::array<TLanguage::TText, 10>& TLanguage::Texts() {
    static const std::array<TText, 10> kTexts = {{
        {"getting_info", &TLanguage::fLangGettingInfo},
        {"update_patcher", &TLanguage::fLangUpdatingPatcher},
        {"update_client", &TLanguage::fLangUpdatingClient},
        {"update_failed", &TLanguage::fLangUpdateFailed},
        {"saving_res", &TLanguage::fLangSavingRes},
        {"getting_file", &TLanguage::fLangGettingFile, true},
        {"failed_to_get", &TLanguage::fLangFailedToGet, true},
        {"failed_to_communicate", &TLanguage::fLangFailedToCommunicate},
        {"LangPatchingComplete", &TLanguage::fLangPatchingComplete},
        // Newer than the others: language files without it stay valid, and
        // older patchers skip it as an unknown key.
        {"retrying", &TLanguage::fLangRetrying, true, true},
    }};
    return kTexts;
}

TLanguage::TLanguage(TConfStream* ConfStream, std::optional<uint16_t> LangID)
    : fConfStream(ConfStream), fLangMap(std::make_unique<TModularEngine>()),
      fLangID(LangID ? *LangID : UserDefaultLangID()) {
    if (!fConfStream) {
        // An empty container finds every name as a loose file.
        fLooseOnly = std::make_unique<TConfStream>();
        fConfStream = fLooseOnly.get();
    }
    LoadLanguageMap();
}

TLanguage::~TLanguage() = default;

std::string LanguageFileText(std::string_view Bytes) {
    auto starts = [&](std::string_view Mark) { return Bytes.substr(0, Mark.size()) == Mark; };
    if (starts("\xEF\xBB\xBF") || starts("\xFF\xFE") || starts("\xFE\xFF"))
        return DecodeTextBytes(Bytes);
    std::string utf8 = CleanUtf8(Bytes);
    if (utf8 == Bytes) return utf8;
    return AnsiToUtf8(Bytes);
}

namespace {

// Parses a language map or file, decoded as LanguageFileText says.
void ParseLanguageText(TStream& Data, TModularEngine& Engine) {
    Data.SetPosition(0);
    const int64_t size = Data.Size();
    Engine.SetText(LanguageFileText(Data.ReadString(size_t(size > 0 ? size : 0))));
    Engine.Compile(); // a file that does not parse simply has fewer sections
}

} // namespace

void TLanguage::LoadLanguageMap() {
    TMemoryStream data;
    if (!fConfStream->Get("LanguageMap.ini", data)) return;
    ParseLanguageText(data, *fLangMap);
    if (fLangMap->Count() == 1) SelectLanguage(fLangID);
}

void TLanguage::SelectLanguage(uint16_t LangID) {
    LoadLanguageFile("Languages\\Default.ini");
    const TSection* map = fLangMap->GetItem(0);
    if (!map) return;
    const std::string file = map->Values.GetAsString("lid" + std::to_string(LangID));
    if (!file.empty()) LoadLanguageFile("Languages\\" + Utf8ToAnsi(file));
}

void TLanguage::LoadLanguageFile(const std::string& Name) {
    TMemoryStream data;
    if (!fConfStream->Get(Name, data)) return;
    TModularEngine engine;
    ParseLanguageText(data, engine); // a file that does not parse has no section
    if (engine.Count() == 1) ApplyLanguageSection(*engine.GetItem(0));
}

void TLanguage::ApplyLanguageSection(const TSection& Section) {
    for (const TText& t : Texts()) {
        std::string value = Section.Values.GetAsString(t.Key);
        if (!value.empty()) this->*t.Field = std::move(value);
    }
}

} // namespace vesk
