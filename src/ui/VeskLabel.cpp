#include "ui/VeskLabel.h"

#include <QPainter>
#include <QRegularExpression>
#include <QStyle>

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

QString ElideStatusText(const QString& Text, const QFontMetrics& Metrics, int Width) {
    if (Metrics.horizontalAdvance(Text) <= Width) return Text;
    static const QRegularExpression tail(QStringLiteral("\\s*\\[[^\\[\\]]*\\]\\s*$"));
    const QRegularExpressionMatch m = tail.match(Text);
    if (m.hasMatch() && m.capturedStart() > 0) {
        const QString suffix = Text.mid(m.capturedStart());
        const int room = Width - Metrics.horizontalAdvance(suffix);
        // Some of the text before the speed must stay, or the speed alone
        // would say nothing.
        if (room > Metrics.horizontalAdvance(QStringLiteral("W...")))
            return Metrics.elidedText(Text.left(m.capturedStart()), Qt::ElideRight, room) + suffix;
    }
    return Metrics.elidedText(Text, Qt::ElideRight, Width);
}

void TVeskLabel::paintEvent(QPaintEvent* Event) {
    const QString full = text();
    const QRect area = contentsRect();
    // Labels that grow with their text, and texts of several lines, are
    // drawn as they are.
    if (fAutoResize || wordWrap() || full.contains(QLatin1Char('\n')) ||
        fontMetrics().horizontalAdvance(full) <= area.width()) {
        QLabel::paintEvent(Event);
        return;
    }
    QPainter painter(this);
    style()->drawItemText(&painter, area, int(alignment()) | Qt::TextSingleLine, palette(),
                          isEnabled(), ElideStatusText(full, fontMetrics(), area.width()),
                          foregroundRole());
}

} // namespace vesk
