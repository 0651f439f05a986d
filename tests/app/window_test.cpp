// The window on Qt's offscreen platform: its background kinds and shape,
// border styles, size and place, the timer registry, dragging and fading,
// and closing while the user interface is locked.
#include "SkinFixture.h"

#include "patch/MainWorker.h"
#include "ui/GUIManager.h"
#include "ui/UIEvents.h"
#include "ui/VeskNoticeBox.h"
#include "ui/VeskTimer.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <gtest/gtest.h>

using namespace vesk;
using namespace vesktest;

namespace {

std::string WindowConfig(const std::string& Background, const std::string& Style = "none",
                         const std::string& Extra = "") {
    return "[Config:Main]\nStatusFile='status.dat'\n"
           "[Config:Window]\nStyle='" +
           Style + "'\nDragHandling=true\nFadeOnDrag=true\nBackground='" + Background +
           "'\n[Config:Misc]\nTitle='Test Patcher'\n" + Extra;
}

Skin WithBackground(const std::string& Name, const std::string& Data,
                    const std::string& Style = "none", const std::string& Extra = "") {
    Skin s;
    s.Add("config.ini", WindowConfig(Name, Style, Extra)).Add(Name, Data);
    return s;
}

TEST(VeskTimer, IdsAreTheHighestInUsePlusOne) {
    QObject owner;
    TVeskTimer timer(&owner);
    struct Counter {
        int ticks = 0;
        int stopAfter = 3;
        bool Tick(uintptr_t) { return ++ticks < stopAfter; }
        bool Other(uintptr_t) { return true; }
    } a, b;
    EXPECT_EQ(timer.Add(1000, TTimerFunction(&a, &Counter::Other)), 1u);
    EXPECT_EQ(timer.Add(1000, TTimerFunction(&b, &Counter::Other)), 2u);
    timer.Kill(2);
    EXPECT_EQ(timer.Add(1000, TTimerFunction(&b, &Counter::Other)), 2u);
    timer.Kill(1); // not the highest: id 2 stays, the next is 3
    EXPECT_EQ(timer.Add(1000, TTimerFunction(&a, &Counter::Other)), 3u);
    timer.Kill(77); // unknown: nothing happens
    EXPECT_EQ(timer.Count(), 2u);

    // Exists compares object and method.
    EXPECT_TRUE(timer.Exists(TTimerFunction(&b, &Counter::Other)));
    EXPECT_FALSE(timer.Exists(TTimerFunction(&b, &Counter::Tick)));
    EXPECT_FALSE(timer.Exists(TTimerFunction(&(a), &Counter::Tick)));

    // A method that answers false ends its timer; ticks of unknown ids are
    // ignored.
    const uintptr_t id = timer.Add(1, TTimerFunction(&a, &Counter::Tick));
    EXPECT_EQ(id, 4u);
    ASSERT_TRUE(ProcessUntil([&] { return a.ticks >= 3; }, 5));
    ProcessUntil([] { return false; }, 0.1);
    EXPECT_EQ(a.ticks, 3);
    EXPECT_FALSE(timer.Exists(TTimerFunction(&a, &Counter::Tick)));
    EXPECT_EQ(timer.HighestID(), 3);
    timer.Tick(99);
}

struct BackgroundCase {
    const char* name;
    std::string data;
    bool loads;
    QSize picture; // empty: no picture
};

TEST(VeskForm, BackgroundByExtension) {
    const QImage blue = Solid(64, 48, Qt::blue);
    const BackgroundCase cases[] = {
        {"bg.png", Encode(blue, "PNG"), true, QSize(64, 48)},
        {"bg.jpg", Encode(blue, "JPG"), true, QSize(64, 48)},
        {"BG.JPG", Encode(blue, "JPG"), true, QSize(64, 48)},
        {"bg.bmp", Encode(blue, "BMP"), true, QSize(64, 48)},
        // Other extensions show no picture (and are no error).
        {"bg.jpeg", Encode(blue, "JPG"), true, QSize()},
        {"bg.gif", "GIF89a", true, QSize()},
        // A picture that does not decode cannot make the window.
        {"broken.png", "\x89PNG\r\n\x1a\n but nothing else", false, QSize()},
        {"broken.jpg", std::string(300, 'x'), false, QSize()},
        {"empty.bmp", "", false, QSize()},
    };
    for (const auto& c : cases) {
        WindowApp app(WithBackground(c.name, c.data));
        EXPECT_EQ(app.form->BackgroundLoaded(), c.loads) << c.name;
        if (!c.loads) continue;
        const QLabel* bg = app.form->Background();
        EXPECT_EQ(bg->pos(), QPoint(0, 0));
        if (c.picture.isEmpty()) {
            EXPECT_TRUE(bg->pixmap().isNull()) << c.name;
        } else {
            EXPECT_EQ(bg->pixmap().size(), c.picture) << c.name;
            EXPECT_EQ(bg->size(), c.picture) << c.name;
            EXPECT_EQ(app.form->size(), c.picture) << c.name;
        }
    }
    // Named but missing from the container, or not named at all.
    Skin missing;
    missing.Add("config.ini", WindowConfig("nothere.png"));
    EXPECT_FALSE(WindowApp(missing).form->BackgroundLoaded());
    Skin noWindow;
    noWindow.Add("config.ini", "[Config:Main]\nStatusFile='s.dat'\n");
    EXPECT_FALSE(WindowApp(noWindow).form->BackgroundLoaded());
}

TEST(VeskForm, BitmapCornerColourIsCutOut) {
    const QImage framed = Framed(100, 80, 10, Qt::magenta, Qt::darkGreen);
    WindowApp app(WithBackground("shape.bmp", Encode(framed, "BMP")));
    ASSERT_TRUE(app.form->BackgroundLoaded());
    const QRegion mask = app.form->mask();
    ASSERT_FALSE(mask.isEmpty());
    EXPECT_EQ(mask.boundingRect(), QRect(10, 10, 80, 60));
    for (QPoint p : {QPoint(10, 10), QPoint(50, 40), QPoint(89, 69)})
        EXPECT_TRUE(mask.contains(p)) << p.x() << "," << p.y();
    for (QPoint p : {QPoint(0, 0), QPoint(9, 40), QPoint(90, 40), QPoint(50, 79)})
        EXPECT_FALSE(mask.contains(p)) << p.x() << "," << p.y();

    // Every pixel the corner's colour: the window stays rectangular. A PNG
    // is never cut.
    WindowApp all(WithBackground("all.bmp", Encode(Solid(40, 30, Qt::magenta), "BMP")));
    EXPECT_TRUE(all.form->mask().isEmpty());
    WindowApp png(WithBackground("shape.png", Encode(framed, "PNG")));
    EXPECT_TRUE(png.form->mask().isEmpty());
}

TEST(VeskForm, BorderStylesSizeAndPlace) {
    const std::string bg = Encode(Solid(300, 200, Qt::gray), "PNG");
    struct Case {
        const char* style;
        bool frameless;
        bool fixed;
    } cases[] = {
        {"none", true, true},       {"None", false, true}, {"single", false, true},
        {"sizeable", false, false}, {"", false, true},     {"dialog", false, true},
    };
    for (const auto& c : cases) {
        WindowApp app(WithBackground("bg.png", bg, c.style));
        TVeskForm& f = *app.form;
        EXPECT_EQ(bool(f.windowFlags() & Qt::FramelessWindowHint), c.frameless) << c.style;
        EXPECT_EQ(f.minimumSize() == f.maximumSize(), c.fixed) << c.style;
        EXPECT_EQ(f.size(), QSize(300, 200)) << c.style;
        EXPECT_EQ(f.windowTitle().toStdString(), "Test Patcher");
        // Centred by the picture's size, the halves truncated.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        EXPECT_EQ(f.pos(), QPoint(screen.x() + (screen.width() - 300) / 2,
                                  screen.y() + (screen.height() - 200) / 2))
            << c.style;
    }

    // A control reaching beyond the picture makes the window larger; the
    // picture stays where it is.
    const std::string label = "[Label:Far]\nLeft=280 Top=190 Width=100 Height=30\nText='x'\n";
    WindowApp wide(WithBackground("bg.png", bg, "none", label));
    EXPECT_EQ(wide.form->size(), QSize(380, 220));
    EXPECT_EQ(wide.form->Background()->geometry(), QRect(0, 0, 300, 200));
}

TEST(VeskForm, DragMovesAndFades) {
    WindowApp app(WithBackground("bg.png", Encode(Solid(200, 100, Qt::gray), "PNG")));
    TVeskForm& f = *app.form;
    f.move(100, 100);
    const QPoint start = f.pos();

    // The left button alone: the window fades and follows the pointer.
    f.FormMouseDown(Qt::LeftButton, Qt::NoModifier, false, QPoint(10, 10));
    EXPECT_TRUE(f.Fading());
    EXPECT_TRUE(f.Timer().Exists(TTimerFunction(&f, &TVeskForm::FadeTick)));
    f.FormMouseMove(Qt::LeftButton, Qt::NoModifier, QPoint(30, 25));
    EXPECT_EQ(f.pos(), start + QPoint(20, 15));

    // Eleven ticks reach 145, where the window stays while the button is
    // held; pressing again adds no second timer.
    std::vector<int> alphas;
    for (int i = 0; i < 13; ++i) {
        f.FadeTick(1);
        alphas.push_back(f.Alpha());
    }
    EXPECT_EQ(alphas,
              (std::vector<int>{245, 235, 225, 215, 205, 195, 185, 175, 165, 155, 145, 145, 145}));
    f.FormMouseDown(Qt::LeftButton, Qt::NoModifier, false, QPoint(10, 10));
    EXPECT_EQ(f.Timer().Count(), 1u);

    // Released: back up to exactly 255, then the timer ends.
    f.FormMouseUp();
    EXPECT_FALSE(f.Fading());
    int ticks = 0;
    while (f.FadeTick(1))
        ++ticks;
    EXPECT_EQ(ticks, 11);
    EXPECT_EQ(f.Alpha(), 255);
    EXPECT_EQ(f.Timer().Count(), 0u);
    EXPECT_DOUBLE_EQ(f.windowOpacity(), 1.0);

    // With Shift held, or with the right button, neither fading nor moving;
    // the right button still takes the drag origin.
    const QPoint before = f.pos();
    f.FormMouseDown(Qt::LeftButton, Qt::ShiftModifier, false, QPoint(5, 5));
    f.FormMouseMove(Qt::LeftButton, Qt::ShiftModifier, QPoint(50, 50));
    EXPECT_FALSE(f.Fading());
    EXPECT_EQ(f.pos(), before);
    f.FormMouseDown(Qt::RightButton, Qt::NoModifier, false, QPoint(40, 40));
    f.FormMouseMove(Qt::RightButton, Qt::NoModifier, QPoint(60, 60));
    EXPECT_FALSE(f.Fading());
    EXPECT_EQ(f.pos(), before);
    f.FormMouseMove(Qt::LeftButton, Qt::NoModifier, QPoint(41, 42));
    EXPECT_EQ(f.pos(), before + QPoint(1, 2));
    // A double click's press drags but does not fade.
    f.FormMouseDown(Qt::LeftButton, Qt::NoModifier, true, QPoint(5, 5));
    EXPECT_FALSE(f.Fading());
    EXPECT_EQ(f.Timer().Count(), 0u);

    // The fade really runs on the window's timer.
    f.FormMouseDown(Qt::LeftButton, Qt::NoModifier, false, QPoint(10, 10));
    ASSERT_TRUE(ProcessUntil([&] { return f.Alpha() == 145; }, 5));
    f.FormMouseUp();
    ASSERT_TRUE(ProcessUntil([&] { return f.Timer().Count() == 0; }, 5));
    EXPECT_EQ(f.Alpha(), 255);
}

TEST(VeskForm, APressOnAButtonNeverDragsTheWindow) {
    const std::string button = "[Button:Go]\nDefault='go.png'\nLeft=50 Top=40\n";
    WindowApp app(WithBackground("bg.png", Encode(Solid(200, 100, Qt::gray), "PNG"), "none", button)
                      .Add("go.png", Encode(Solid(40, 20, Qt::green), "PNG")));
    TVeskForm& f = *app.form;
    f.move(100, 100);
    f.show();
    QWidget* go = f.childAt(60, 50);
    ASSERT_NE(go, nullptr);
    const QPoint start = f.pos();
    const auto send = [](QWidget* To, QEvent::Type Type, QPoint At, Qt::MouseButtons Held) {
        QMouseEvent e(Type, At, To->mapToGlobal(At), Qt::LeftButton, Held, Qt::NoModifier);
        QApplication::sendEvent(To, &e);
    };
    // A drag from the background, released.
    send(&f, QEvent::MouseButtonPress, QPoint(150, 80), Qt::LeftButton);
    send(&f, QEvent::MouseMove, QPoint(160, 85), Qt::LeftButton);
    send(&f, QEvent::MouseButtonRelease, QPoint(160, 85), Qt::NoButton);
    EXPECT_EQ(f.pos(), start + QPoint(10, 5));
    // Then a press on the button and a hand that moves a pixel: the window
    // stays where it is, whatever origin an earlier press left.
    send(go, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton);
    EXPECT_FALSE(f.Dragging());
    send(go, QEvent::MouseMove, QPoint(11, 11), Qt::LeftButton);
    EXPECT_EQ(f.pos(), start + QPoint(10, 5));
    send(go, QEvent::MouseButtonRelease, QPoint(11, 11), Qt::NoButton);
    // A move with the button held but no press on the window drags nothing.
    f.FormMouseMove(Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
    EXPECT_EQ(f.pos(), start + QPoint(10, 5));
}

TEST(VeskForm, TabGoesFromButtonToButtonOnly) {
    TempDir site;
    WriteFile(site / "news.html", "<html><body style='background: #102030'>"
                                  "<a href='#'>a link</a> <a href='#'>another</a></body></html>");
    const std::string controls = "[Button:A]\nDefault='a.png'\nLeft=10 Top=10\n"
                                 "[NoticeBox:News]\nURL='file://" +
                                 site.path() +
                                 "/news.html'\n"
                                 "Left=10 Top=40 Width=150 Height=50\n"
                                 "[Button:Start]\nDefault='a.png'\nLeft=60 Top=10\nHook='Start'\n"
                                 "[Button:B]\nDefault='a.png'\nLeft=110 Top=10\n";
    WindowApp app(
        WithBackground("bg.png", Encode(Solid(200, 100, Qt::gray), "PNG"), "none", controls)
            .Add("a.png", Encode(Solid(40, 20, Qt::green), "PNG")));
    TVeskForm& f = *app.form;
    f.show();
    QApplication::setActiveWindow(&f);
    auto* box = app.main->InterfaceManager->NoticeBox("NEWS");
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(ProcessUntil([&] { return box->isVisible(); }, 30));
    // Nothing has the keyboard but the window: Enter would press Start,
    // which is still hidden.
    EXPECT_EQ(QApplication::focusWidget(), &f);
    const auto key = [](int Key, Qt::KeyboardModifiers Mods = Qt::NoModifier) {
        QWidget* to = QApplication::focusWidget();
        QKeyEvent e(QEvent::KeyPress, Key, Mods);
        QApplication::sendEvent(to, &e);
    };
    const auto focused = [] {
        QWidget* w = QApplication::focusWidget();
        return w ? w->objectName().toStdString() : std::string("none");
    };
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) {
        key(Qt::Key_Tab);
        order.push_back(focused());
    }
    // The hidden Start button and the notice page are passed by.
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "A", "B"}));
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), "A");
    EXPECT_TRUE(f.isVisible());
}

TEST(VeskForm, WithoutDragHandlingOrFadeNothingMoves) {
    Skin s;
    s.Add("config.ini", "[Config:Main]\nStatusFile='s.dat'\n[Config:Window]\nStyle='none'\n"
                        "Background='bg.png'\n")
        .Picture("bg.png", Solid(50, 50, Qt::gray), "PNG");
    WindowApp app(s);
    TVeskForm& f = *app.form;
    const QPoint before = f.pos();
    f.FormMouseDown(Qt::LeftButton, Qt::NoModifier, false, QPoint(10, 10));
    f.FormMouseMove(Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
    EXPECT_FALSE(f.Fading());
    EXPECT_EQ(f.pos(), before);
}

TEST(VeskForm, RefusesToCloseWhileLockedAndStartsTheRunOnce) {
    WindowApp app(WithBackground("bg.png", Encode(Solid(80, 60, Qt::gray), "PNG")));
    TVeskForm& f = *app.form;
    ASSERT_NE(app.main->InterfaceManager, nullptr);
    EXPECT_FALSE(f.WorkerStarted());
    f.show();
    EXPECT_TRUE(f.WorkerStarted());
    EXPECT_TRUE(app.main->Context().MainWorker->Started());
    f.hide();
    f.show(); // a second show starts nothing more

    SetUILocked(true);
    EXPECT_FALSE(f.close());
    EXPECT_TRUE(f.isVisible());
    EXPECT_NE(app.main->InterfaceManager, nullptr);
    SetUILocked(false);
    EXPECT_TRUE(f.close());
    EXPECT_FALSE(f.isVisible());
    // Closing releases the control builder (the controls stay with the
    // window).
    EXPECT_EQ(app.main->InterfaceManager, nullptr);
}

} // namespace
