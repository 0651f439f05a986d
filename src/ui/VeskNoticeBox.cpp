#include "ui/VeskNoticeBox.h"

#include "ui/WebView.h"

#include <QColor>
#include <QEvent>
#include <QPalette>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace vesk {

namespace {
// When the window shows but no paint is seen, the page still starts after
// this long.
constexpr int kStartFallbackMs = 250;

// Run in a page that has loaded: no border around the body, and the colour
// the page is painted in (the root's, else the body's; empty when neither
// has an opaque one).
constexpr const char* cPrepareScript = R"((function () {
    if (document.body) document.body.style.border = 'none';
    var parts = [document.documentElement, document.body];
    for (var i = 0; i < parts.length; i++) {
        if (!parts[i]) continue;
        var c = getComputedStyle(parts[i]).backgroundColor;
        if (/^rgb\(/.test(c)) return c;
    }
    return '';
})())";

// "rgb(R, G, B)" as the page's computed style writes an opaque colour.
QColor CssColour(const QString& Text) {
    static const QRegularExpression rgb(QStringLiteral("^rgb\\((\\d+),\\s*(\\d+),\\s*(\\d+)\\)$"));
    const QRegularExpressionMatch m = rgb.match(Text.trimmed());
    if (!m.hasMatch()) return {};
    const int r = m.captured(1).toInt(), g = m.captured(2).toInt(), b = m.captured(3).toInt();
    if (r > 255 || g > 255 || b > 255) return {};
    return QColor(r, g, b);
}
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
    if (fCover) fCover->setGeometry(rect());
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
    // The box shows once the page told its colour, and until the view has
    // drawn itself for the first time a plain cover in that colour stands
    // in for it: the player never sees a white flash before a dark page.
    std::weak_ptr<bool> alive = fAlive;
    fView->RunJavaScript(QString::fromLatin1(cPrepareScript), [this, alive](const QVariant& V) {
        auto a = alive.lock();
        if (!a || !*a || !fView) return; // the box went meanwhile
        const QColor found = CssColour(V.toString());
        // A page without a colour of its own is drawn on white, as ever.
        const QColor colour = found.isValid() ? found : QColor(Qt::white);
        fView->SetBackgroundColor(colour);
        if (fNavigationFailed) {
            emit NavigationEnded(true);
            return;
        }
        // A white page needs no cover: the view draws white before it.
        if (!isVisible() && colour != QColor(Qt::white)) {
            auto* cover = new QWidget(this);
            cover->setGeometry(rect());
            QPalette palette = cover->palette();
            palette.setColor(QPalette::Window, colour);
            cover->setPalette(palette);
            cover->setAutoFillBackground(true);
            cover->show();
            cover->raise();
            fCover = cover;
            QPointer<QWidget> guard(cover);
            fView->WhenDrawn(colour, [this, guard](bool Drawn) {
                if (!guard) return;
                fCoverLiftedByDrawing = Drawn;
                guard->deleteLater();
            });
        }
        show();
        emit NavigationEnded(true);
    });
}

} // namespace vesk
