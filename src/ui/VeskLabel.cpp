#include "ui/VeskLabel.h"

namespace vesk {

TVeskLabel::TVeskLabel(QWidget* Parent) : QLabel(Parent) {
    setTextFormat(Qt::PlainText); // status texts come from servers: never markup
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    // Presses reach the window beneath, which drags itself.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAlignment(Qt::AlignHCenter | Qt::AlignTop);
}

void TVeskLabel::SetAutoResize(bool Value) {
    fAutoResize = Value;
    if (fAutoResize) adjustSize();
}

void TVeskLabel::SetCaption(const QString& Text) {
    setText(Text);
    if (fAutoResize) adjustSize();
}

} // namespace vesk
