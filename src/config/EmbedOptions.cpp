/*
 * Turns the CONFIG sections of a parsed config.ini into the four option groups. TEmbedOptions
 * builds the groups and hands each section to the group named by its upper-case name. Each Parse
 * reads its keys through the schema readers, so defaults and limits come from the schema tables.
 * The music group also builds a play list from File or Directory, normalising each path and taking
 * relative ones from the program folder, and BGM() picks from that list.
 */
#include "config/EmbedOptions.h"

#include "config/ConfigSchema.h"
#include "config/RemoteOptions.h"
#include "platform/CodePage.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cstdlib>

namespace vesk {

namespace {
// True when name ends with ext, letter case aside; ext must be lower-case, so "Theme.MP3" matches
// ".mp3", and a name shorter than the extension never matches.
bool EndsWithLower(const std::string& name, std::string_view ext) {
    if (name.size() < ext.size()) return false;
    return LowerAZ(std::string_view(name).substr(name.size() - ext.size())) == ext;
}
} // namespace

void TOptionsMain::Parse(const TValueList& V) {
    const TSectionSchema& s = *OptionSection("MAIN");
    fRootURL = ReadText(V, s, "RootURL");
    fRemoteConfigFile = ReadText(V, s, "RemoteConfigFile");
    fStatusFile = ReadText(V, s, "StatusFile");
    fDefaultGRF = ReadText(V, s, "DefaultGRF");
    fClientEXE = ReadText(V, s, "ClientEXE");
    fClientParameter = ReadText(V, s, "ClientParameter");
    fFinishOnConnectionFailure = ReadBool(V, s, "FinishOnConnectionFailure");
    fUpdateKey = ReadText(V, s, "UpdateKey");
    // Cleared first so that a second [Config:Main] section rebuilds the host list instead of
    // appending to it. RootURL comes first, then RootURL2 up to cMaxHosts; blank and repeated
    // addresses are skipped, so a RootURL2 equal to RootURL adds nothing.
    fRootURLs.clear();
    auto addHost = [this](const std::string& Url) {
        if (!Url.empty() && std::find(fRootURLs.begin(), fRootURLs.end(), Url) == fRootURLs.end())
            fRootURLs.push_back(Url);
    };
    addHost(fRootURL);
    for (int n = 2; n <= cMaxHosts; ++n)
        addHost(ReadText(V, s, "RootURL" + std::to_string(n)));
}

void TOptionsWindow::Parse(const TValueList& V) {
    const TSectionSchema& s = *OptionSection("WINDOW");
    fStyle = Utf8ToAnsi(ReadText(V, s, "Style"));
    fDragHandling = ReadBool(V, s, "DragHandling");
    fBackground = Utf8ToAnsi(ReadText(V, s, "Background"));
    fFadeOnDrag = ReadBool(V, s, "FadeOnDrag");
    // Auto-resize and the size are not read from the section; each parse sets them to true and 0
    // by 0.
    fAutoResize = true;
    fWidth = 0;
    fHeight = 0;
}

TOptionsBGM::TOptionsBGM(std::string AppFolder) : fAppFolder(std::move(AppFolder)) {}

void TOptionsBGM::Parse(const TValueList& V) {
    const TSectionSchema& s = *OptionSection("BGM");
    fFile = ReadText(V, s, "File");
    fLoop = ReadBool(V, s, "Loop");
    fVolume = static_cast<uint8_t>(ReadInteger(V, s, "Volume"));
    fDirectory = ReadText(V, s, "Directory");
    // The list is rebuilt from File, and a non-blank Directory clears it again, so with both keys
    // set only the folder's files are played.
    fBGMList.clear();
    if (!TrimText(fFile).empty()) AddBGMFile(fFile);
    std::string dir = TrimText(fDirectory);
    if (!dir.empty()) {
        fBGMList.clear();
        fDirectory = dir;
        ScanBGMDirectory();
    }
}

std::string NormalizeBGMPath(const std::string& Path) {
    std::string in = TrimText(Path);
    std::replace(in.begin(), in.end(), '/', '\\');
    // Drop "..\" and ".\" as they appear, including those that a removal
    // brings together, in one pass: nothing that climbs is left over.
    std::string out;
    out.reserve(in.size());
    auto endsWith = [&out](std::string_view t) {
        return out.size() >= t.size() && out.compare(out.size() - t.size(), t.size(), t) == 0;
    };
    // The checks run each time a backslash is appended, so one removal can expose another.
    // "music/../x.mp3" becomes "music\..\x.mp3"; "music\..\" is cut back to "music\", and the
    // result is "music\x.mp3".
    for (char c : in) {
        out += c;
        if (c != '\\') continue;
        if (endsWith("..\\"))
            out.resize(out.size() - 3);
        else if (endsWith(".\\"))
            out.resize(out.size() - 2);
    }
    return out;
}

void TOptionsBGM::AddBGMFile(const std::string& Path) {
    std::string p = NormalizeBGMPath(Path);
    // A leading backslash is dropped so that "\bgm\a.mp3" is still taken from the program folder.
    // A path with a colon, such as a drive letter, is kept as written.
    if (!p.empty() && p[0] == '\\') p.erase(0, 1);
    if (p.find(':') == std::string::npos) {
        const std::string& base = fAppFolder.empty() ? AppDir() : fAppFolder;
        p = base + ToDiskPath(p);
    }
    fBGMList.push_back(p);
}

void TOptionsBGM::ScanBGMDirectory() {
    std::string d = NormalizeBGMPath(fDirectory);
    if (!d.empty() && d[0] == '\\') d.erase(0, 1);
    // fDirectory is stored normalised and ends with a backslash, so fDirectory + n below joins
    // into a file path.
    if (d.empty() || d.back() != '\\') d += '\\';
    fDirectory = d;
    // A drive-letter folder cannot exist here; everything else is taken
    // relative to the program folder, where AddBGMFile puts the files too.
    if (d.find(':') != std::string::npos) return;
    const std::string& base = fAppFolder.empty() ? AppDir() : fAppFolder;
    std::string folder = base + ToDiskPath(d);
    if (!DirectoryExists(folder)) return;
    std::vector<std::string> names = ListDirectory(folder);
    // Sorted so that the play list has the same order on every scan; subfolders are skipped and
    // only the three extensions count.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        if (DirectoryExists(folder + n)) continue;
        if (EndsWithLower(n, ".mp3") || EndsWithLower(n, ".ogg") || EndsWithLower(n, ".wav"))
            AddBGMFile(fDirectory + n);
    }
}

std::string TOptionsBGM::BGM() const {
    if (fBGMList.empty()) return {};
    // Picks by std::rand modulo the list size.
    auto r = static_cast<size_t>(std::rand() % 16777215);
    return fBGMList[r % fBGMList.size()];
}

void TOptionsMisc::Parse(const TValueList& V) {
    const TSectionSchema& s = *OptionSection("MISC");
    fTitle = ReadText(V, s, "Title");
    fHideProgressBarWhenFinish = ReadBool(V, s, "HideProgressBarWhenFinish");
}

TEmbedOptions::TEmbedOptions(const TModularEngine& Parser, const std::string& AppFolder)
    : Main(std::make_unique<TOptionsMain>()), Window(std::make_unique<TOptionsWindow>()),
      BGM(std::make_unique<TOptionsBGM>(AppFolder)), Misc(std::make_unique<TOptionsMisc>()) {
    Load(Parser);
}

// Sections with other names are ignored; a repeated name is parsed again and overwrites what the
// first section set.
void TEmbedOptions::Load(const TModularEngine& Parser) {
    for (TSection* s : Parser.GetByType(mtConfig)) {
        const std::string& n = s->Name();
        if (n == "MAIN")
            Main->Parse(s->Values);
        else if (n == "WINDOW")
            Window->Parse(s->Values);
        else if (n == "BGM")
            BGM->Parse(s->Values);
        else if (n == "MISC")
            Misc->Parse(s->Values);
    }
}

} // namespace vesk
