#pragma once
// A transparent text label of the skin. Mouse presses pass through it to
// the window beneath, so a press on a label drags the window like a press on
// the background. A line too long for a label of fixed size ends in "..."
// rather than being cut off, and a status text keeps its speed in view.
#include <QFontMetrics>
#include <QLabel>

#include <string>

namespace vesk {

class TSection;

class TVeskLabel : public QLabel {
    Q_OBJECT
public:
    explicit TVeskLabel(QWidget* Parent);

    // Sizes the label to its text now and at every later text change.
    void SetAutoResize(bool Value);
    bool AutoResize() const { return fAutoResize; }
    // The label's text, shown as plain text (never as markup).
    void SetCaption(const QString& Text);

    // The configuration section the label was made from (not owned).
    TSection* Data = nullptr;

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    bool fAutoResize = false;
};

// Text as it fits into Width pixels of Metrics: unchanged when it fits;
// otherwise cut at the end with an ellipsis, except that a trailing part in
// square brackets (the download speed of a status text, " [512 KB/S]") is
// kept whole and the text before it is cut.
QString ElideStatusText(const QString& Text, const QFontMetrics& Metrics, int Width);

} // namespace vesk
