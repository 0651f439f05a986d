#include "ui/VeskForm.h"

#include "config/EmbedOptions.h"
#include "config/LibConfigStream.h"
#include "patch/EngineContext.h"
#include "patch/MainWorker.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "ui/GUIManager.h"
#include "ui/UIEvents.h"
#include "ui/VeskButton.h"
#include "ui/VeskTimer.h"

#include <QBitmap>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cctype>
#include <vector>

namespace vesk {

namespace {

constexpr int cFadeInterval = 3; // ms between two fade steps
constexpr int cFadeStep = 10;
constexpr int cFadeFloor = 150; // fading goes on while above this
constexpr int cOpaque = 255;

std::string LowerExtension(const std::string& Name) {
    const size_t slash = Name.find_last_of("/\\");
    const size_t dot = Name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = Name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

// Exactly the left button, no other button and no modifier key.
bool LeftAlone(Qt::MouseButtons Buttons, Qt::KeyboardModifiers Modifiers) {
    return Buttons == Qt::LeftButton && (Modifiers & ~Qt::KeypadModifier) == Qt::NoModifier;
}

} // namespace

TVeskForm::TVeskForm(TVeskFormHost& Host, QWidget* AOwner)
    : QWidget(AOwner, Qt::Window), fHost(Host) {
    TEngineContext& ctx = fHost.EngineContext();
    const TOptionsWindow& window = *ctx.LocalOptions->Window;

    // The background picture: a child at (0, 0), as large as its picture.
    // Presses on it are the window's own (it drags the window).
    fBackground = new QLabel(this);
    fBackground->setObjectName(QStringLiteral("Background"));
    fBackground->move(0, 0);
    fBackground->setAttribute(Qt::WA_TransparentForMouseEvents);

    fTimer = std::make_unique<TVeskTimer>(this);
    SetAlpha(cOpaque);

    // Pictures and loose files are looked up from the program folder.
    SetCurrentDir(ctx.AppFolder());

    fBackgroundExt = LowerExtension(window.Background());
    fStyle = window.Style();
    setWindowTitle(QString::fromStdString(ctx.LocalOptions->Misc->Title()));

    fInterfaceManager =
        std::make_unique<TGUIManager>(*ctx.ConfigParser, this, fHost.ControlBinder());
    fHost.SetInterfaceManager(fInterfaceManager.get());
    fHost.PublishScriptWindow(*this);
    // The window itself holds the keyboard until the player tabs to a
    // button: otherwise the first button (Cancel, while patching) would take
    // Enter when the window is activated.
    setFocus(Qt::OtherFocusReason);

    ApplyBorderStyle(fStyle);
    fBackgroundLoaded = LoadBackground();
    if (!fBackgroundLoaded) return;
    AutoSize();

    // Centred on the screen by the picture's size.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.x() + (area.width() - fBackground->width()) / 2,
             area.y() + (area.height() - fBackground->height()) / 2);
    }
}

TVeskForm::~TVeskForm() {
    // The timers stop before the window goes.
    fTimer.reset();
    if (fInterfaceManager) {
        fHost.SetInterfaceManager(nullptr);
        fInterfaceManager.reset();
    }
}

void TVeskForm::ApplyBorderStyle(const std::string& Style) {
    // Compared exactly: "None" is no borderless window.
    Qt::WindowFlags flags = Qt::Window;
    if (Style == "none")
        flags |= Qt::FramelessWindowHint;
    else if (Style != "sizeable")
        flags |= Qt::MSWindowsFixedSizeDialogHint;
    setWindowFlags(flags);
}

bool TVeskForm::LoadBackground() {
    TEngineContext& ctx = fHost.EngineContext();
    const std::string& name = ctx.LocalOptions->Window->Background();
    TMemoryStream data;
    if (name.empty() || !ctx.ConfStream || !ctx.ConfStream->Get(name, data)) return false;
    const QByteArray bytes(reinterpret_cast<const char*>(data.Memory()), qsizetype(data.Size()));

    const char* format = nullptr;
    if (fBackgroundExt == ".jpg")
        format = "JPG";
    else if (fBackgroundExt == ".bmp")
        format = "BMP";
    else if (fBackgroundExt == ".png")
        format = "PNG";
    // Any other extension: a window without a picture.
    if (!format) return true;

    QImage picture;
    // A picture that does not decode cannot make the window either.
    if (!picture.loadFromData(bytes, format) || picture.isNull()) return false;
    fBackground->setPixmap(QPixmap::fromImage(picture));
    fBackground->resize(picture.size());
    fBackground->show();

    if (fBackgroundExt == ".bmp") {
        // The corner's colour is cut out: those pixels are neither drawn nor
        // clicked. Without any other pixel the window stays rectangular.
        const QRegion shape = BitmapToRegion(picture, picture.pixel(0, 0));
        if (!shape.isEmpty()) setMask(shape);
    }
    return true;
}

QRegion TVeskForm::BitmapToRegion(const QImage& Bitmap, QRgb TransparentColor) {
    if (Bitmap.isNull()) return {};
    // The key colour's pixels are the ones the region leaves out.
    const QImage mask = Bitmap.createMaskFromColor(TransparentColor, Qt::MaskInColor);
    return QRegion(QBitmap::fromImage(mask));
}

void TVeskForm::AutoSize() {
    // The client area holds the picture and every control, also those that
    // reach beyond it or are hidden for now (the window keeps its size when
    // they appear).
    QRect content = fBackground->geometry();
    for (QObject* child : children())
        if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow())
            content |= widget->geometry();
    const QSize size(std::max(1, content.right() + 1), std::max(1, content.bottom() + 1));
    if (fStyle == "sizeable")
        resize(size);
    else
        setFixedSize(size);
}

void TVeskForm::SetAlpha(int Value) {
    fAlpha = std::clamp(Value, 0, cOpaque);
    setWindowOpacity(double(fAlpha) / cOpaque);
    // The window system hears of the change at once, not at its next event:
    // a fade runs on while the button is held still.
    if (isVisible()) QGuiApplication::sync();
}

void TVeskForm::showEvent(QShowEvent* Event) {
    QWidget::showEvent(Event);
    if (fWorkerStarted) return;
    fWorkerStarted = true;
    fHost.TaskbarButtonCreated(*this);
    if (TMainWorker* worker = fHost.EngineContext().MainWorker.get()) worker->Start();
}

void TVeskForm::closeEvent(QCloseEvent* Event) {
    // While files are written the window stays.
    if (UILocked()) {
        Event->ignore();
        return;
    }
    fHost.SetInterfaceManager(nullptr);
    fInterfaceManager.reset();
    Event->accept();
}

void TVeskForm::FormMouseDown(Qt::MouseButtons Buttons, Qt::KeyboardModifiers Modifiers,
                              bool DoubleClick, QPoint Pos) {
    const TOptionsWindow& window = *fHost.EngineContext().LocalOptions->Window;
    if (LeftAlone(Buttons, Modifiers) && !DoubleClick && window.FadeOnDrag()) {
        fFading = true;
        const TTimerFunction tick(this, &TVeskForm::FadeTick);
        if (!fTimer->Exists(tick)) fTimer->Add(cFadeInterval, tick);
    }
    // The origin is this press's: a drag never continues from an earlier
    // press, nor from one that a button took for itself.
    if (window.DragHandling()) {
        fDragOrigin = Pos;
        fDragging = true;
    }
}

void TVeskForm::FormMouseMove(Qt::MouseButtons Buttons, Qt::KeyboardModifiers Modifiers,
                              QPoint Pos) {
    if (!fHost.EngineContext().LocalOptions->Window->DragHandling()) return;
    if (!fDragging || !LeftAlone(Buttons, Modifiers)) return;
    // Wayland places windows itself: the compositor drags it there.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        if (QWindow* handle = windowHandle()) handle->startSystemMove();
        fDragging = false; // the compositor has the pointer until the release
        return;
    }
    move(x() + (Pos.x() - fDragOrigin.x()), y() + (Pos.y() - fDragOrigin.y()));
}

void TVeskForm::FormMouseUp() {
    fFading = false;
    fDragging = false;
}

bool TVeskForm::FadeTick(uintptr_t ID) {
    if (fFading) {
        if (fAlpha > cFadeFloor) SetAlpha(fAlpha - cFadeStep);
        return true;
    }
    if (fAlpha < cOpaque) {
        SetAlpha(fAlpha + cFadeStep);
        return true;
    }
    fTimer->Kill(ID);
    return false;
}

void TVeskForm::keyPressEvent(QKeyEvent* Event) {
    switch (Event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        TVeskButton* start = fInterfaceManager ? fInterfaceManager->StartButton() : nullptr;
        if (!Event->isAutoRepeat() && start && start->Press()) return; // may have closed
        break;
    }
    case Qt::Key_Escape:
        close();
        return;
    default:
        break;
    }
    QWidget::keyPressEvent(Event);
}

bool TVeskForm::focusNextPrevChild(bool Next) {
    std::vector<TVeskButton*> buttons;
    if (fInterfaceManager)
        for (QObject* o : fInterfaceManager->Components())
            if (auto* b = qobject_cast<TVeskButton*>(o); b && b->isVisible() && b->isEnabled())
                buttons.push_back(b);
    if (buttons.empty()) {
        // Nothing to go to: the window keeps the keyboard for Enter and Escape.
        setFocus(Qt::OtherFocusReason);
        return true;
    }
    const auto at = std::find(buttons.begin(), buttons.end(), focusWidget());
    size_t i;
    if (at == buttons.end())
        i = Next ? 0 : buttons.size() - 1;
    else
        i = (size_t(at - buttons.begin()) + (Next ? 1 : buttons.size() - 1)) % buttons.size();
    buttons[i]->setFocus(Next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void TVeskForm::mousePressEvent(QMouseEvent* Event) {
    FormMouseDown(Event->buttons(), Event->modifiers(), false, Event->position().toPoint());
}

void TVeskForm::mouseDoubleClickEvent(QMouseEvent* Event) {
    FormMouseDown(Event->buttons(), Event->modifiers(), true, Event->position().toPoint());
}

void TVeskForm::mouseMoveEvent(QMouseEvent* Event) {
    FormMouseMove(Event->buttons(), Event->modifiers(), Event->position().toPoint());
}

void TVeskForm::mouseReleaseEvent(QMouseEvent*) {
    FormMouseUp();
}

} // namespace vesk
