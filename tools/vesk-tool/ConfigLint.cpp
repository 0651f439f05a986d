/*
 * Checks a parsed patcher configuration, either config.ini or a language map or language file, and
 * records what the patcher would misread or ignore as warnings in one shared TWarnings. TSkinFiles
 * answers whether a named file exists, reads it, and finds a name that differs only in letter
 * case; it looks either in a loaded container or in a folder. LintConfiguration turns the parser's
 * sections into TLintSection records and hands them to a TLinter, which checks every key against
 * its section's schema. For config.ini it also checks the main options and, when files are
 * available, follows LanguageMap.ini into the language files and Scripts/main.js through its
 * require() calls. Nested linters for those files copy the options under a new label and write to
 * the same warnings.
 */
#include "ConfigLint.h"

#include "config/ConfigDiagnostics.h"
#include "config/ConfigSchema.h"
#include "config/EmbedOptions.h"
#include "config/LanguageComponent.h"
#include "config/LibConfigStream.h"
#include "config/ModularEngine.h"
#include "config/RemoteOptions.h"
#include "config/Value.h"
#include "patch/NetworkComponent.h"
#include "patch/UpdateSignature.h"
#include "platform/CodePage.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <string_view>

namespace vesktool {

using vesk::TModuleType;

// ---------------------------------------------------------------- files

namespace {

// Makes "Scripts\a.js" and "Scripts/a.js" name the same entry or file.
std::string Slashed(std::string Name) {
    std::replace(Name.begin(), Name.end(), '\\', '/');
    return Name;
}

} // namespace

// A non-null fContainer selects container mode for every query.
TSkinFiles::TSkinFiles(vesk::TConfStream& Container) : fContainer(&Container) {}

// The folder always ends with "/": "" becomes "./" and "skin" becomes "skin/".
TSkinFiles::TSkinFiles(std::string Folder) : fFolder(std::move(Folder)) {
    if (fFolder.empty()) fFolder = ".";
    if (fFolder.back() != '/') fFolder += '/';
}

// In container mode the comparison is exact, after converting the UTF-8 name to the 8-bit code
// page the entry names use.
bool TSkinFiles::Has(const std::string& Name) const {
    if (Name.empty()) return false;
    if (fContainer) {
        // Entry names are 8-bit; configuration values arrive as UTF-8.
        const std::string want = vesk::Utf8ToAnsi(Slashed(Name));
        for (const auto& f : fContainer->Files())
            if (f->Name == want) return true;
        return false;
    }
    return vesk::FileExists(fFolder + Slashed(Name));
}

// Gives the stored name that matches except for A-Z letter case, or "" when none does. Missing
// uses it to point at a near miss.
std::string TSkinFiles::OtherCase(const std::string& Name) const {
    const std::string want = Slashed(Name);
    if (fContainer) {
        const std::string upper = vesk::UpperAZ(vesk::Utf8ToAnsi(want));
        for (const auto& f : fContainer->Files())
            if (vesk::UpperAZ(f->Name) == upper) return vesk::AnsiToUtf8(f->Name);
        return "";
    }
    // Component by component, taking the first name that matches without
    // regard to case where the exact one is missing.
    std::string found, dir = fFolder;
    size_t start = 0;
    while (start <= want.size()) {
        size_t end = want.find('/', start);
        if (end == std::string::npos) end = want.size();
        const std::string part = want.substr(start, end - start);
        std::string match;
        if (vesk::PathExists(dir + part)) {
            match = part;
        } else {
            for (const auto& n : vesk::ListDirectory(dir))
                if (vesk::SameTextAZ(n, part)) {
                    match = n;
                    break;
                }
        }
        // A component with no match in either case ends the search.
        if (match.empty()) return "";
        found += (found.empty() ? "" : "/") + match;
        dir += match + "/";
        start = end + 1;
    }
    // found equal to want means the exact name exists, so there is no other-case name. FileExists
    // rejects a path whose last match is a folder.
    return found != want && vesk::FileExists(fFolder + found) ? found : "";
}

// Checks Has first, so an absent name never throws; a failed read of any kind gives false.
bool TSkinFiles::Read(const std::string& Name, std::string& Out) const {
    if (!Has(Name)) return false;
    try {
        if (fContainer) {
            vesk::TMemoryStream m;
            if (!fContainer->Get(vesk::Utf8ToAnsi(Slashed(Name)), m)) return false;
            Out = m.ToString();
            return true;
        }
        vesk::TFileStream f(fFolder + Slashed(Name), vesk::fmOpenRead);
        Out = f.ReadString(size_t(f.Size()));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string TSkinFiles::Where() const {
    if (fContainer) return "the container";
    // Drops the trailing slash for messages, so "./" reads as "the folder .".
    return "the folder " + fFolder.substr(0, fFolder.size() - 1);
}

// ---------------------------------------------------------------- sections

namespace {

using TLintKey = vesk::TKeyPlace;
using vesk::TKeyRule;
using vesk::TSectionSchema;

// A parsed section as the checks see it: a language file's one section is
// read as texts whatever its type, so the kind may differ from the parser's.
struct TLintSection {
    // Key lookups compare against upper-case names, so Find must be given the upper-case key.
    std::string Name;  // upper-case
    std::string Shown; // "[Button:Start]" as written
    int Line = 0;
    TModuleType Kind = vesk::mtConfig;
    std::vector<TLintKey> Keys;

    const TLintKey* Find(std::string_view Upper) const {
        for (const auto& k : Keys)
            if (k.Key == Upper) return &k;
        return nullptr;
    }
    std::string Text(std::string_view Upper) const {
        const TLintKey* k = Find(Upper);
        // Gives "" for a missing key and for any value that is not a quoted text, so a number
        // reads as empty here.
        return k && k->Kind == vesk::CTI_String ? k->Text : std::string();
    }
};

// The parser's sections, after the reader's own diagnostics of the text
// (only for a text it read to its end: Diagnose).
std::vector<TLintSection> ReadSections(const vesk::TModularEngine& Parsed, const std::string& Label,
                                       const std::string& Bytes, bool IsConfigIni, bool Diagnose,
                                       TWarnings& W) {
    if (Diagnose)
        for (const auto& d : vesk::TextDiagnostics(Parsed, Bytes, IsConfigIni)) {
            if (d.Line)
                W.AddLine(Label, d.Line, d.Text);
            else
                W.Add(Label, d.Text);
        }
    std::vector<TLintSection> out;
    for (int i = 0; i < Parsed.Count(); ++i) {
        const vesk::TSection& s = *Parsed.GetItem(i);
        out.push_back({s.Name(), s.Shown, s.Line, s.ModuleType, s.Places});
    }
    return out;
}

// ---------------------------------------------------------------- schema

std::string KindName(TModuleType K) {
    return std::string(vesk::SectionKindName(K));
}

// "LID1031" qualifies; "LID" and "LID12A" do not. The key must already be upper case.
bool IsLidKey(const std::string& Key) {
    return Key.size() > 3 && Key.compare(0, 3, "LID") == 0 &&
           std::all_of(Key.begin() + 3, Key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the suggestion text from DidYouMean, measured against the schema's key names, which
// callers append to their warning.
std::string SuggestKey(const std::string& Key, const TSectionSchema& T) {
    std::vector<std::string> names;
    for (const auto& s : T.Keys)
        names.emplace_back(s.Key);
    return DidYouMean(Key, names);
}

// Gives an empty list for a kind that has no control schema.
std::vector<std::string> HooksOf(TModuleType K) {
    const TSectionSchema* schema = vesk::ControlSection(K);
    return schema ? std::vector<std::string>(schema->Hooks.begin(), schema->Hooks.end())
                  : std::vector<std::string>();
}

// Only a dot after the last separator counts: "pic.PNG" gives ".png", and both "a.b/c" and "x"
// give "".
std::string LowerExt(const std::string& Path) {
    const size_t dot = Path.rfind('.');
    const size_t slash = Path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return vesk::LowerAZ(Path.substr(dot));
}

std::string Quoted(const std::string& S) {
    return "'" + S + "'";
}

// ---------------------------------------------------------------- checks

class TLinter {
public:
    // Keeps references only; nested linters for language files share the same TWarnings.
    TLinter(const TConfigLintOptions& Options, TWarnings& W) : fO(Options), fW(W) {}

    void Sections(const std::vector<TLintSection>& All);
    void ConfigOptions(const std::vector<TLintSection>& All, const vesk::TEmbedOptions& O);
    void Languages();
    void Scripts();

private:
    void Key(const TLintSection& S, const TLintKey& K, const TKeyRule& Rule);
    void Picture(const TLintSection& S, const TLintKey& K, vesk::TValueKind Kind);
    void Missing(const std::string& Place, const std::string& What, const std::string& Name,
                 const std::string& Effect);
    void Button(const TLintSection& S, const std::set<std::string>& Boxes);
    void LanguageFile(const std::string& Name, bool IsDefault);
    void Warn(int Line, const std::string& Text) { fW.AddLine(fO.Label, Line, Text); }

    const TConfigLintOptions& fO;
    TWarnings& fW;
};

// Composes, for example, "Background 'bg.jpg' is missing from the folder . (it holds 'BG.jpg':
// letter case counts): effect". It reads fO.Files, which every call path checks or requires first.
void TLinter::Missing(const std::string& Place, const std::string& What, const std::string& Name,
                      const std::string& Effect) {
    std::string text = What + " " + Quoted(Name) + " is missing from " + fO.Files->Where();
    const std::string other = fO.Files->OtherCase(Name);
    if (!other.empty()) text += " (it holds " + Quoted(other) + ": letter case counts)";
    fW.Add(Place, text + (Effect.empty() ? "" : ": " + Effect));
}

void TLinter::Picture(const TLintSection& S, const TLintKey& K, vesk::TValueKind Kind) {
    const std::string& name = K.Text;
    if (name.empty()) return;
    const std::string ext = LowerExt(name);
    const std::string at = S.Shown + " " + K.Shown + "=" + Quoted(name);
    if (Kind == vesk::vkButtonPicture && ext != ".jpg" && ext != ".png")
        Warn(K.Line, at + ": a button shows only .jpg and .png pictures, so this one shows none");
    if (Kind == vesk::vkBarPicture && ext != ".jpg" && ext != ".jpeg" && ext != ".png" &&
        ext != ".bmp")
        Warn(K.Line, at + ": a progress bar shows only .bmp, .jpg, .jpeg and .png pictures");
    if (Kind == vesk::vkBackground && ext != ".jpg" && ext != ".png" && ext != ".bmp")
        Warn(K.Line, at + ": the background must be a .jpg, .png or .bmp picture");
    if (!fO.Files || !fO.IsConfigIni || fO.Files->Has(name)) return;
    Missing(fO.Label + " line " + std::to_string(K.Line), S.Shown + " " + K.Shown, name,
            Kind == vesk::vkBackground
                ? "the patcher stops at start with \"Can not load background "
                  "image.\""
                : "");
}

void TLinter::Key(const TLintSection& S, const TLintKey& K, const TKeyRule& Rule) {
    const std::string at = S.Shown + " " + K.Shown;
    const std::string value = K.Kind == vesk::CTI_String ? Quoted(K.Text) : K.Text;
    // A value with a decimal point is reported and nothing else is checked for it.
    if (K.Kind == vesk::CTI_Real) {
        Warn(K.Line, at + "=" + value + ": a number with a point is not stored, so " + K.Shown +
                         " reads as empty (0, false)");
        return;
    }
    const bool isString = K.Kind == vesk::CTI_String;
    const bool isBool = K.Kind == vesk::CTI_BooleanTrue || K.Kind == vesk::CTI_BooleanFalse;
    switch (Rule.Kind) {
    case vesk::vkInt:
    case vesk::vkColour:
    case vesk::vkVolume:
    case vesk::vkMode: {
        // A quoted text that parses as an integer, such as '12', passes. A boolean reads as 1 or
        // 0.
        int32_t v = 0;
        if (isString && !vesk::TryStrToInt(K.Text, v)) {
            if (Rule.Kind == vesk::vkColour)
                Warn(K.Line, at + "=" + value +
                                 " is not a colour: it reads as 0 (black); write colours as "
                                 "$BBGGRR, blue first (FontColor=$468abe)");
            else
                Warn(K.Line, at + "=" + value + " is not a number: it reads as 0");
        } else if (isBool) {
            Warn(K.Line, at + "=" + value + " reads as " + (K.Text == "true" ? "1" : "0") +
                             ": write a number");
        }
        break;
    }
    case vesk::vkBool:
        // An empty quoted text raises no warning.
        if (isString && !K.Text.empty())
            Warn(K.Line, at + "=" + value +
                             ": a text in quotes is true whatever it says ('false' too); write "
                             "true or false without quotes");
        break;
    case vesk::vkHook: {
        if (!isString) {
            Warn(K.Line, at + "=" + value + ": a hook is a text in single quotes");
            break;
        }
        const auto hooks = HooksOf(S.Kind);
        // Hooks compare without regard to A-Z case; an empty hook is accepted.
        if (K.Text.empty() || std::any_of(hooks.begin(), hooks.end(), [&](const std::string& h) {
                return vesk::SameTextAZ(h, K.Text);
            }))
            break;
        std::string list, sep;
        for (const auto& h : hooks) {
            list += sep + h;
            sep = ", ";
        }
        Warn(K.Line,
             at + "=" + value + " is not a hook of " + KindName(S.Kind) + " sections (" +
                 (list.empty() ? "none" : list) + ")" + DidYouMean(K.Text, hooks) +
                 (S.Kind == vesk::mtuiButton ? ": the button does nothing" : ": it never changes"));
        break;
    }
    case vesk::vkUpdateKey: {
        // The patcher takes the value's text; an empty one means unsigned
        // downloads.
        if (K.Kind == vesk::CTI_EOF || (isString && K.Text.empty())) break;
        std::string why;
        if (!isString)
            Warn(K.Line, at + "=" + value +
                             ": the key is a text in single quotes (the line vesk-tool keygen "
                             "prints); this one is no public key, so the patcher refuses every "
                             "download");
        else if (!vesk::TUpdateKey().Load(K.Text, &why))
            Warn(K.Line, at + "=" + value + ": UpdateKey is not a valid public key (" + why +
                             "), so the patcher refuses every download");
        break;
    }
    case vesk::vkStyle:
        // Style values must match in lower case exactly, while alignment below is lowered first
        // and so accepts any case.
        if (!isString || (K.Text != "none" && K.Text != "single" && K.Text != "sizeable"))
            Warn(K.Line, at + "=" + value +
                             " is not 'none', 'single' or 'sizeable' (in lower case): the window "
                             "gets a fixed single border");
        break;
    case vesk::vkAlign: {
        const std::string lower = vesk::LowerAZ(K.Text);
        if (!isString || (lower != "left" && lower != "center" && lower != "right"))
            Warn(K.Line, at + "=" + value +
                             " is not 'left', 'center' or 'right': the text is "
                             "centred");
        break;
    }
    case vesk::vkButtonPicture:
    case vesk::vkBarPicture:
    case vesk::vkBackground:
    case vesk::vkPicture:
        if (isString)
            Picture(S, K, Rule.Kind);
        else if (K.Kind != vesk::CTI_EOF)
            Warn(K.Line, at + "=" + value + ": a picture is named by a text in single quotes");
        break;
    case vesk::vkNoticeURL:
        if (isString && K.Text.compare(0, 7, "http://") != 0 &&
            K.Text.compare(0, 7, "file://") != 0 && K.Text.find("://") != std::string::npos)
            Warn(K.Line, at + "=" + value +
                             " starts with neither http:// nor file:// (in lower case): the "
                             "patcher puts RootURL in front of it");
        [[fallthrough]];
    case vesk::vkText:
    case vesk::vkURL:
    case vesk::vkLangText:
    case vesk::vkLangFormat:
        if (isBool)
            Warn(K.Line, at + "=" + value + " reads as the text '" +
                             (K.Text == "true" ? "1" : "0") + "': write texts in single quotes");
        break;
    }
    if (Rule.Kind == vesk::vkLangFormat && isString) {
        // "%s" and "%%" skip both characters. "50%" or "%d" is reported, and only the first lone
        // "%" in the text.
        for (size_t i = 0; i < K.Text.size(); ++i) {
            if (K.Text[i] != '%') continue;
            if (i + 1 < K.Text.size() && (K.Text[i + 1] == 's' || K.Text[i + 1] == '%')) {
                ++i;
                continue;
            }
            Warn(K.Line, at + ": a lone \"%\" in a format text; write %s for the file name and "
                              "%% for a percent sign");
            break;
        }
    }
}

// A button with a Hook reads no custom-only keys. A button without one needs a Change key, a
// client key or a Mode from 1 to 5 to do anything.
void TLinter::Button(const TLintSection& S, const std::set<std::string>& Boxes) {
    const std::string hook = vesk::UpperAZ(S.Text("HOOK"));
    const TSectionSchema& schema = *vesk::ControlSection(vesk::mtuiButton);
    const size_t prefix = schema.KeyPrefix.size();
    bool acts = false;
    for (const auto& k : S.Keys) {
        const bool change = vesk::HasKeyPrefix(schema, k.Key);
        const TKeyRule* rule = vesk::FindKey(schema, k.Key);
        const bool customOnly = change || (rule && rule->WithoutHook);
        if (!hook.empty()) {
            if (customOnly)
                Warn(k.Line, S.Shown + " " + k.Shown + " is read only by buttons without a Hook");
            continue;
        }
        if (change) {
            acts = true;
            // The rest of the upper-case key after the prefix must name a NoticeBox section, whose
            // names were collected in upper case.
            const std::string box = k.Key.substr(prefix);
            if (!Boxes.count(box))
                Warn(k.Line, S.Shown + " " + k.Shown + ": there is no [NoticeBox:" +
                                 k.Shown.substr(prefix) + "] section, so the key does nothing");
        }
        if ((k.Key == "CLIENTEXE" || k.Key == "CLIENTPARAMETER") && !k.Text.empty()) acts = true;
    }
    if (!hook.empty()) return;
    const TLintKey* mode = S.Find("MODE");
    int32_t m = 0;
    // A Mode of another kind, or a text that is no number, leaves m at 0 and is reported as
    // outside 1 to 5.
    if (mode && (mode->Kind == vesk::CTI_Integer || mode->Kind == vesk::CTI_HexInt ||
                 mode->Kind == vesk::CTI_String))
        vesk::TryStrToInt(mode->Text, m);
    if (m >= 1 && m <= 5) {
        acts = true;
        if (m <= 3 && S.Text("ACTION").empty())
            Warn(mode->Line, S.Shown + " Mode=" + std::to_string(m) + " needs an Action (" +
                                 (m == 3 ? "the message" : "the address or file to open") + ")");
    } else if (mode) {
        Warn(mode->Line,
             S.Shown + " Mode=" + mode->Text + " is not one of 1 to 5: the click does nothing");
    }
    // A present but invalid Mode was reported above, so it is not reported again here.
    if (!acts && !mode)
        Warn(S.Line, S.Shown + " has no Hook, no Mode and no Change key: the button does nothing "
                               "when clicked");
}

void TLinter::Sections(const std::vector<TLintSection>& All) {
    // Notice boxes are collected in a first pass, so a button may refer to a box declared after
    // it.
    std::set<std::string> boxes;
    for (const auto& s : All)
        if (s.Kind == vesk::mtuiNoticeBox) boxes.insert(s.Name);
    for (const auto& s : All) {
        const TSectionSchema* table = nullptr;
        std::string kindText = std::string("[") + KindName(s.Kind) + "]";
        if (s.Kind == vesk::mtConfig) {
            table = vesk::OptionSection(s.Name);
            kindText = s.Shown;
            if (!table) {
                std::vector<std::string> names;
                std::string list;
                for (const TSectionSchema& o : vesk::OptionSections()) {
                    // Joins the names with commas and " and " before the last, for three names
                    // "[Config:A], [Config:B] and [Config:C]".
                    if (!names.empty())
                        list += names.size() + 1 == vesk::OptionSections().size() ? " and " : ", ";
                    list += "[Config:" + std::string(o.Name) + "]";
                    names.emplace_back(o.Name);
                }
                Warn(s.Line, s.Shown + " is read by nothing: the option sections are " + list +
                                 DidYouMean(s.Name, names));
                continue;
            }
        } else if (s.Kind == vesk::mtLanguage || s.Kind == vesk::mtLangMap) {
            // Outside config.ini these sections fall through to the table choice below.
            if (fO.IsConfigIni) {
                Warn(s.Line, s.Shown + " is read by nothing in config.ini: status texts go in "
                                       "Languages/*.ini, chosen by LanguageMap.ini");
                continue;
            }
        } else {
            table = vesk::ControlSection(s.Kind);
            // An image section is allowed to have no name.
            if (s.Name.empty() && s.Kind != vesk::mtuiImage)
                Warn(s.Line, s.Shown + " has no name: every " + KindName(s.Kind) +
                                 " section needs one, such as [" + KindName(s.Kind) + ":Name]");
        }
        // A language map or language file has one section of any type.
        if (!fO.IsConfigIni && s.Kind == vesk::mtLangMap) table = nullptr;
        if (!fO.IsConfigIni && s.Kind == vesk::mtLanguage) table = &vesk::LanguageSection();

        for (const auto& k : s.Keys) {
            if (!fO.IsConfigIni && s.Kind == vesk::mtLangMap) {
                if (!IsLidKey(k.Key))
                    Warn(k.Line, s.Shown + " " + k.Shown +
                                     " is read by nothing: the keys are lid and a language "
                                     "number (lid1031='German.ini')");
                else if (k.Kind != vesk::CTI_String)
                    Warn(k.Line, s.Shown + " " + k.Shown +
                                     ": the language file is named by a text in single quotes");
                continue;
            }
            // Keys with the schema's prefix are checked by Button, not here.
            if (table && vesk::HasKeyPrefix(*table, k.Key)) continue;
            const TKeyRule* rule = table ? vesk::FindKey(*table, k.Key) : nullptr;
            // Without a table there is no suggestion; the key is only reported.
            if (!rule) {
                Warn(k.Line, k.Shown + " is not read in " + kindText + " sections" +
                                 (table ? SuggestKey(k.Key, *table) : ""));
                continue;
            }
            Key(s, k, *rule);
        }
        if (s.Kind == vesk::mtuiButton) {
            Button(s, boxes);
            if (!s.Find("DEFAULT"))
                Warn(s.Line, s.Shown + " has no Default picture: the button shows nothing");
        }
        if (s.Kind == vesk::mtuiProgressBar) {
            // An empty FrontImage after trimming control characters means a colour bar.
            const bool image = !std::string(vesk::TrimControl(s.Text("FRONTIMAGE"))).empty();
            if (!image && s.Find("BACKIMAGE"))
                Warn(s.Find("BACKIMAGE")->Line,
                     s.Shown + " BackImage is used only together with a FrontImage");
            if (!image && (!s.Find("WIDTH") || !s.Find("HEIGHT")))
                Warn(s.Line, s.Shown + " is a colour bar without Width and Height: it has no "
                                       "size");
        }
    }
}

void TLinter::ConfigOptions(const std::vector<TLintSection>& All, const vesk::TEmbedOptions& O) {
    // The parsed options give the values as the patcher reads them; the lint sections give line
    // numbers and raw text.
    auto section = [&](const char* Name) -> const TLintSection* {
        for (const auto& s : All)
            if (s.Kind == vesk::mtConfig && s.Name == Name) return &s;
        return nullptr;
    };
    // Place of a key, or of its section, or the file.
    auto place = [&](const char* Sec, const char* Key) {
        const TLintSection* s = section(Sec);
        const TLintKey* k = s ? s->Find(Key) : nullptr;
        if (k) return fO.Label + " line " + std::to_string(k->Line);
        if (s) return fO.Label + " line " + std::to_string(s->Line);
        return fO.Label;
    };

    const auto& m = *O.Main;
    const std::string root = m.RootUrl();
    // RootURL and its alternatives are checked alike.
    auto checkRoot = [&](const std::string& Key, const std::string& URL) {
        const std::string upper = vesk::UpperAZ(Key);
        if (!vesk::NetworkModeOf(URL)) {
            fW.Add(place("MAIN", upper.c_str()),
                   Key + " " + Quoted(URL) +
                       " starts with none of http://, https://, ftp:// and file:// (in lower "
                       "case): the patcher has no client for it");
        } else if (URL.back() != '/') {
            fW.Add(place("MAIN", upper.c_str()),
                   Key + " " + Quoted(URL) +
                       " does not end with \"/\": the remote configuration is fetched from " +
                       Quoted(URL + m.RemoteConfigFile()));
        }
    };
    if (root.empty())
        fW.Add(place("MAIN", "ROOTURL"),
               "[Config:Main] RootURL is empty: the patcher cannot reach a patch server");
    else
        checkRoot("RootURL", root);
    // The alternatives are taken from the raw keys RootURL2 up to cMaxHosts.
    for (int n = 2; n <= vesk::cMaxHosts; ++n) {
        const std::string key = "RootURL" + std::to_string(n);
        const TLintSection* sec = section("MAIN");
        const TLintKey* k = sec ? sec->Find(vesk::UpperAZ(key)) : nullptr;
        if (!k || k->Text.empty()) continue;
        checkRoot(key, k->Text);
    }
    if (m.RemoteConfigFile().empty())
        fW.Add(place("MAIN", "REMOTECONFIGFILE"),
               "[Config:Main] RemoteConfigFile is empty: the patcher fetches RootURL itself as "
               "its remote configuration");
    if (m.StatusFile().empty())
        fW.Add(place("MAIN", "STATUSFILE"),
               "[Config:Main] StatusFile is empty: the last applied patch number cannot be kept");
    if (m.DefaultGRF().empty())
        fW.Add(place("MAIN", "DEFAULTGRF"),
               "[Config:Main] DefaultGRF is empty: GRF/GPF downloads and patches that name no "
               "GRF archive cannot be applied");
    if (m.ClientEXE().empty())
        fW.Add(place("MAIN", "CLIENTEXE"),
               "[Config:Main] ClientEXE is empty: the start button starts nothing");

    const auto& w = *O.Window;
    if (w.Background().empty())
        fW.Add(place("WINDOW", "BACKGROUND"),
               "[Config:Window] Background is not set: the patcher stops at start with \"Can "
               "not load background image.\"");

    const auto& b = *O.BGM;
    const TLintSection* bgm = section("BGM");
    const std::string dir = std::string(vesk::TrimControl(bgm ? bgm->Text("DIRECTORY") : ""));
    const std::string file = std::string(vesk::TrimControl(b.BGMFile()));
    // With Directory set, File is ignored and the folder under AppDir is checked. BGMList is what
    // the options found there.
    if (!dir.empty()) {
        if (!file.empty())
            fW.Add(place("BGM", "FILE"), "[Config:BGM] File is not used when Directory is set");
        const std::string disk = fO.AppDir + vesk::ToDiskPath(b.Directory());
        if (!vesk::DirectoryExists(disk))
            fW.Add(place("BGM", "DIRECTORY"), "[Config:BGM] the music folder " + Quoted(disk) +
                                                  " does not exist: no music plays");
        else if (b.BGMList().empty())
            fW.Add(place("BGM", "DIRECTORY"), "[Config:BGM] the music folder " + Quoted(disk) +
                                                  " holds no .mp3, .ogg or .wav file: no music "
                                                  "plays");
    } else if (!file.empty() && !b.BGMList().empty() && !vesk::FileExists(b.BGMList()[0])) {
        fW.Add(place("BGM", "FILE"), "[Config:BGM] the music file " + Quoted(b.BGMList()[0]) +
                                         " does not exist: no music plays");
    }
    // Volume matters only when music is set up. A value with a decimal point was already reported
    // by Key, so it is excluded here.
    if (bgm && (!dir.empty() || !file.empty())) {
        const TKeyRule& volume = vesk::KeyOf(*vesk::OptionSection("BGM"), "Volume");
        const TLintKey* vol = bgm->Find("VOLUME");
        int32_t v = 0;
        if (vol) vesk::TryStrToInt(vol->Text, v);
        if (!vol)
            fW.Add(place("BGM", "VOLUME"),
                   "[Config:BGM] Volume is not set: the music plays at volume " +
                       std::to_string(volume.Default) + " of " + std::to_string(volume.Max));
        else if (vol->Kind != vesk::CTI_Real && (v < volume.Min || v > volume.Max))
            fW.Add(place("BGM", "VOLUME"),
                   "[Config:BGM] Volume=" + vol->Text + " becomes " +
                       std::to_string(int(b.Volume())) + " (the volume lies between " +
                       std::to_string(volume.Min) + " and " + std::to_string(volume.Max) + ")");
    }
}

// A file that does not read is skipped without a warning. Row() plus one is the reported line of a
// parse error.
void TLinter::LanguageFile(const std::string& Name, bool IsDefault) {
    std::string bytes;
    if (!fO.Files->Read(Name, bytes)) return;
    TConfigLintOptions sub = fO;
    sub.Label = Name;
    sub.IsConfigIni = false;
    TLinter inner(sub, fW);
    vesk::TModularEngine parser;
    parser.SetText(vesk::LanguageFileText(bytes));
    if (!parser.Compile()) {
        fW.AddLine(Name, parser.Row() + 1,
                   "parse error: the section in which it occurs is discarded, so the file is "
                   "ignored");
        return;
    }
    // Diagnostics are reported even when the count check below then rejects the file.
    const auto sections = ReadSections(parser, Name, bytes, false, true, fW);
    if (parser.Count() != 1) {
        fW.Add(Name, "a language file must hold exactly one section; this one holds " +
                         std::to_string(parser.Count()) + ", so it is ignored");
        return;
    }
    // Its one section is read as texts, whatever its type.
    std::vector<TLintSection> asLanguage = sections;
    // Forced to mtLanguage so Sections applies the language table to the one section whatever its
    // header says.
    for (auto& s : asLanguage)
        s.Kind = vesk::mtLanguage;
    inner.Sections(asLanguage);
    if (!IsDefault || asLanguage.empty()) return;
    // Only the default file must give every text not marked optional.
    for (const auto& t : vesk::TLanguage::Texts()) {
        if (t.Optional) continue;
        const std::string upper = vesk::UpperAZ(t.Key);
        const TLintKey* k = asLanguage[0].Find(upper);
        if (!k || k->Text.empty())
            fW.Add(Name, std::string("lacks ") + t.Key +
                             ": that status text is empty wherever no translation gives it");
    }
}

void TLinter::Languages() {
    const std::string mapName = "LanguageMap.ini";
    std::string bytes;
    if (!fO.Files->Read(mapName, bytes)) {
        Missing(fO.Label, "the language map", mapName,
                "no language file is read and every status text is empty");
        return;
    }
    TConfigLintOptions sub = fO;
    sub.Label = mapName;
    sub.IsConfigIni = false;
    TLinter inner(sub, fW);
    vesk::TModularEngine parser;
    parser.SetText(vesk::LanguageFileText(bytes));
    // A failed parse still lints what the parser kept, but without text diagnostics, since the
    // text was not read to its end.
    const bool parsed = parser.Compile();
    auto sections = ReadSections(parser, mapName, bytes, false, parsed, fW);
    if (!parsed)
        fW.AddLine(mapName, parser.Row() + 1,
                   "parse error: the section in which it occurs is "
                   "discarded");
    if (parser.Count() != 1) {
        fW.Add(mapName, "the language map must hold exactly one section; it holds " +
                            std::to_string(parser.Count()) +
                            ": no language file is read and every status text is empty");
        return;
    }
    for (auto& s : sections)
        s.Kind = vesk::mtLangMap;
    inner.Sections(sections);

    const std::string defaultName = "Languages/Default.ini";
    if (!fO.Files->Has(defaultName))
        Missing(mapName, "the default language file", defaultName,
                "status texts are empty wherever no translation gives them");
    else
        LanguageFile(defaultName, true);
    // The set keeps any file from being linted twice, including the default file named again by a
    // lid key.
    std::set<std::string> done = {defaultName};
    if (sections.empty()) return;
    for (const auto& k : sections[0].Keys) {
        if (!IsLidKey(k.Key) || k.Kind != vesk::CTI_String || k.Text.empty()) continue;
        // lid1031='German.ini' leads to "Languages/German.ini".
        const std::string name = "Languages/" + Slashed(k.Text);
        if (!done.insert(name).second) continue;
        if (!fO.Files->Has(name))
            Missing(mapName + " line " + std::to_string(k.Line), k.Shown, name,
                    "that language gets the default texts");
        else
            LanguageFile(name, false);
    }
}

void TLinter::Scripts() {
    // main.js runs at every start; require() pulls in further files under
    // Scripts/. Literal names in require('...') are followed.
    if (!fO.Files->Has("Scripts/main.js")) {
        Missing(fO.Label, "the start script", "Scripts/main.js",
                "the patcher stops at start with the error Could not load file \"main.js\"");
        return;
    }
    std::vector<std::string> todo = {"main.js"};
    std::set<std::string> seen = {"main.js"};
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        const std::string path = "Scripts/" + name;
        std::string src;
        if (!fO.Files->Read(path, src)) continue;
        int line = 1;
        size_t lineStart = 0;
        for (size_t i = 0; i < src.size(); ++i) {
            if (src[i] == '\n') {
                ++line;
                lineStart = i + 1;
                continue;
            }
            // Any "//" earlier on the same line skips the call.
            if (src.compare(i, 7, "require") != 0) continue;
            const std::string before = src.substr(lineStart, i - lineStart);
            if (before.find("//") != std::string::npos) continue;
            // A letter, digit or underscore before "require" means a longer name, such as
            // "myrequire".
            if (i > 0 &&
                (std::isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '_'))
                continue;
            size_t j = i + 7;
            while (j < src.size() && (src[j] == ' ' || src[j] == '\t'))
                ++j;
            if (j >= src.size() || src[j] != '(') continue;
            ++j;
            while (j < src.size() && (src[j] == ' ' || src[j] == '\t'))
                ++j;
            if (j >= src.size() || (src[j] != '\'' && src[j] != '"')) continue;
            const char quote = src[j];
            const size_t end = src.find(quote, j + 1);
            if (end == std::string::npos) continue;
            // require ( 'lib/a.js' ) gives "lib/a.js", looked up as Scripts/lib/a.js, always
            // relative to Scripts/ and not to the requiring file.
            const std::string req = src.substr(j + 1, end - j - 1);
            if (!seen.insert(req).second) continue;
            if (!fO.Files->Has("Scripts/" + req))
                Missing(path + " line " + std::to_string(line),
                        "require(" + Quoted(req) + "):", "Scripts/" + req,
                        "the script stops there with an error");
            else
                todo.push_back(req);
        }
    }
}

} // namespace

void LintConfiguration(const vesk::TModularEngine& Parsed, const std::string& Bytes,
                       const vesk::TEmbedOptions* Options, const TConfigLintOptions& Lint,
                       TWarnings& Warnings) {
    // Sections are always checked. The option checks need config.ini and parsed options, and the
    // language and script checks also need Files, which Missing relies on.
    const auto sections = ReadSections(Parsed, Lint.Label, Bytes, Lint.IsConfigIni, true, Warnings);
    TLinter linter(Lint, Warnings);
    linter.Sections(sections);
    if (!Lint.IsConfigIni || !Options) return;
    linter.ConfigOptions(sections, *Options);
    if (!Lint.Files) return;
    linter.Languages();
    linter.Scripts();
}

} // namespace vesktool
