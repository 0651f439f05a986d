#include "ui/VeskNoticeBox.h"

#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

namespace vesk {

TVeskNoticeBox::TVeskNoticeBox(QWidget* Form) : QWebEngineView(Form) {
    hide();
    // Load results come with their HTTP status, so a server's error page
    // counts as a failed navigation, as it would for the player.
    connect(page(), &QWebEnginePage::loadingChanged, this,
            [this](const QWebEngineLoadingInfo& Info) {
                if (Info.status() == QWebEngineLoadingInfo::LoadSucceededStatus)
                    OnLoadFinished(true);
                else if (Info.status() == QWebEngineLoadingInfo::LoadFailedStatus)
                    OnLoadFinished(false);
            });
}

TVeskNoticeBox::~TVeskNoticeBox() {
    *fAlive = false;
}

void TVeskNoticeBox::Navigate(const QString& Url) {
    QUrl url(Url, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) url = QUrl::fromUserInput(Url);
    load(url);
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
