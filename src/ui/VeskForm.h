#pragma once
// The patcher's only window: the operator's background picture from the
// configuration container with the configured controls on it. It can be
// dragged by its background (fading while dragged), takes the shape of a
// bitmap background without its corner colour, starts the patching run when
// first shown and refuses to close while the user interface is locked.
#include <QPoint>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

class QLabel;

namespace vesk {

class TEngineContext;
class TGUIManager;
class TUIEvents;
class TVeskForm;
class TVeskTimer;

// What the window needs from the program that owns it.
class TVeskFormHost {
public:
    virtual ~TVeskFormHost() = default;
    // The options, the container, the parser and the patching run.
    virtual TEngineContext& EngineContext() = 0;
    // The control binder the window's controls are wired through.
    virtual TUIEvents& ControlBinder() = 0;
    // The window's control builder, from its construction until the window
    // allows closing (then null).
    virtual void SetInterfaceManager(TGUIManager* Manager) = 0;
    // The window is built far enough to be shown to the scripts.
    virtual void PublishScriptWindow(TVeskForm& Form) = 0;
    // The window has its taskbar entry: the taskbar progress can start.
    virtual void TaskbarButtonCreated(TVeskForm& Form) = 0;
};

// The window's outcome of loading its background.
inline constexpr const char* cBackgroundMissingMessage = "Can not load background image.";

class TVeskForm : public QWidget {
    Q_OBJECT
public:
    // Builds the whole window (not shown yet). When the background cannot be
    // loaded, the window is left unfinished: BackgroundLoaded() is false and
    // the program shows cBackgroundMissingMessage and ends.
    explicit TVeskForm(TVeskFormHost& Host, QWidget* AOwner = nullptr);
    ~TVeskForm() override;

    bool BackgroundLoaded() const { return fBackgroundLoaded; }

    // The background picture control, at (0, 0) and as large as the picture.
    QLabel* Background() const { return fBackground; }
    // The lower-case extension of the background's name (".png").
    const std::string& BackgroundExt() const { return fBackgroundExt; }
    // True while the window fades for a drag.
    bool Fading() const { return fFading; }
    // The window's alpha, 255 opaque; 145 at the deepest of a fade.
    int Alpha() const { return fAlpha; }
    TVeskTimer& Timer() const { return *fTimer; }
    // True once the window was shown and started the patching run.
    bool WorkerStarted() const { return fWorkerStarted; }

    // The drag and fade handlers; mouse events on the window and on the
    // controls that leave them to it arrive here. Shift holds the buttons
    // down and the modifier keys; DoubleClick marks a double click's press.
    void FormMouseDown(Qt::MouseButtons Buttons, Qt::KeyboardModifiers Modifiers, bool DoubleClick,
                       QPoint Pos);
    void FormMouseMove(Qt::MouseButtons Buttons, Qt::KeyboardModifiers Modifiers, QPoint Pos);
    void FormMouseUp();
    bool FadeTick(uintptr_t ID);
    // True from a press on the window itself (its background, a label, a
    // bar) until the release: only such a press drags.
    bool Dragging() const { return fDragging; }

    // The window's shape for a bitmap: every pixel that differs from
    // TransparentColor (the pixel at 0, 0). Empty when none does.
    static QRegion BitmapToRegion(const QImage& Bitmap, QRgb TransparentColor);

protected:
    void showEvent(QShowEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;
    void mousePressEvent(QMouseEvent* Event) override;
    void mouseDoubleClickEvent(QMouseEvent* Event) override;
    void mouseMoveEvent(QMouseEvent* Event) override;
    void mouseReleaseEvent(QMouseEvent* Event) override;
    // Enter presses Start when it is shown and enabled; Escape closes as the
    // close box does (refused while the interface is locked).
    void keyPressEvent(QKeyEvent* Event) override;
    // Tab goes from button to button of the skin (shown and enabled ones),
    // never into a notice box's page.
    bool focusNextPrevChild(bool Next) override;

private:
    void ApplyBorderStyle(const std::string& Style);
    bool LoadBackground();
    void AutoSize();
    void SetAlpha(int Value);

    TVeskFormHost& fHost;
    QLabel* fBackground = nullptr;
    std::unique_ptr<TVeskTimer> fTimer;
    std::unique_ptr<TGUIManager> fInterfaceManager;
    std::string fBackgroundExt;
    std::string fStyle;
    QPoint fDragOrigin;
    int fAlpha = 255;
    bool fFading = false;
    bool fDragging = false;
    bool fBackgroundLoaded = false;
    bool fWorkerStarted = false;
};

} // namespace vesk
