#pragma once
// An image button of the skin: normal, hover, pressed and disabled pictures
// taken from the configuration container. It sizes itself to the picture it
// shows; the disabled picture is computed once, when the normal one is set.
// Tab reaches it (never a click), with a thin outline while it has the
// focus; Enter or Space then press it.
#include <QImage>
#include <QWidget>

#include <functional>
#include <mutex>
#include <string>

namespace vesk {

class TConfStream;
class TSection;

class TVeskButton : public QWidget {
    Q_OBJECT
public:
    // Which picture the button shows.
    enum TButtonPicture : uint8_t { bpNone, bpNormal, bpHover, bpDown, bpDisabled };
    using TClickAction = std::function<void(TVeskButton* Sender)>;

    // Pictures are read from Conf (not owned; null: the button finds none).
    TVeskButton(QWidget* Parent, TConfStream* Conf);
    ~TVeskButton() override;

    // An empty path, or one the container lacks, changes nothing. Paths are
    // UTF-8 container names; ".jpg" and ".png" decode, other extensions give
    // no picture.
    void SetResourceNormal(const std::string& Path);
    void SetResourceHover(const std::string& Path);
    void SetResourceDown(const std::string& Path);
    const std::string& ResourceNormal() const { return fResourceNormal; }
    const std::string& ResourceHover() const { return fResourceHover; }
    const std::string& ResourceDown() const { return fResourceDown; }

    // Turns on the button's own reaction to the pointer: hover, leave, press,
    // release and click. Before Init the button only shows its picture.
    void Init();
    // Enables or disables, then shows the normal or the disabled picture
    // (a disabled button without a disabled picture shows nothing).
    void SetEnabled(bool Value);

    // What a click does, from the keyboard: runs the click action when the
    // button is shown, enabled and initialised; false when it was not.
    bool Press();

    void SetCallbackClick(TClickAction Action);
    const TClickAction& CallbackClick() const { return fCallbackClick; }

    const std::string& Name() const { return fName; }
    void SetName(const std::string& AName);

    // The configuration section the button was made from (not owned).
    TSection* Data = nullptr;

    TButtonPicture Showing() const { return fShowing; }
    // The picture of a state; null when the button has none for it.
    const QImage& Picture(TButtonPicture Which) const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* Event) override;
    void enterEvent(QEnterEvent* Event) override;
    void leaveEvent(QEvent* Event) override;
    void mousePressEvent(QMouseEvent* Event) override;
    void mouseReleaseEvent(QMouseEvent* Event) override;
    void mouseMoveEvent(QMouseEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void focusInEvent(QFocusEvent* Event) override;
    void focusOutEvent(QFocusEvent* Event) override;
    void changeEvent(QEvent* Event) override;

private:
    bool LoadInto(const std::string& Path, QImage& Picture, std::string& Resource,
                  QByteArray* Bytes);
    void Show(TButtonPicture Which);
    void Click();

    std::recursive_mutex CriticalSection;
    TConfStream* fConf;
    std::string fName;
    std::string fResourceNormal, fResourceHover, fResourceDown;
    QImage fResObjNormal, fResObjHover, fResObjDown, fResObjDisable;
    TClickAction fCallbackClick;
    TButtonPicture fShowing = bpNone;
    bool fInitialized = false;
    bool fPressed = false;
    bool fKeyboardFocus = false; // the focus came by Tab
};

} // namespace vesk
