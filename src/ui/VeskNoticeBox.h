#pragma once
// An embedded web page of the skin (the operator's news). Hidden until its
// first navigation completes; a navigation that fails hides it for the rest
// of the run. The page itself is a web view from the browser module
// (ui/WebView.h), made after the window has first been drawn.
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace vesk {

class TWebView;

class TVeskNoticeBox : public QWidget {
    Q_OBJECT
public:
    explicit TVeskNoticeBox(QWidget* Form);
    ~TVeskNoticeBox() override;

    // Starts loading the address (an absolute URL; anything else is read as
    // a user would type it). Before the window has first been drawn, the
    // address waits for that.
    void Navigate(const QString& Url);
    // True once the web page exists and navigations go straight to it.
    bool Started() const { return fStarted; }
    // The page's address, or the one waiting to be loaded.
    QUrl url() const;
    // Runs a script in the page; Done receives its result. Nothing happens
    // before the page exists.
    void RunJavaScript(const QString& Script, std::function<void(const QVariant&)> Done);

    bool NavigationFailed() const { return fNavigationFailed; }
    // Navigations that have ended so far, successful or not.
    int NavigationsEnded() const { return fNavigationsEnded; }

    // True while a cover in the page's colour stands in for a page not yet
    // drawn; whether the last cover went because the page was drawn (not by
    // the time limit).
    bool Covered() const { return !fCover.isNull(); }
    bool CoverLiftedByDrawing() const { return fCoverLiftedByDrawing; }

    const std::string& Name() const { return fName; }
    void SetName(const std::string& AName) { fName = AName; }

signals:
    // A navigation has ended; Ok is false when it failed.
    void NavigationEnded(bool Ok);

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

private:
    void Start();
    void OnLoadFinished(bool Ok);

    std::string fName;
    bool fNavigationFailed = false;
    bool fStarted = false;
    QUrl fPending;
    int fNavigationsEnded = 0;
    TWebView* fView = nullptr; // a child widget: destroyed with the box
    QPointer<QWidget> fCover;
    bool fCoverLiftedByDrawing = false;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};

} // namespace vesk
