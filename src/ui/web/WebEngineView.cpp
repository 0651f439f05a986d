// The browser module: the notice box's web view on Qt WebEngine. Built as a
// shared module, carried inside the program and opened on demand (see
// ui/WebView.h); it exports one function.
#include "ui/WebView.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QStringList>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>
#include <mutex>

namespace {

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
    void WhenDrawn(std::function<void()> Done) override {
        // The page is drawn by a Qt Quick widget inside the view; until it
        // has rendered once, nothing of the page (not even its colour) is on
        // the screen.
        auto* quick = qobject_cast<QQuickWidget*>(focusProxy());
        if (!quick || !quick->quickWindow()) {
            Done();
            return;
        }
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = connect(quick->quickWindow(), &QQuickWindow::frameSwapped, this,
                        [once, Done = std::move(Done)] {
                            QObject::disconnect(*once);
                            Done();
                        });
    }
    QColor BackgroundColor() const override { return page()->backgroundColor(); }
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
