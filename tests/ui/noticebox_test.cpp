// Notice boxes loading pages from a real HTTP server on loopback: hidden
// until the first page has loaded, shown then without the body's border;
// hidden for good after a navigation fails, whether the server answers with
// an error, refuses the connection or never answers.
#include "QtTestEnv.h"
#include "Servers.h"

#include "ui/VeskNoticeBox.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>

using namespace vesk;
using vesktest::HttpServer;
using vesktest::TempDir;
using vesktest::WaitFor;

namespace {

struct TNoticeBoxTest : ::testing::Test {
    TempDir Site;
    std::unique_ptr<HttpServer> Http;
    QWidget Window;
    TVeskNoticeBox* Box = nullptr;

    void SetUp() override {
        vesktest::WriteFile(Site / "news.html",
                            "<html><body style='border: 7px solid red; margin: 0; "
                            "background: rgb(0, 0, 255)'>News of the day</body></html>");
        vesktest::WriteFile(Site / "other.html", "<html><body>Other</body></html>");
        Http = std::make_unique<HttpServer>(Site.path());
        Window.resize(400, 300);
        Box = new TVeskNoticeBox(&Window);
        Box->resize(300, 200);
        Window.show();
    }
    QString Url(const std::string& Path) { return QString::fromStdString(Http->url(Path)); }

    // Evaluates a script in the loaded page and waits for its answer.
    QVariant Eval(const QString& Script) {
        QVariant out;
        bool done = false;
        Box->RunJavaScript(Script, [&](const QVariant& V) {
            out = V;
            done = true;
        });
        WaitFor([&] { return done; }, 10000);
        return out;
    }
};

} // namespace

TEST_F(TNoticeBoxTest, ShowsThePageWithoutTheBodysBorder) {
    EXPECT_FALSE(Box->isVisible()); // hidden until a page has loaded
    Box->Navigate(Url("news.html"));
    ASSERT_TRUE(WaitFor([&] { return Box->NavigationsEnded() == 1; }));
    bool shown = false;
    ASSERT_TRUE(
        WaitFor([&] { return shown || (shown = Box->isVisible() && !Box->NavigationFailed()); }));
    EXPECT_EQ(Eval("getComputedStyle(document.body).borderTopStyle").toString(), "none");
    EXPECT_EQ(Eval("document.body.textContent").toString(), "News of the day");
    // The page is drawn into the window: its blue background fills the box.
    ASSERT_TRUE(WaitFor(
        [&] { return QColor(Window.grab().toImage().pixel(150, 100)) == QColor(0, 0, 255); }));
}

TEST_F(TNoticeBoxTest, FailuresHideTheBoxForTheRestOfTheRun) {
    struct {
        const char* Name;
        std::function<QString()> Address;
    } cases[] = {
        {"server error", [&] { return Url("__status/500"); }},
        {"not found", [&] { return Url("missing.html"); }},
        {"refused", [] { return QString("http://127.0.0.1:1/news.html"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Box->Navigate(c.Address());
        ASSERT_TRUE(WaitFor([&] { return Box->NavigationFailed(); }));
        EXPECT_FALSE(Box->isVisible());
        // A later page that loads fine does not bring the box back.
        const int ended = Box->NavigationsEnded();
        Box->Navigate(Url("news.html"));
        ASSERT_TRUE(WaitFor([&] { return Box->NavigationsEnded() > ended; }));
        vesktest::Spin(100);
        EXPECT_FALSE(Box->isVisible());
        delete Box;
        Box = new TVeskNoticeBox(&Window);
        Box->resize(300, 200);
    }
}

TEST_F(TNoticeBoxTest, AnAddressThatNeverAnswersLeavesTheBoxHidden) {
    Box->Navigate(Url("__hang/news.html"));
    vesktest::Spin(1500);
    EXPECT_FALSE(Box->isVisible());
    EXPECT_EQ(Box->NavigationsEnded(), 0);
    Window.grab(); // the window draws meanwhile
    // Closing the window while the page is still loading does not wait for it.
    delete Box;
    Box = nullptr;
}

TEST_F(TNoticeBoxTest, TheWebEngineStartsOnlyAfterTheWindowIsDrawn) {
    // A window still being built: its notice box keeps the address and
    // makes no page yet (starting the web engine takes half a second).
    QWidget window;
    window.resize(200, 100);
    auto* box = new TVeskNoticeBox(&window);
    box->Navigate(Url("other.html"));
    box->Navigate(Url("news.html")); // the latest address counts
    vesktest::Spin(100);
    EXPECT_FALSE(box->Started());
    window.show();
    ASSERT_TRUE(WaitFor([&] { return box->NavigationsEnded() == 1; }));
    EXPECT_TRUE(box->Started());
    EXPECT_TRUE(box->url().toString().endsWith("news.html"));
    EXPECT_TRUE(WaitFor([&] { return box->isVisible(); }));
}

TEST_F(TNoticeBoxTest, TheBoxAppearsInThePagesColourAndOffersNoBrowserMenu) {
    // The moment the box comes into view, before the page's first frame can
    // have been drawn, it shows the page's colour: never a white flash.
    QColor atShow;
    struct TOnShow : QObject {
        std::function<void()> Done;
        bool eventFilter(QObject*, QEvent* E) override {
            if (E->type() == QEvent::Show && Done) Done();
            return false;
        }
    } onShow;
    onShow.Done = [&] {
        atShow = QColor(Window.grab().toImage().pixel(150, 100));
        onShow.Done = nullptr;
    };
    Box->installEventFilter(&onShow);
    Box->Navigate(Url("news.html"));
    ASSERT_TRUE(WaitFor([&] { return Box->isVisible(); }));
    EXPECT_EQ(atShow, QColor(0, 0, 255)) << atShow.name().toStdString();
    // Nor afterwards, while the page draws itself for the first time.
    for (int i = 0; i < 30; ++i) {
        const QColor now(Window.grab().toImage().pixel(150, 100));
        EXPECT_EQ(now, QColor(0, 0, 255)) << i << ": " << now.name().toStdString();
        vesktest::Spin(10);
    }
    // The page's own drawing lifts the cover.
    ASSERT_TRUE(WaitFor([&] { return !Box->Covered(); }));
    EXPECT_TRUE(Box->CoverLiftedByDrawing());

    // A right click on the page opens no menu of browser actions.
    QWidget* page = Box->childAt(150, 100);
    ASSERT_NE(page, nullptr);
    const QPoint at = page->mapFrom(Box, QPoint(150, 100));
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(t, at, page->mapToGlobal(at), Qt::RightButton,
                      t == QEvent::MouseButtonPress ? Qt::RightButton : Qt::NoButton,
                      Qt::NoModifier);
        QApplication::sendEvent(page, &e);
    }
    QContextMenuEvent menu(QContextMenuEvent::Mouse, at, page->mapToGlobal(at));
    QApplication::sendEvent(page, &menu);
    const auto menuShown = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMenu*>(w) && w->isVisible()) return true;
        return false;
    };
    EXPECT_FALSE(WaitFor(menuShown, 1500));
}
