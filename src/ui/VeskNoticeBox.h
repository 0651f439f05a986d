#pragma once
// An embedded web page of the skin (the operator's news). Hidden until its
// first navigation completes; a navigation that fails hides it for the rest
// of the run.
#include <QUrl>
#include <QWebEngineView>

#include <memory>
#include <string>

namespace vesk {

class TVeskNoticeBox : public QWebEngineView {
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

    bool NavigationFailed() const { return fNavigationFailed; }
    // Navigations that have ended so far, successful or not.
    int NavigationsEnded() const { return fNavigationsEnded; }

    const std::string& Name() const { return fName; }
    void SetName(const std::string& AName) { fName = AName; }

signals:
    // A navigation has ended; Ok is false when it failed.
    void NavigationEnded(bool Ok);

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void Start();
    void OnLoadFinished(bool Ok);

    std::string fName;
    bool fNavigationFailed = false;
    bool fStarted = false;
    QUrl fPending;
    int fNavigationsEnded = 0;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};

} // namespace vesk
