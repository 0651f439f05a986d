#include "ui/VeskNoticeBox.h"

#include "ui/WebView.h"

#include <QEvent>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace vesk {

namespace {
// When the window shows but no paint is seen, the page still starts after
// this long.
constexpr int kStartFallbackMs = 250;
} // namespace

TVeskNoticeBox::TVeskNoticeBox(QWidget* Form) : QWidget(Form) {
    hide();
    // The web engine starts (its libraries load, then the engine itself,
    // half a second or more) when the page is first made. That waits until
    // the window has been drawn, so the window and its other controls appear
    // at once; the box is hidden until its page has loaded anyway.
    window()->installEventFilter(this);
    if (window()->isVisible()) QTimer::singleShot(kStartFallbackMs, this, [this] { Start(); });
}

TVeskNoticeBox::~TVeskNoticeBox() {
    *fAlive = false;
    // The view outlives this part of the box by a moment (children go with
    // the widget base): it must not report to it meanwhile.
    if (fView) fView->OnLoadEnded = nullptr;
}

bool TVeskNoticeBox::eventFilter(QObject* Watched, QEvent* Event) {
    if (!fStarted && Watched == window()) {
        if (Event->type() == QEvent::Paint)
            QTimer::singleShot(0, this, [this] { Start(); });
        else if (Event->type() == QEvent::Show)
            QTimer::singleShot(kStartFallbackMs, this, [this] { Start(); });
    }
    return QWidget::eventFilter(Watched, Event);
}

void TVeskNoticeBox::resizeEvent(QResizeEvent* Event) {
    if (fView) fView->Widget()->setGeometry(rect());
    QWidget::resizeEvent(Event);
}

void TVeskNoticeBox::Start() {
    if (fStarted) return;
    fStarted = true;
    window()->removeEventFilter(this);
    std::string error;
    fView = NewWebView(this, error);
    if (!fView) {
        // No browser on this system: the box stays hidden, as after a page
        // that failed to load.
        std::fprintf(stderr, "Vesk Patcher: notice box %s: %s\n", fName.c_str(), error.c_str());
        if (fPending.isValid()) OnLoadFinished(false);
        return; // the address stays, as the one that failed
    }
    fView->Widget()->setGeometry(rect());
    fView->OnLoadEnded = [this](bool Ok) { OnLoadFinished(Ok); };
    if (fPending.isValid()) fView->Load(fPending);
    fPending.clear();
}

QUrl TVeskNoticeBox::url() const {
    return fView ? fView->Url() : fPending;
}

void TVeskNoticeBox::RunJavaScript(const QString& Script,
                                   std::function<void(const QVariant&)> Done) {
    if (fView) fView->RunJavaScript(Script, std::move(Done));
}

void TVeskNoticeBox::Navigate(const QString& Url) {
    QUrl url(Url, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) url = QUrl::fromUserInput(Url);
    if (fView)
        fView->Load(url);
    else if (fStarted) {
        fPending = url;
        OnLoadFinished(false); // no browser: this one fails too
    } else
        fPending = url; // the latest address wins, as a new navigation would
}

void TVeskNoticeBox::OnLoadFinished(bool Ok) {
    ++fNavigationsEnded;
    if (!Ok) {
        // Failed once, hidden for the rest of the run.
        fNavigationFailed = true;
        if (fView) fView->Stop();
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
    fView->RunJavaScript(QStringLiteral("if (document.body) document.body.style.border = 'none';"),
                         [this, alive](const QVariant&) {
                             if (auto a = alive.lock(); a && *a) emit NavigationEnded(true);
                         });
}

} // namespace vesk
