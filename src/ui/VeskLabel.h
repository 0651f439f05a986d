#pragma once
// A transparent text label of the skin. Mouse presses pass through it to
// the window beneath, so a press on a label drags the window like a press on
// the background.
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

private:
    bool fAutoResize = false;
};

} // namespace vesk
