#include "ui/VeskButton.h"

#include "ui/PngEffects.h"
#include "ui/SkinPicture.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

namespace vesk {

TVeskButton::TVeskButton(QWidget* Parent, TConfStream* Conf) : QWidget(Parent), fConf(Conf) {
    // Transparent pixels of the picture show the window beneath.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    // The keyboard reaches buttons through Tab only: a click never leaves a
    // button holding Enter for itself.
    setFocusPolicy(Qt::TabFocus);
    resize(0, 0);
}

TVeskButton::~TVeskButton() = default;

void TVeskButton::SetName(const std::string& AName) {
    fName = AName;
    setObjectName(QString::fromStdString(AName));
}

bool TVeskButton::LoadInto(const std::string& Path, QImage& Picture, std::string& Resource,
                           QByteArray* Bytes) {
    if (Path.empty()) return false;
    QByteArray data;
    if (!ReadSkinFile(fConf, Path, data)) return false;
    Resource = Path;
    Picture = DecodeSkinPicture(data, PictureFormatFor(Path, pkButton));
    if (Bytes) *Bytes = std::move(data);
    return true;
}

void TVeskButton::SetResourceNormal(const std::string& Path) {
    std::lock_guard lock(CriticalSection);
    QByteArray bytes;
    if (!LoadInto(Path, fResObjNormal, fResourceNormal, &bytes)) return;
    Show(bpNormal);
    // The disabled look is made once here, from the file's own bytes.
    const std::string ext = PictureExtension(Path);
    if (ext == ".png")
        fResObjDisable = DisabledPngPicture(bytes);
    else if (ext == ".jpg")
        fResObjDisable = fResObjNormal;
}

void TVeskButton::SetResourceHover(const std::string& Path) {
    std::lock_guard lock(CriticalSection);
    LoadInto(Path, fResObjHover, fResourceHover, nullptr);
}

void TVeskButton::SetResourceDown(const std::string& Path) {
    std::lock_guard lock(CriticalSection);
    LoadInto(Path, fResObjDown, fResourceDown, nullptr);
}

void TVeskButton::Init() {
    std::lock_guard lock(CriticalSection);
    fInitialized = true;
}

void TVeskButton::SetCallbackClick(TClickAction Action) {
    std::lock_guard lock(CriticalSection);
    fCallbackClick = std::move(Action);
}

void TVeskButton::SetEnabled(bool Value) {
    setEnabled(Value); // changeEvent shows the picture
    Show(Value ? bpNormal : bpDisabled);
}

const QImage& TVeskButton::Picture(TButtonPicture Which) const {
    static const QImage none;
    switch (Which) {
    case bpNormal:
        return fResObjNormal;
    case bpHover:
        return fResObjHover;
    case bpDown:
        return fResObjDown;
    case bpDisabled:
        return fResObjDisable;
    case bpNone:
        break;
    }
    return none;
}

void TVeskButton::Show(TButtonPicture Which) {
    const QImage& pic = Picture(Which);
    if (Which == bpDisabled) {
        // A disabled button without a disabled picture shows nothing.
        fShowing = pic.isNull() ? bpNone : bpDisabled;
    } else {
        if (pic.isNull()) return; // a missing picture is not shown
        fShowing = Which;
    }
    if (!pic.isNull() && size() != pic.size()) {
        resize(pic.size());
        updateGeometry();
    }
    update();
}

QSize TVeskButton::sizeHint() const {
    const QImage& pic = Picture(fShowing);
    return pic.isNull() ? size() : pic.size();
}

void TVeskButton::paintEvent(QPaintEvent*) {
    const QImage& pic = Picture(fShowing);
    if (pic.isNull()) return;
    QPainter p(this);
    p.drawImage(0, 0, pic);
    if (hasFocus() && fKeyboardFocus) {
        // The keyboard's place: a thin dotted outline over the picture.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::white, 1));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
        p.setPen(QPen(Qt::black, 1, Qt::DotLine));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

void TVeskButton::focusInEvent(QFocusEvent* Event) {
    QWidget::focusInEvent(Event);
    // The outline shows where the keyboard is; focus given otherwise (a
    // window that activates itself) draws none, and a window that comes back
    // keeps what it had.
    const Qt::FocusReason why = Event->reason();
    if (why == Qt::TabFocusReason || why == Qt::BacktabFocusReason)
        fKeyboardFocus = true;
    else if (why != Qt::ActiveWindowFocusReason)
        fKeyboardFocus = false;
    update();
}

void TVeskButton::focusOutEvent(QFocusEvent* Event) {
    QWidget::focusOutEvent(Event);
    update();
}

void TVeskButton::keyPressEvent(QKeyEvent* Event) {
    switch (Event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (!Event->isAutoRepeat() && Press()) {
            Event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(Event); // Tab, Escape and the rest go to the window
}

bool TVeskButton::Press() {
    if (!fInitialized || !isEnabled() || !isVisible()) return false;
    Click(); // may close the window
    return true;
}

void TVeskButton::enterEvent(QEnterEvent* Event) {
    QWidget::enterEvent(Event);
    if (fInitialized && isEnabled()) Show(bpHover);
}

void TVeskButton::leaveEvent(QEvent* Event) {
    QWidget::leaveEvent(Event);
    if (fInitialized && isEnabled()) Show(bpNormal);
}

void TVeskButton::mousePressEvent(QMouseEvent* Event) {
    Event->accept();
    if (!fInitialized || !isEnabled()) return;
    if (Event->button() == Qt::LeftButton) fPressed = true;
    Show(bpDown);
}

void TVeskButton::mouseReleaseEvent(QMouseEvent* Event) {
    Event->accept();
    if (!fInitialized || !isEnabled()) return;
    const bool click = Event->button() == Qt::LeftButton && fPressed &&
                       rect().contains(Event->position().toPoint());
    if (Event->button() == Qt::LeftButton) fPressed = false;
    // The click comes first, then the release shows the hover picture; the
    // action may disable the button or close (and free) its window.
    QPointer<TVeskButton> self(this);
    if (click) Click();
    if (self && isEnabled()) Show(bpHover);
}

void TVeskButton::mouseMoveEvent(QMouseEvent* Event) {
    // A hand that moves a little while clicking is still clicking: the
    // button keeps the pointer, the window beneath never drags from here.
    Event->accept();
}

void TVeskButton::Click() {
    if (!isEnabled()) return;
    TClickAction action;
    {
        std::lock_guard lock(CriticalSection);
        action = fCallbackClick;
    }
    if (!action) return;
    Show(bpNormal);
    action(this); // may close the window: nothing of this button is used after it
}

void TVeskButton::changeEvent(QEvent* Event) {
    QWidget::changeEvent(Event);
    if (Event->type() == QEvent::EnabledChange) Show(isEnabled() ? bpNormal : bpDisabled);
}

} // namespace vesk
