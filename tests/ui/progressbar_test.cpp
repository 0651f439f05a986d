// Skinned progress bars in both modes: how much of the fill picture shows
// for a share of parts, clamping, the colour bar's chunk, and pictures that
// are missing, corrupt or of a kind the bar does not read.
#include "QtTestEnv.h"
#include "SkinFiles.h"

#include "ui/VeskLabel.h"
#include "ui/VeskProgressbar.h"

#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QWidget>

using namespace vesk;
using vesktest::Encode;
using vesktest::Solid;
using vesktest::TSkinFolder;

namespace {

// Puts a 400x20 black back picture and a yellow front picture of the same size in a skin folder,
// and uses a white 500x100 window. Make places a bar at (10, 40), so bar pixel (x, 10) is window
// pixel (10 + x, 50).
struct TImageBar : ::testing::Test {
    TSkinFolder Skin;
    QWidget Window;
    void SetUp() override {
        Skin.Put("back.png", Encode(Solid(400, 20, Qt::black), "PNG"));
        Skin.Put("front.png", Encode(Solid(400, 20, Qt::yellow), "PNG"));
        Window.resize(500, 100);
        Window.setStyleSheet("background: white");
    }
    // The colour the window shows at x on the bar's middle row.
    QColor At(const QImage& Shot, int X) { return QColor(Shot.pixel(10 + X, 40 + 10)); }
    // Passing true builds the picture-mode bar, which reads its pictures through Skin.Conf. Width
    // and height are then taken from those pictures.
    TVeskProgressbar* Make() {
        auto* bar = new TVeskProgressbar(&Window, true, &Skin.Conf);
        bar->SetLeft(10);
        bar->SetTop(40);
        bar->SetBackImage("back.png");
        bar->SetBarImage("front.png");
        Window.show();
        return bar;
    }
};

} // namespace

// Fill width is the truncated share of the 400-pixel front picture, for example 2 * 400 / 3 =
// 266.67, giving 266.
TEST_F(TImageBar, ShowsTheLeftShareOfTheFillPicture) {
    TVeskProgressbar* bar = Make();
    EXPECT_EQ(bar->Width(), 400); // taken from the picture
    EXPECT_EQ(bar->Height(), 20);
    struct {
        uint32_t Parts, Total;
        int Fill;
        uint32_t PartsAfter;
    } cases[] = {
        {1, 3, 133, 1},       // trunc(1/3 * 400)
        {0, 0, 0, 0},         // nothing to do: an empty fill
        {150, 100, 400, 100}, // parts past the total are lowered to it
        {5, 0, 0, 0},         // a total of 0 lowers the parts too
        {2, 3, 266, 2},
        {4000000000u, 4000000000u, 400, 4000000000u}, // large counts do not overflow
    };
    // For each case, the pixel just left of the fill edge must be yellow and the one at the edge
    // black. For 2/3 that puts yellow at x 265 and black at x 266.
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Parts) + "/" + std::to_string(c.Total));
        // The total is set first, so the parts are clamped against this case's total: 150 of 100
        // becomes 100, and 5 of 0 becomes 0.
        bar->SetTotalParts(c.Total);
        bar->SetPartsComplete(c.Parts);
        EXPECT_EQ(bar->FillWidth(), c.Fill);
        EXPECT_EQ(bar->PartsComplete(), c.PartsAfter);
        // Grabbing paints the window off screen, so the clipped front picture can be checked pixel
        // by pixel.
        const QImage shot = Window.grab().toImage();
        // An edge check is skipped when the fill is empty or full, since x = -1 or x = 400 lies
        // outside the bar.
        if (c.Fill > 0) {
            EXPECT_EQ(At(shot, c.Fill - 1), QColor(Qt::yellow));
        }
        if (c.Fill < 400) {
            EXPECT_EQ(At(shot, c.Fill), QColor(Qt::black));
        }
    }
}

// Loading a new fill picture resets the completed parts to 0 and takes the new picture's width.
// Afterwards, 5 of 10 on the 200-pixel picture shows 100 pixels.
TEST_F(TImageBar, NewFillPictureStartsEmpty) {
    TVeskProgressbar* bar = Make();
    bar->SetTotalParts(10);
    bar->SetPartsComplete(10);
    EXPECT_EQ(bar->FillWidth(), 400);
    Skin.Put("short.png", Encode(Solid(200, 20, Qt::cyan), "PNG"));
    bar->SetBarImage("short.png");
    EXPECT_EQ(bar->PartsComplete(), 0u);
    EXPECT_EQ(bar->FillWidth(), 0);
    EXPECT_EQ(bar->Width(), 200);
    bar->SetPartsComplete(5);
    EXPECT_EQ(bar->FillWidth(), 100);
    bar->SetBarImage(""); // an empty path changes nothing
    EXPECT_EQ(bar->BarImage(), "short.png");
}

TEST_F(TImageBar, VisibleHidesBothPictures) {
    TVeskProgressbar* bar = Make();
    bar->SetTotalParts(1);
    bar->SetPartsComplete(1);
    // Presses over the bar reach the window too.
    EXPECT_EQ(Window.childAt(QPoint(15, 45)), nullptr);
    // Hiding must hide both picture labels, so the window's white shows through at bar x 5.
    bar->SetVisible(false);
    EXPECT_FALSE(bar->ImageProgressBack()->isVisible());
    EXPECT_FALSE(bar->ImageProgressFront()->isVisible());
    EXPECT_EQ(At(Window.grab().toImage(), 5), QColor(Qt::white));
    bar->SetVisible(true);
    // With 1 of 1 complete, showing the bar again brings back the full yellow fill.
    EXPECT_EQ(At(Window.grab().toImage(), 5), QColor(Qt::yellow));
}

// The bar accepts JPEG and BMP files. A PNG named .gif keeps the width at 400 without an error, so
// the extension decides whether it loads. Missing or truncated files also keep 400 and set
// LastError.
TEST_F(TImageBar, PictureKindsAndBadPictures) {
    const QImage pic = Solid(64, 8, Qt::magenta);
    Skin.Put("a.JPEG", Encode(pic, "JPEG")); // loads in a bar, unlike a button
    Skin.Put("a.bmp", Encode(pic, "BMP"));
    Skin.Put("a.gif", Encode(pic, "PNG"));
    Skin.Put("corrupt.jpg", "\xFF\xD8\xFF\xE0 not really a JPEG");
    Skin.Put("corrupt.png", Encode(pic, "PNG").substr(0, 30));
    struct {
        const char* Path;
        int Width; // the bar's width afterwards: the picture's, or unchanged
        bool Error;
    } cases[] = {
        {"a.JPEG", 64, false},      {"a.bmp", 64, false},       {"a.gif", 400, false},
        {"missing.png", 400, true}, {"corrupt.jpg", 400, true}, {"corrupt.png", 400, true},
    };
    // A fresh bar is made for each case, so one case's width or error does not carry into the
    // next.
    for (auto& c : cases) {
        SCOPED_TRACE(c.Path);
        TVeskProgressbar* bar = Make();
        bar->SetName("Bar");
        bar->SetBarImage(c.Path);
        EXPECT_EQ(bar->Width(), c.Width);
        EXPECT_EQ(!bar->LastError().empty(), c.Error) << bar->LastError();
        bar->SetTotalParts(2);
        bar->SetPartsComplete(1);
        // At 1 of 2 the fill is half the resulting width: 32 for a loaded 64-pixel picture, and
        // 200 otherwise.
        EXPECT_EQ(bar->FillWidth(), c.Width / 2);
        Window.grab();
        delete bar;
    }
}

TEST(ColourBar, ChunkFollowsPartsInTheBarColour) {
    QWidget window;
    window.resize(300, 60);
    TVeskProgressbar bar(&window, false, nullptr);
    bar.SetWidth(202); // 200 pixels inside the frame
    bar.SetHeight(12);
    bar.SetLeft(10);
    bar.SetTop(20);
    bar.SetBarColor(0x00468ABE); // 0x00BBGGRR: red BE, green 8A, blue 46
    window.show();
    QProgressBar* q = bar.ClassicProgressBar();
    ASSERT_NE(q, nullptr);
    // In colour mode the bar is a QProgressBar at exactly the given geometry, and there is no
    // front picture.
    EXPECT_EQ(q->geometry(), QRect(10, 20, 202, 12));
    EXPECT_EQ(bar.ImageProgressFront(), nullptr);

    struct {
        uint32_t Total, Parts;
        int Fill;
    } cases[] = {{100, 50, 100},  {0, 0, 0},  {0, 30, 0},
                 {500, 700, 200}, {3, 1, 66}, {4000000000u, 1000000000u, 50}};
    // The fill is the truncated share of the 200 inner pixels. 1/3 gives 66, 700 of 500 clamps to
    // 200, and 1e9 of 4e9 gives 50 without overflowing 32 bits.
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Parts) + "/" + std::to_string(c.Total));
        bar.SetTotalParts(c.Total);
        bar.SetPartsComplete(c.Parts);
        EXPECT_EQ(bar.FillWidth(), c.Fill);
        const QImage shot = window.grab().toImage();
        // The chunk colour is checked in the middle of the fill on row 26, inside the 12-pixel bar
        // that starts at y 20. x 11 is the first pixel past the left frame.
        if (c.Fill > 2) {
            EXPECT_EQ(QColor(shot.pixel(11 + c.Fill / 2, 26)), QColor(0xBE, 0x8A, 0x46));
        }
        // Five pixels past the fill edge must not be the bar colour. The check is skipped near the
        // full 200, where that point would reach the frame.
        if (c.Fill < 190) {
            EXPECT_NE(QColor(shot.pixel(11 + c.Fill + 5, 26)), QColor(0xBE, 0x8A, 0x46));
        }
    }
    // An empty total never turns into Qt's animated busy bar.
    bar.SetTotalParts(0);
    // Qt shows a busy indicator when minimum equals maximum, so a total of 0 must still leave a
    // range.
    EXPECT_LT(q->minimum(), q->maximum());
}

// A zero width and a negative height give a 0x0 QProgressBar with a fill of 0, even at 5 of 10.
// The grab checks that painting such a bar still completes.
TEST(ColourBar, ZeroSizeAndNegativeValuesDrawNothing) {
    QWidget window;
    window.resize(50, 50);
    TVeskProgressbar bar(&window, false, nullptr);
    bar.SetWidth(0);
    bar.SetHeight(-5);
    bar.SetTotalParts(10);
    bar.SetPartsComplete(5);
    window.show();
    EXPECT_EQ(bar.ClassicProgressBar()->size(), QSize(0, 0));
    EXPECT_EQ(bar.FillWidth(), 0);
    window.grab();
}

// The caption's markup stays literal text. The label lets presses through to the window and draws
// no background of its own.
TEST(Label, TransparentPlainTextThatSizesItself) {
    QWidget window;
    window.resize(300, 60);
    window.setStyleSheet("background: rgb(10, 200, 30)");
    auto* label = new TVeskLabel(&window);
    label->resize(100, 13);
    label->SetCaption("<b>not bold</b>");
    window.show();
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // A press over the label reaches the window (which drags itself).
    EXPECT_EQ(window.childAt(label->geometry().center()), nullptr);
    // The background shows through where there is no text.
    EXPECT_EQ(QColor(window.grab().toImage().pixel(98, 11)), QColor(10, 200, 30));
    EXPECT_EQ(label->width(), 100);
    // Auto-resize widens the label to fit its caption, beyond 60 pixels for this text, and narrows
    // it again for a shorter one.
    label->SetAutoResize(true);
    const int wide = label->width();
    EXPECT_GT(wide, 60);
    label->SetCaption("x");
    EXPECT_LT(label->width(), wide);
}

// ElideStatusText cuts the name and keeps a trailing bracketed speed when there is room for it.
// Each case checks the width bound, the expected start and end, and that an ellipsis (U+2026)
// appears whenever text was cut.
TEST(Label, ALongStatusEndsInAnEllipsisAndKeepsTheSpeedInView) {
    const QFontMetrics fm{QFont()};
    const QString speed = QStringLiteral(" [512 KB/S]");
    const QString name = QStringLiteral("Downloading 2026-12-13_a_rather_long_patch_name.gpf");
    const QString status = name + speed;
    // Two thirds of the full width leaves room for the speed and part of the name.
    const int narrow = fm.horizontalAdvance(status) * 2 / 3;
    struct {
        const char* What;
        QString Text;
        int Width;
        QString Begins, Ends;
    } cases[] = {
        {"fits", status, fm.horizontalAdvance(status) + 1, status, status},
        {"speed kept", status, narrow, QStringLiteral("Downloading"), speed},
        {"no speed", name, fm.horizontalAdvance(name) / 2, QStringLiteral("Downloading"),
         QString(QChar(0x2026))},
        {"too narrow for the speed", status, fm.horizontalAdvance(speed), QString(),
         QString(QChar(0x2026))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const QString shown = ElideStatusText(c.Text, fm, c.Width);
        EXPECT_LE(fm.horizontalAdvance(shown), c.Width) << shown.toStdString();
        EXPECT_TRUE(shown.startsWith(c.Begins)) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(c.Ends)) << shown.toStdString();
        if (c.Text != shown) {
            EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        }
    }

    // The label draws just that text, and still holds the whole one.
    QWidget window;
    window.resize(400, 60);
    auto* label = new TVeskLabel(&window);
    auto* same = new TVeskLabel(&window);
    for (TVeskLabel* l : {label, same}) {
        l->resize(narrow, 16);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    same->move(0, 20);
    label->SetCaption(status);
    same->SetCaption(ElideStatusText(status, fm, narrow));
    window.show();
    EXPECT_EQ(label->text(), status);
    // text() keeps the full caption, yet the label's pixels equal those of a label given the
    // elided string at the same width. So the label elides only when drawing.
    EXPECT_EQ(label->grab().toImage(), same->grab().toImage());
}
