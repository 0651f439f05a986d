// The browser module: the notice box's web view on Qt WebEngine. Built as a
// shared module, carried inside the program and opened on demand (see
// ui/WebView.h); it exports one function.
#include "ui/WebView.h"

#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace {

class TWebEngineView final : public QWebEngineView, public vesk::TWebView {
public:
    explicit TWebEngineView(QWidget* Parent) : QWebEngineView(Parent) {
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
    void RunJavaScript(const QString& Script, std::function<void(const QVariant&)> Done) override {
        page()->runJavaScript(Script, [Done = std::move(Done)](const QVariant& V) {
            if (Done) Done(V);
        });
    }
};

} // namespace

extern "C" __attribute__((visibility("default"))) vesk::TWebView*
vesk_new_web_view(QWidget* Parent) {
    return new TWebEngineView(Parent);
}
