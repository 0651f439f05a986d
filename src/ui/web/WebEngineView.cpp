// The browser module: the notice box's web view on Qt WebEngine. Built as a
// shared module, carried inside the program and opened on demand (see
// ui/WebView.h); it exports one function.
#include "ui/WebView.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QStringList>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace {

// How long a page that has begun to draw is waited for to show its colour
// (a picture all over never does), and the longest wait for its first
// drawing at all: a busy machine can take seconds before the engine's first
// frame, and lifting the cover earlier shows the player a white box.
constexpr int kDrawnWaitMs = 2000;
constexpr int kFirstFrameWaitMs = 20000;

struct TDrawnWait {
    QMetaObject::Connection Rendered;
    std::function<void(bool)> Done;
    bool Checking = false;
    bool ContentSeen = false;
    // Tells once, then looks at no more frames.
    void Finish(bool Drawn) {
        QObject::disconnect(Rendered);
        if (auto done = std::exchange(Done, nullptr)) done(Drawn);
    }
};

// How many of the places looked at (the middle and near each corner) show
// Colour in Frame, give or take a little.
int PlacesShowing(const QImage& Frame, const QColor& Colour) {
    if (Frame.isNull()) return 0;
    const int w = Frame.width(), h = Frame.height();
    const int x0 = std::min(2, w - 1), y0 = std::min(2, h - 1);
    int found = 0;
    for (QPoint p : {QPoint(w / 2, h / 2), QPoint(x0, y0), QPoint(w - 1 - x0, y0),
                     QPoint(x0, h - 1 - y0), QPoint(w - 1 - x0, h - 1 - y0)}) {
        const QColor c = Frame.pixelColor(p);
        if (std::abs(c.red() - Colour.red()) <= 8 && std::abs(c.green() - Colour.green()) <= 8 &&
            std::abs(c.blue() - Colour.blue()) <= 8)
            ++found;
    }
    return found;
}
constexpr int kPlaces = 5;

class TWebEngineView final : public QWebEngineView, public vesk::TWebView {
public:
    explicit TWebEngineView(QWidget* Parent) : QWebEngineView(Parent) {
        // An operator's news page, not a browser: no menu of browser actions
        // (page source, save, back) that lead nowhere here.
        setContextMenuPolicy(Qt::NoContextMenu);
        // Load results come with their HTTP status, so a server's error page
        // counts as a failed navigation, as it would for the player.
        connect(page(), &QWebEnginePage::loadingChanged, this,
                [this](const QWebEngineLoadingInfo& Info) {
                    if (!OnLoadEnded) return;
                    if (Info.status() == QWebEngineLoadingInfo::LoadSucceededStatus)
                        OnLoadEnded(true);
                    else if (Info.status() == QWebEngineLoadingInfo::LoadFailedStatus)
                        OnLoadEnded(false);
                });
    }
    QWidget* Widget() override { return this; }
    void Load(const QUrl& Url) override { load(Url); }
    void Stop() override { stop(); }
    QUrl Url() const override { return url(); }
    void SetBackgroundColor(const QColor& Color) override { page()->setBackgroundColor(Color); }
    void WhenDrawn(const QColor& Colour, std::function<void(bool Drawn)> Done) override {
        // The page is drawn by a Qt Quick widget inside the view, which
        // renders white until the page's first frame has arrived.
        auto* quick = qobject_cast<QQuickWidget*>(focusProxy());
        if (!quick || !quick->quickWindow()) {
            Done(false);
            return;
        }
        auto state = std::make_shared<TDrawnWait>();
        state->Done = std::move(Done);
        QPointer<QQuickWidget> view(quick);
        state->Rendered = connect(
            quick->quickWindow(), &QQuickWindow::afterRendering, this, [this, view, state, Colour] {
                if (state->Checking || !state->Done) return;
                state->Checking = true;
                // Looked at once the frame is complete.
                QTimer::singleShot(0, this, [view, state, Colour] {
                    if (!view || !state->Done) return;
                    // The grab renders again; that is no new frame.
                    const QImage frame = view->grabFramebuffer();
                    state->Checking = false;
                    if (PlacesShowing(frame, Colour) > 0) {
                        state->Finish(true);
                        return;
                    }
                    // White everywhere is the widget before the
                    // page's first frame; anything else is the page.
                    if (state->ContentSeen || PlacesShowing(frame, Qt::white) == kPlaces) return;
                    state->ContentSeen = true;
                    QTimer::singleShot(kDrawnWaitMs, view, [state] { state->Finish(false); });
                });
            });
        // A page that never shows its colour where it is looked for (a
        // picture all over) is not waited for long once it draws, nor
        // looked at again.
        QTimer::singleShot(kFirstFrameWaitMs, this, [state] { state->Finish(false); });
    }
    void RunJavaScript(const QString& Script, std::function<void(const QVariant&)> Done) override {
        page()->runJavaScript(Script, [Done = std::move(Done)](const QVariant& V) {
            if (Done) Done(V);
        });
    }
};

// The engine describes its whole set-up on start (some 30 lines on a
// machine without a GPU) and Chromium adds its own warnings: a player who
// started the patcher from a terminal has no use for them. The operator's
// "@vesk_dbg" runs keep them.
void QuietEngine() {
    const QStringList args = QCoreApplication::arguments();
    if (args.size() > 1 && args[1] == QLatin1String("@vesk_dbg")) return;
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false\n"
                                                    "js.info=false\n"
                                                    "js.warning=false"));
    // Read when the engine starts, that is with the first view below.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--log-level")) {
        flags += flags.isEmpty() ? "" : " ";
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + "--log-level=3");
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) vesk::TWebView*
vesk_new_web_view(QWidget* Parent) {
    static std::once_flag once;
    std::call_once(once, QuietEngine);
    return new TWebEngineView(Parent);
}
