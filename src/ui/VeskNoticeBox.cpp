#include "ui/VeskNoticeBox.h"

#include <QEvent>
#include <QTimer>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

namespace vesk {

namespace {
// When the window shows but no paint is seen, the page still starts after
// this long.
constexpr int kStartFallbackMs = 250;
} // namespace

TVeskNoticeBox::TVeskNoticeBox(QWidget* Form) : QWebEngineView(Form) {
    hide();
    // The web engine starts (half a second or more) when the page is first
    // made. That waits until the window has been drawn, so the window and
    // its other controls appear at once; the box is hidden until its page
    // has loaded anyway.
    window()->installEventFilter(this);
    if (window()->isVisible()) QTimer::singleShot(kStartFallbackMs, this, [this] { Start(); });
}

TVeskNoticeBox::~TVeskNoticeBox() {
    *fAlive = false;
}

bool TVeskNoticeBox::eventFilter(QObject* Watched, QEvent* Event) {
    if (!fStarted && Watched == window()) {
        if (Event->type() == QEvent::Paint)
            QTimer::singleShot(0, this, [this] { Start(); });
        else if (Event->type() == QEvent::Show)
            QTimer::singleShot(kStartFallbackMs, this, [this] { Start(); });
    }
    return QWebEngineView::eventFilter(Watched, Event);
}

void TVeskNoticeBox::Start() {
    if (fStarted) return;
    fStarted = true;
    window()->removeEventFilter(this);
    // Load results come with their HTTP status, so a server's error page
    // counts as a failed navigation, as it would for the player.
    connect(page(), &QWebEnginePage::loadingChanged, this,
            [this](const QWebEngineLoadingInfo& Info) {
                if (Info.status() == QWebEngineLoadingInfo::LoadSucceededStatus)
                    OnLoadFinished(true);
                else if (Info.status() == QWebEngineLoadingInfo::LoadFailedStatus)
                    OnLoadFinished(false);
            });
    if (fPending.isValid()) load(fPending);
    fPending.clear();
}

void TVeskNoticeBox::Navigate(const QString& Url) {
    QUrl url(Url, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) url = QUrl::fromUserInput(Url);
    if (fStarted)
        load(url);
    else
        fPending = url; // the latest address wins, as a new navigation would
}

void TVeskNoticeBox::OnLoadFinished(bool Ok) {
    ++fNavigationsEnded;
    if (!Ok) {
        // Failed once, hidden for the rest of the run.
        fNavigationFailed = true;
        stop();
        show();
        hide();
        emit NavigationEnded(false);
        return;
    }
    if (fNavigationFailed) {
        emit NavigationEnded(true);
        return;
    }
    show();
    // The page may answer after the box has gone (the engine then calls back
    // while the view is being destroyed): the flag tells.
    std::weak_ptr<bool> alive = fAlive;
    page()->runJavaScript(QStringLiteral("if (document.body) document.body.style.border = 'none';"),
                          [this, alive](const QVariant&) {
                              if (auto a = alive.lock(); a && *a) emit NavigationEnded(true);
                          });
}

} // namespace vesk
