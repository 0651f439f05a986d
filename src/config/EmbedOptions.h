#pragma once
// The operator's global settings, read from the CONFIG sections of
// config.ini into four typed groups.
#include "config/ModularEngine.h"
#include "config/ValueList.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

class TOptionsSection {
public:
    virtual ~TOptionsSection() = default;
    virtual void Parse(const TValueList& ValueList) = 0;
};

class TOptionsMain : public TOptionsSection {
public:
    void Parse(const TValueList& ValueList) override;
    const std::string& RootUrl() const { return fRootURL; }
    // The hosts of the remote configuration and the patch list in the order
    // they are tried: RootURL, then RootURL2 to RootURL9 as far as they are
    // set, each address once.
    const std::vector<std::string>& RootUrls() const { return fRootURLs; }
    const std::string& RemoteConfigFile() const { return fRemoteConfigFile; }
    const std::string& StatusFile() const { return fStatusFile; }
    const std::string& DefaultGRF() const { return fDefaultGRF; }
    const std::string& ClientEXE() const { return fClientEXE; }
    const std::string& ClientParameter() const { return fClientParameter; }
    bool FinishOnConnectionFailure() const { return fFinishOnConnectionFailure; }
    // The public key (base64) every downloaded file must be signed with;
    // empty when the operator signs nothing.
    const std::string& UpdateKey() const { return fUpdateKey; }
    // A custom button may replace the two client keys at run time.
    void SetClientEXE(const std::string& V) { fClientEXE = V; }
    void SetClientParameter(const std::string& V) { fClientParameter = V; }

    std::string fRootURL, fRemoteConfigFile, fStatusFile, fDefaultGRF, fClientEXE, fClientParameter;
    std::string fUpdateKey;
    std::vector<std::string> fRootURLs;
    bool fFinishOnConnectionFailure = false;
};

class TOptionsWindow : public TOptionsSection {
public:
    void Parse(const TValueList& ValueList) override;
    const std::string& Style() const { return fStyle; }
    bool DragHandling() const { return fDragHandling; }
    const std::string& Background() const { return fBackground; }
    bool FadeOnDrag() const { return fFadeOnDrag; }
    bool AutoResize() const { return fAutoResize; }
    uint16_t Width() const { return fWidth; }
    uint16_t Height() const { return fHeight; }

    std::string fStyle;      // 8-bit text in the code page
    std::string fBackground; // 8-bit container name
    bool fDragHandling = false;
    bool fFadeOnDrag = false;
    bool fAutoResize = false;
    uint16_t fWidth = 0;
    uint16_t fHeight = 0;
};

class TOptionsBGM : public TOptionsSection {
public:
    // AppFolder: the program folder (ending with "/") that relative music
    // paths are taken from; empty means AppDir().
    explicit TOptionsBGM(std::string AppFolder = "");
    void Parse(const TValueList& ValueList) override;

    const std::string& BGMFile() const { return fFile; }
    bool Loop() const { return fLoop; }
    uint8_t Volume() const { return fVolume; }
    const std::string& Directory() const { return fDirectory; }
    const std::vector<std::string>& BGMList() const { return fBGMList; }

    // Appends a normalised music path; relative paths get the program folder
    // in front and "/" separators.
    void AddBGMFile(const std::string& Path);
    // Lists the .mp3/.ogg/.wav files of fDirectory (relative to the program
    // folder) into the play list. The current folder is not changed.
    void ScanBGMDirectory();
    // A random entry of the play list, or empty text.
    std::string BGM() const;

    std::string fFile;
    bool fLoop = false;
    uint8_t fVolume = 2;
    std::string fDirectory;
    std::vector<std::string> fBGMList;

private:
    std::string fAppFolder;
};

class TOptionsMisc : public TOptionsSection {
public:
    void Parse(const TValueList& ValueList) override;
    const std::string& Title() const { return fTitle; }
    bool HideProgressBarWhenFinish() const { return fHideProgressBarWhenFinish; }

    std::string fTitle;
    bool fHideProgressBarWhenFinish = false;
};

// Trims blanks and control characters, turns "/" into backslashes and
// removes every "..\" and ".\", so a configured path cannot climb out of the
// folder it starts in.
std::string NormalizeBGMPath(const std::string& Path);

class TEmbedOptions {
public:
    explicit TEmbedOptions(const TModularEngine& Parser, const std::string& AppFolder = "");
    void Load(const TModularEngine& Parser);

    std::unique_ptr<TOptionsMain> Main;
    std::unique_ptr<TOptionsWindow> Window;
    std::unique_ptr<TOptionsBGM> BGM;
    std::unique_ptr<TOptionsMisc> Misc;
};

} // namespace vesk
