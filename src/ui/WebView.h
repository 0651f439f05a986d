#pragma once
// The web page of a notice box, behind a small interface. The browser engine
// is a module of its own (src/ui/web), carried inside the program and loaded
// when the first notice box starts its page: linked into the program, its
// libraries would cost every start (with or without a notice box) some
// 80 ms before the window could be drawn.
#include <QColor>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <string>

class QWidget;

namespace vesk {

class TWebView {
public:
    virtual ~TWebView() = default;
    // The view: a child of the parent it was made for, which owns it.
    virtual QWidget* Widget() = 0;
    virtual void Load(const QUrl& Url) = 0;
    virtual void Stop() = 0;
    virtual QUrl Url() const = 0;
    virtual void RunJavaScript(const QString& Script,
                               std::function<void(const QVariant&)> Done) = 0;
    // What the view shows where the page has not painted (yet).
    virtual void SetBackgroundColor(const QColor& Color) = 0;
    // Calls Done once: with true when the view shows Colour (the page's
    // own, not white), that is its page has been drawn; with false when it
    // cannot tell, or after two seconds without it.
    virtual void WhenDrawn(const QColor& Colour, std::function<void(bool Drawn)> Done) = 0;
    // Called when a navigation ends; false when it failed (a server's error
    // page included).
    std::function<void(bool Ok)> OnLoadEnded;
};

// Makes a web view inside Parent, loading the browser module on first use.
// Null, with the reason in Error, when the module or the engine's libraries
// cannot be loaded.
TWebView* NewWebView(QWidget* Parent, std::string& Error);

// From now on NewWebView makes no web view in this process and gives Why as
// the reason (the patcher running as root shows no web content).
void RefuseWebViews(const std::string& Why);

} // namespace vesk
