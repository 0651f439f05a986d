#pragma once
// An operator's look at a skin without a patch server: the window's
// background and controls built offscreen from the configuration and drawn
// in one state of a run, and a check that lists every control with its
// pictures and names what the container lacks.
#include <QImage>

#include <memory>
#include <string>
#include <vector>

namespace vesk {

class TConfStream;
class TEngineContext;
class TGUIManager;
class TStream;
class TUIEvents;

enum TSkinState : uint8_t { ssIdle, ssPatching, ssComplete, ssFailed };

// "idle", "patching", "complete" or "failed"; false for anything else.
bool SkinStateFromName(const std::string& Name, TSkinState& Out);

struct TSkinRenderOptions {
    TSkinState State = ssIdle;
    // Percent shown by the progress bars; -1: none while idle, half while
    // patching, all when complete or failed.
    int Progress = -1;
    // How long notice boxes may take to load their pages.
    int NoticeTimeoutMs = 5000;
};

// What a render drew besides the picture.
struct TSkinRenderResult {
    QImage Image;                         // null when nothing could be drawn
    std::string Error;                    // why, then
    std::vector<std::string> Problems;    // what the controls could not load
    std::vector<std::string> NoticeBoxes; // "NAME: shown" or "NAME: placeholder (...)"
};

// Needs a QApplication. Conf holds the pictures; ConfigIni is the text of
// "config.ini"; AppFolder is where the program would run (for paths the
// configuration gives relative to it). Nothing is written to disk.
TSkinRenderResult RenderSkin(TConfStream& Conf, TStream& ConfigIni, const std::string& AppFolder,
                             const TSkinRenderOptions& Options);

struct TSkinCheckResult {
    std::vector<std::string> Lines;   // the controls and their pictures
    std::vector<std::string> Missing; // "missing: ..." and "unreadable: ..." lines
    std::vector<std::string> Warnings;
    std::string Error; // a configuration that does not parse
};

// Needs a QGuiApplication (fonts). Builds no widget.
TSkinCheckResult CheckSkin(TConfStream& Conf, TStream& ConfigIni);

} // namespace vesk
