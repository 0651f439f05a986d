/*
 * Turns each control's Hook key into a click action and into handlers on the context's UI event
 * registry, so that run signals show, hide, enable or disable buttons, move progress bars and
 * change status labels. The constructor first registers the handlers that set and clear the shared
 * lock flag on "LockUI", "UnlockUI", "complete" and "failed", plus the finish-on-failure handler.
 * StartClick checks that flag. Click actions end through Shutdown, which prefers the callback
 * given to SetShutdown. Free helpers open targets through the desktop, repair status text and word
 * why the game client did not start.
 */
#include "ui/UIEvents.h"

#include "config/ConfigSchema.h"
#include "config/EmbedOptions.h"
#include "config/Section.h"
#include "events/UIEventManager.h"
#include "patch/EngineContext.h"
#include "patch/MainWorker.h"
#include "platform/CodePage.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "script/MessageBox.h"
#include "ui/GUIManager.h"
#include "ui/VeskButton.h"
#include "ui/VeskLabel.h"
#include "ui/VeskNoticeBox.h"
#include "ui/VeskProgressbar.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

namespace {

// The one flag behind UILocked and SetUILocked; it has no synchronization, so it is touched only
// from registry handlers and clicks.
bool gUILocked = false;

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view S) {
    size_t i = 0;
    while (i < S.size()) {
        const auto c = static_cast<unsigned char>(S[i]);
        size_t n;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            // A continuation byte (10xxxxxx) in lead position, or a lead of 0xF8 and above, is not
            // UTF-8.
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            // A sequence cut short by the end of the text is rejected.
            if (i + k >= S.size()) return false;
            const auto d = static_cast<unsigned char>(S[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Indexed by the continuation count n: "é" as C3 A9 gives n=1 and cp=(3<<6)|0x29=0xE9,
        // which is at least 0x80 and so kept; the overlong C0 80 gives cp=0, which is below 0x80
        // and so rejected.
        static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

} // namespace

uint32_t PayloadCount(PTValue V) {
    if (!V) return 0;
    // Clamped, not cast: -5 becomes 0 and 5000000000 becomes 4294967295.
    if (V->fType == vtInteger)
        return static_cast<uint32_t>(
            std::clamp<int64_t>(V->fInteger, 0, std::numeric_limits<uint32_t>::max()));
    // Texts and other types go through the value's own GetAsInteger.
    return static_cast<uint32_t>(V->GetAsInteger());
}

bool PayloadFlag(PTValue V) {
    return V && V->GetAsBoolean();
}

bool UILocked() {
    return gUILocked;
}

void SetUILocked(bool Value) {
    gUILocked = Value;
}

// For example, under a code page where "Ã" is C3 and "©" is A9, the payload "Ã©" becomes the bytes
// C3 A9, which round-trip and are valid UTF-8, so "é" is shown.
std::string StatusLabelText(const std::string& Payload) {
    const std::string ansi = Utf8ToAnsi(Payload);
    // Characters the code page lacks would come back as "?": keep the text.
    if (AnsiToUtf8(ansi) != Payload) return Payload;
    // Bytes that are no UTF-8 were a text in the code page all along.
    if (!IsValidUtf8(ansi)) return Payload;
    return ansi;
}

namespace {
// The desktop's handler for an address or a document. A patcher running as
// root (after elevation) never opens one itself: the browser would run as
// root. It is started as the player who asked for the elevation, or not at
// all.
bool OpenWithDesktop(const QUrl& Url) {
    // Only a process with effective uid 0 takes the xdg-open path; its result is whatever
    // RunProcess reports.
    if (::geteuid() != 0) return QDesktopServices::openUrl(Url);
    return RunProcess({"xdg-open", Url.toString(QUrl::FullyEncoded).toStdString()}, raPlayerOnly);
}
} // namespace

bool ShellOpen(const std::string& Target, const std::string& Folder) {
    const std::string target(TrimControl(Target));
    // Nothing is opened for a target that trims to empty.
    if (target.empty()) return false;
    const QString text = QString::fromStdString(target);
    // In strict mode a text that is no valid URL leaves the URL invalid, and the text is then
    // treated as a path.
    QUrl url(text, QUrl::StrictMode);
    // One letter before ":" is a drive, not a scheme.
    const bool hasScheme = url.isValid() && url.scheme().size() > 1;
    QString path;
    // An address such as an http one goes straight to the desktop handler, with no file checks.
    if (hasScheme && url.scheme() != QLatin1String("file")) return OpenWithDesktop(url);
    if (hasScheme)
        path = url.toLocalFile();
    else
        path = QString::fromStdString(ToDiskPath(target));
    // The folder and the path are joined by plain concatenation, so Folder is expected to end with
    // its separator.
    if (QFileInfo(path).isRelative()) path = QString::fromStdString(Folder) + path;
    const QFileInfo info(path);
    if (info.isFile()) {
        // A ".exe" counts as a program by its name alone, whatever its executable bit.
        const bool exe = path.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive);
        if (exe || info.isExecutable())
            return StartClient(Folder, info.absoluteFilePath().toStdString(), "");
        return OpenWithDesktop(QUrl::fromLocalFile(info.absoluteFilePath()));
    }
    // An existing entry that is no regular file, such as a folder, is opened by the desktop.
    if (info.exists()) return OpenWithDesktop(QUrl::fromLocalFile(path));
    // Neither a file nor a folder: an address typed without its scheme.
    return OpenWithDesktop(QUrl::fromUserInput(text));
}

TUIEvents::TUIEvents(TEngineContext& Context) : fContext(Context) {
    TUIEventManager& m = *fContext.GUIEventManager;
    // While files are written nothing closes the window, whatever buttons
    // the skin has; a run that has ended writes nothing more.
    m.RegisterEvent(
        cSignalLockUI, [](TUIEventType, PTValue, void*) { SetUILocked(true); }, nullptr);
    for (const char* name : {cSignalUnlockUI, cSignalComplete, cSignalFailed})
        m.RegisterEvent(
            name, [](TUIEventType, PTValue, void*) { SetUILocked(false); }, nullptr);
    // When it sends "complete", this handler reaches the "complete" handlers, including START
    // buttons' OnStartComplete.
    m.RegisterEvent(
        cSignalFailed, [this](TUIEventType T, PTValue V, void* D) { FinishOnFailure(T, V, D); },
        nullptr);
}

TUIEvents::~TUIEvents() = default;

void TUIEvents::RegisterEvent(const std::string& EventName, TUICallBack CallBack, void* AData) {
    fContext.GUIEventManager->RegisterEvent(EventName, std::move(CallBack), AData);
}

// Every registration captures this and is never removed, so the binder must outlive any dispatch
// of these signals.
template <class TControl>
void TUIEvents::Register(const char* Name, TControl* Control,
                         void (TUIEvents::*Handler)(TUIEventType, PTValue, void*)) {
    // Registrations are never removed; the guard keeps a handler from
    // reaching a control that went with its window.
    QPointer<TControl> guard(Control);
    fContext.GUIEventManager->RegisterEvent(
        Name,
        [this, guard, Handler](TUIEventType T, PTValue V, void* D) {
            // The guard is checked at each dispatch; the control itself reaches the handler as its
            // data pointer.
            if (guard) (this->*Handler)(T, V, D);
        },
        Control);
}

void TUIEvents::ParseButton(TVeskButton* AButton) {
    if (!AButton) return;
    // A button without Data gets an empty hook and so the custom click, which itself does nothing
    // without Data.
    const std::string hook =
        AButton->Data
            ? UpperAZ(ReadText(AButton->Data->Values, *ControlSection(mtuiButton), "Hook"))
            : std::string();
    if (hook.empty()) {
        AButton->SetCallbackClick([this](TVeskButton* S) { CustomClick(S); });
    } else if (hook == "START") {
        AButton->hide();
        AButton->SetCallbackClick([this](TVeskButton* S) { StartClick(S); });
        Register(cSignalComplete, AButton, &TUIEvents::OnStartComplete);
        Register(cSignalFailed, AButton, &TUIEvents::OnStartFailed);
    } else if (hook == "EXIT") {
        AButton->hide();
        AButton->SetCallbackClick([this](TVeskButton* S) { ExitClick(S); });
        Register(cSignalComplete, AButton, &TUIEvents::OnExitFinished);
        Register(cSignalFailed, AButton, &TUIEvents::OnExitFinished);
    } else if (hook == "CANCEL") {
        AButton->show();
        AButton->SetCallbackClick([this](TVeskButton* S) { ExitClick(S); });
        Register(cSignalComplete, AButton, &TUIEvents::OnCancelFinished);
        Register(cSignalFailed, AButton, &TUIEvents::OnCancelFinished);
        Register(cSignalLockUI, AButton, &TUIEvents::OnLockUI);
        Register(cSignalUnlockUI, AButton, &TUIEvents::OnUnlockUI);
    }
    // Any other hook: no click action and no handlers.
}

void TUIEvents::ParseProgressBar(TVeskProgressbar* AProgressBar) {
    if (!AProgressBar || !AProgressBar->Data) return;
    // The comparison follows UpperAZ, so "progresschange" also matches.
    if (UpperAZ(ReadText(AProgressBar->Data->Values, *ControlSection(mtuiProgressBar), "Hook")) !=
        "PROGRESSCHANGE")
        return;
    Register(cSignalProgress, AProgressBar, &TUIEvents::OnProgressChange);
    Register(cSignalComplete, AProgressBar, &TUIEvents::OnProgressFinished);
    Register(cSignalFailed, AProgressBar, &TUIEvents::OnProgressFinished);
}

void TUIEvents::ParseLabel(TVeskLabel* ALabel) {
    if (!ALabel || !ALabel->Data) return;
    if (UpperAZ(ReadText(ALabel->Data->Values, *ControlSection(mtuiLabel), "Hook")) !=
        "STATUSCHANGE")
        return;
    Register(cSignalStatus, ALabel, &TUIEvents::OnLabelStatus);
}

bool TUIEvents::FolderHeldByAnother() const {
    const TMainWorker* worker = fContext.MainWorker.get();
    // Equality with kFolderHeldText is the only test; any other failure text counts as a
    // connection failure.
    return worker && worker->Failure() == kFolderHeldText;
}

void TUIEvents::FinishOnFailure(TUIEventType, PTValue, void*) {
    const TEmbedOptions* o = fContext.LocalOptions.get();
    // A folder another patcher is updating is no connection failure: the
    // game is being written, it must not start from this window.
    if (FolderHeldByAnother()) return;
    // Without the option a failed run sends nothing more, and START stays disabled from
    // OnStartFailed.
    if (o && o->Main->FinishOnConnectionFailure()) fContext.Signals().Send(cSignalComplete);
}

void TUIEvents::OnStartComplete(TUIEventType, PTValue, void* AData) {
    auto* b = static_cast<TVeskButton*>(AData);
    b->show();
    b->SetEnabled(true);
}

void TUIEvents::OnStartFailed(TUIEventType, PTValue, void* AData) {
    auto* b = static_cast<TVeskButton*>(AData);
    b->show();
    b->SetEnabled(false);
}

void TUIEvents::OnExitFinished(TUIEventType, PTValue, void* AData) {
    auto* b = static_cast<TVeskButton*>(AData);
    b->show();
    b->SetEnabled(true);
}

void TUIEvents::OnCancelFinished(TUIEventType, PTValue, void* AData) {
    auto* b = static_cast<TVeskButton*>(AData);
    b->hide();
    b->SetEnabled(false);
}

void TUIEvents::OnLockUI(TUIEventType, PTValue, void* AData) {
    SetUILocked(true);
    static_cast<TVeskButton*>(AData)->SetEnabled(false);
}

void TUIEvents::OnUnlockUI(TUIEventType, PTValue, void* AData) {
    SetUILocked(false);
    static_cast<TVeskButton*>(AData)->SetEnabled(true);
}

void TUIEvents::OnProgressChange(TUIEventType AnEventType, PTValue AValue, void* AData) {
    auto* bar = static_cast<TVeskProgressbar*>(AData);
    // Other event types on the progress signal are ignored.
    switch (AnEventType) {
    case ueEnable:
        bar->SetEnabled(PayloadFlag(AValue));
        break;
    case ueVisible:
        bar->SetVisible(PayloadFlag(AValue));
        break;
    case uePart:
        bar->SetPartsComplete(PayloadCount(AValue));
        break;
    case ueMax:
        bar->SetTotalParts(PayloadCount(AValue));
        break;
    default:
        break;
    }
}

void TUIEvents::OnProgressFinished(TUIEventType, PTValue, void* AData) {
    const TEmbedOptions* o = fContext.LocalOptions.get();
    // With the option off the bar keeps showing its last state.
    if (o && o->Misc->HideProgressBarWhenFinish())
        static_cast<TVeskProgressbar*>(AData)->SetVisible(false);
}

void TUIEvents::OnLabelStatus(TUIEventType AnEventType, PTValue AValue, void* AData) {
    // Only ueContext carries the text; a null payload sets an empty caption.
    if (AnEventType != ueContext) return;
    const std::string text = StatusLabelText(AValue ? AValue->GetAsString() : std::string());
    static_cast<TVeskLabel*>(AData)->SetCaption(QString::fromStdString(text));
}

void TUIEvents::Shutdown(TVeskButton* Sender) {
    // With neither a callback nor a sender, nothing closes.
    if (fShutdown) {
        fShutdown();
    } else if (Sender) {
        Sender->window()->close();
    }
}

// The checks run in order and the first that holds is the reason; for example, an existing regular
// "game.exe" with no wine on the PATH gets the Windows-program sentence.
std::string ClientStartProblem(const std::string& Folder, const std::string& Exe) {
    const std::string disk = ToDiskPath(TrimControl(Exe));
    if (disk.empty()) return "no game program is set (ClientEXE).";
    // An absolute path is kept as given; any other path is joined to the folder.
    const std::string path = disk[0] == '/' ? disk : JoinPath(Folder, disk);
    const std::string name = "\"" + Exe + "\"";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return name + " was not found in the game folder.";
    if (!S_ISREG(st.st_mode)) return name + " is no program.";
    // LowerAZ makes the ".exe" test ignore case.
    if (LowerAZ(disk).ends_with(".exe") && FindOnPath("wine").empty())
        return name + " is a Windows program and wine is not installed.";
    if (::access(path.c_str(), X_OK) != 0) return name + " is not executable.";
    // Reached when every check passes, and the start still failed.
    return name + " could not be started.";
}

void TUIEvents::StartClick(TVeskButton* Sender) {
    // A locked click does nothing and shows no message.
    if (UILocked()) return;
    // Without options no start is tried and the program just shuts down.
    if (const TEmbedOptions* o = fContext.LocalOptions.get()) {
        const std::string& exe = o->Main->ClientEXE();
        if (!StartClient(fContext.AppFolder(), exe, o->Main->ClientParameter())) {
            // The window stays: the player reads why and may try again.
            const std::string text =
                "Cannot start the game: " + ClientStartProblem(fContext.AppFolder(), exe);
            ShowMessageBox(QString::fromStdString(text), miError,
                           Sender ? Sender->window() : nullptr);
            return;
        }
    }
    Shutdown(Sender);
}

void TUIEvents::ExitClick(TVeskButton* Sender) {
    Shutdown(Sender);
}

void TUIEvents::CustomClick(TVeskButton* Sender) {
    if (!Sender || !Sender->Data) return;
    const TSection& s = *Sender->Data;
    const TSectionSchema& schema = *ControlSection(mtuiButton);
    // Each key with the schema's prefix names a notice box by the rest of the key, and its value
    // is the page that box navigates to; names with no box are skipped.
    for (PTValue v : s.Values) {
        if (!HasKeyPrefix(schema, v->fKey)) continue;
        TVeskNoticeBox* box =
            fInterfaceManager
                ? fInterfaceManager->NoticeBox(v->fKey.substr(schema.KeyPrefix.size()))
                : nullptr;
        if (box) box->Navigate(QString::fromStdString(v->GetAsString()));
    }
    // These overwrite the options for later START clicks; empty values leave the current ones.
    if (TEmbedOptions* o = fContext.LocalOptions.get()) {
        const std::string exe = ReadText(s.Values, schema, "ClientEXE");
        const std::string param = ReadText(s.Values, schema, "ClientParameter");
        if (!exe.empty()) o->Main->SetClientEXE(exe);
        if (!param.empty()) o->Main->SetClientParameter(param);
    }
    const std::string action = ReadText(s.Values, schema, "Action");
    // Mode 1 or 2 opens Action, 3 shows it, 4 minimizes and 5 shuts down; any other mode only does
    // the work above. Sender is known to be non-null here.
    switch (ReadInteger(s.Values, schema, "Mode")) {
    case 1:
    case 2: // "show" and "show normally" are the same to a Linux desktop
        ShellOpen(action, fContext.AppFolder());
        break;
    case 3: {
        QMessageBox box(QMessageBox::NoIcon, MessageCaption(), QString::fromStdString(action),
                        QMessageBox::Ok, Sender->window());
        // Plain text, so markup in Action shows literally.
        box.setTextFormat(Qt::PlainText);
        box.exec();
        break;
    }
    case 4:
        Sender->window()->showMinimized();
        break;
    case 5:
        Shutdown(Sender);
        break;
    default:
        break;
    }
}

} // namespace vesk
