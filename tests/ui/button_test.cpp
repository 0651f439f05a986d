// Skinned buttons: the pictures shown in each state as the pointer moves,
// presses and releases, and the disabled picture of a PNG compared pixel by
// pixel with values worked out here from the desaturation and fading rules,
// for every PNG colour type.
#include "PngWriter.h"
#include "QtTestEnv.h"
#include "SkinFiles.h"

#include "config/LibConfigStream.h"
#include "ui/PngEffects.h"
#include "ui/VeskButton.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QWidget>

#include <array>
#include <cmath>

using namespace vesk;
using vesktest::EncodePng;
using vesktest::TempDir;
using vesktest::TPngImage;

namespace {

// round(x) to the nearest integer, ties to even (the default rounding mode).
int RoundEven(double X) {
    return static_cast<int>(std::nearbyint(X));
}

// The grey value and the recoloured channel with amount 255, written the way
// the rules state them: 0.3 R + 0.59 G + 0.11 B, then c/256*(255-A) +
// g/256*(A+1). Dividing the integer sums keeps every tie exact.
int Grey(int R, int G, int B) {
    return RoundEven((30.0 * R + 59.0 * G + 11.0 * B) / 100.0) & 0xFF;
}
int Recolour(int C, int G, int A) {
    return (RoundEven(C * (255.0 - A) / 256.0) + RoundEven(G * (A + 1.0) / 256.0)) & 0xFF;
}
int Faded(int Alpha, int A) {
    return RoundEven(Alpha * (A + 1.0) / 256.0);
}

struct TRGBA {
    int R, G, B, A;
};

using TSkin = vesktest::TSkinFolder;
using vesktest::Encode;
using vesktest::Solid;

void Enter(QWidget* W) {
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(W, &e);
}
void Leave(QWidget* W) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(W, &e);
}
void Mouse(QWidget* W, QEvent::Type T, Qt::MouseButton B, QPoint At = {2, 2}) {
    const Qt::MouseButtons held = T == QEvent::MouseButtonPress ? B : Qt::NoButton;
    QMouseEvent e(T, QPointF(At), W->mapToGlobal(QPointF(At)), B, held, Qt::NoModifier);
    QApplication::sendEvent(W, &e);
}

} // namespace

// ---------------------------------------------------------------------------
// The disabled picture of PNG buttons, one case per colour type.

struct TDisabledCase {
    const char* Name;
    TPngImage Png;
    // The expected disabled pixels, in the picture's order.
    std::vector<TRGBA> Expected;
};

std::vector<TDisabledCase> DisabledCases() {
    std::vector<TDisabledCase> cases;
    // Colours whose grey value is a tie (150 -> 1.5 -> 2, 450 -> 4.5 -> 4)
    // and ordinary ones.
    const std::vector<std::array<int, 3>> colours = {{5, 0, 0},       {15, 0, 0}, {200, 120, 40},
                                                     {255, 255, 255}, {0, 0, 0},  {17, 250, 3}};

    auto desat = [](int R, int G, int B) {
        const int g = Grey(R, G, B);
        return std::array<int, 3>{Recolour(R, g, 255), Recolour(G, g, 255), Recolour(B, g, 255)};
    };

    { // palette without transparency: every pixel opaque, so alpha becomes 127
        TDisabledCase c{"palette", {}, {}};
        c.Png.Width = int(colours.size());
        c.Png.Height = 1;
        c.Png.ColorType = PNG_COLOR_TYPE_PALETTE;
        for (size_t i = 0; i < colours.size(); ++i) {
            c.Png.Palette.push_back(
                {png_byte(colours[i][0]), png_byte(colours[i][1]), png_byte(colours[i][2])});
            c.Png.Samples.push_back(unsigned(i));
            auto d = desat(colours[i][0], colours[i][1], colours[i][2]);
            c.Expected.push_back({d[0], d[1], d[2], 127});
        }
        cases.push_back(c);
    }
    { // palette, 2 bits per index, one fully transparent entry (bit transparency)
        TDisabledCase c{"palette-2bit-keyed", {}, {}};
        c.Png.Width = 4;
        c.Png.Height = 2;
        c.Png.BitDepth = 2;
        c.Png.ColorType = PNG_COLOR_TYPE_PALETTE;
        c.Png.Palette = {{255, 0, 255}, {200, 120, 40}, {5, 0, 0}, {10, 20, 30}};
        c.Png.PaletteAlpha = {0};
        c.Png.Samples = {0, 1, 2, 3, 3, 2, 1, 0};
        for (unsigned s : c.Png.Samples) {
            const png_color& e = c.Png.Palette[s];
            auto d = desat(e.red, e.green, e.blue);
            c.Expected.push_back({d[0], d[1], d[2], s == 0 ? 0 : 127});
        }
        cases.push_back(c);
    }
    { // palette with partly transparent entries: transparent stays
      // transparent, partial alpha is faded like an alpha channel
        TDisabledCase c{"palette-partial", {}, {}};
        c.Png.Width = 4;
        c.Png.Height = 1;
        c.Png.ColorType = PNG_COLOR_TYPE_PALETTE;
        c.Png.Palette = {{1, 2, 3}, {100, 150, 200}, {50, 60, 70}, {9, 9, 9}};
        c.Png.PaletteAlpha = {0, 128, 3};
        c.Png.Samples = {0, 1, 2, 3};
        const int alphas[] = {0, Faded(128, 127), Faded(3, 127), 127};
        for (unsigned s : c.Png.Samples) {
            const png_color& e = c.Png.Palette[s];
            auto d = desat(e.red, e.green, e.blue);
            c.Expected.push_back({d[0], d[1], d[2], alphas[s]});
        }
        cases.push_back(c);
    }
    { // grey: colours unchanged, alpha 127, the transparent grey value keyed
        TDisabledCase c{"grey-keyed", {}, {}};
        c.Png.Width = 4;
        c.Png.Height = 1;
        c.Png.ColorType = PNG_COLOR_TYPE_GRAY;
        c.Png.Samples = {0, 77, 128, 255};
        c.Png.HasKey = true;
        c.Png.Key.gray = 77;
        for (unsigned s : c.Png.Samples)
            c.Expected.push_back({int(s), int(s), int(s), s == 77 ? 0 : 127});
        cases.push_back(c);
    }
    { // grey at 2 bits: samples spread over 0..255
        TDisabledCase c{"grey-2bit", {}, {}};
        c.Png.Width = 4;
        c.Png.Height = 1;
        c.Png.BitDepth = 2;
        c.Png.ColorType = PNG_COLOR_TYPE_GRAY;
        c.Png.Samples = {0, 1, 2, 3};
        for (unsigned s : c.Png.Samples)
            c.Expected.push_back({int(s * 85), int(s * 85), int(s * 85), 127});
        cases.push_back(c);
    }
    { // grey with alpha: colours unchanged, alpha faded with exact rounding
        TDisabledCase c{"grey-alpha", {}, {}};
        c.Png.Width = 5;
        c.Png.Height = 1;
        c.Png.ColorType = PNG_COLOR_TYPE_GRAY_ALPHA;
        const int alphas[] = {255, 1, 3, 127, 0};
        for (int i = 0; i < 5; ++i) {
            c.Png.Samples.push_back(unsigned(i * 60));
            c.Png.Samples.push_back(unsigned(alphas[i]));
            c.Expected.push_back({i * 60, i * 60, i * 60, Faded(alphas[i], 127)});
        }
        cases.push_back(c);
    }
    { // true colour: grey values, an alpha channel added, opaque becomes 128
        TDisabledCase c{"rgb", {}, {}};
        c.Png.Width = int(colours.size());
        c.Png.Height = 1;
        for (auto& col : colours) {
            for (int k : col)
                c.Png.Samples.push_back(unsigned(k));
            auto d = desat(col[0], col[1], col[2]);
            c.Expected.push_back({d[0], d[1], d[2], 128});
        }
        cases.push_back(c);
    }
    { // true colour with a transparent colour: those pixels end transparent
        TDisabledCase c{"rgb-keyed", {}, {}};
        c.Png.Width = 3;
        c.Png.Height = 1;
        c.Png.Samples = {255, 0, 0, 200, 120, 40, 255, 0, 0};
        c.Png.HasKey = true;
        c.Png.Key.red = 255;
        auto d = desat(200, 120, 40);
        c.Expected = {{0, 0, 0, 0}, {d[0], d[1], d[2], 128}, {0, 0, 0, 0}};
        cases.push_back(c);
    }
    { // true colour with alpha
        TDisabledCase c{"rgba", {}, {}};
        c.Png.Width = 4;
        c.Png.Height = 1;
        c.Png.ColorType = PNG_COLOR_TYPE_RGB_ALPHA;
        const int alphas[] = {255, 254, 1, 100};
        for (int i = 0; i < 4; ++i) {
            const auto& col = colours[size_t(i) + 2];
            for (int k : col)
                c.Png.Samples.push_back(unsigned(k));
            c.Png.Samples.push_back(unsigned(alphas[i]));
            auto d = desat(col[0], col[1], col[2]);
            c.Expected.push_back({d[0], d[1], d[2], Faded(alphas[i], 127)});
        }
        cases.push_back(c);
    }
    { // 16 bits per sample: reduced to 8 bits, then as true colour
        TDisabledCase c{"rgb16", {}, {}};
        c.Png.Width = 2;
        c.Png.Height = 1;
        c.Png.BitDepth = 16;
        c.Png.Samples = {65535, 0, 32896, 514, 25700, 65535};
        auto to8 = [](unsigned V) { return int((V * 255 + 32767) / 65535); };
        for (int p = 0; p < 2; ++p) {
            auto d = desat(to8(c.Png.Samples[p * 3]), to8(c.Png.Samples[p * 3 + 1]),
                           to8(c.Png.Samples[p * 3 + 2]));
            c.Expected.push_back({d[0], d[1], d[2], 128});
        }
        cases.push_back(c);
    }
    return cases;
}

TEST(DisabledPngButton, PixelsFollowTheRulesForEveryColourType) {
    for (const TDisabledCase& c : DisabledCases()) {
        SCOPED_TRACE(c.Name);
        TSkin skin;
        const std::string bytes = EncodePng(c.Png);
        ASSERT_FALSE(bytes.empty());
        skin.Put("b.png", bytes);
        QWidget parent;
        TVeskButton button(&parent, &skin.Conf);
        button.SetResourceNormal("b.png");
        const QImage& off = button.Picture(TVeskButton::bpDisabled);
        ASSERT_FALSE(off.isNull());
        ASSERT_EQ(off.width() * off.height(), int(c.Expected.size()));
        for (int i = 0; i < int(c.Expected.size()); ++i) {
            const QRgb px =
                off.convertToFormat(QImage::Format_ARGB32).pixel(i % off.width(), i / off.width());
            const TRGBA& e = c.Expected[size_t(i)];
            SCOPED_TRACE("pixel " + std::to_string(i));
            EXPECT_EQ(qAlpha(px), e.A);
            if (e.A == 0) continue; // the colour of a transparent pixel is not seen
            EXPECT_EQ(qRed(px), e.R);
            EXPECT_EQ(qGreen(px), e.G);
            EXPECT_EQ(qBlue(px), e.B);
        }
        // The normal picture is the file as any decoder shows it.
        EXPECT_EQ(button.Picture(TVeskButton::bpNormal).size(), off.size());
    }
}

TEST(DisabledPngButton, FormulasAtOtherAmounts) {
    // A = 255 gives the grey value; A = 0 keeps most of the colour; results
    // past 255 wrap to 8 bits as the rule says.
    for (int c = 0; c < 256; c += 17)
        for (int g = 0; g < 256; g += 15) {
            EXPECT_EQ(DesaturateChannel(uint8_t(c), uint8_t(g), 255), g);
            EXPECT_EQ(DesaturateChannel(uint8_t(c), uint8_t(g), 0), Recolour(c, g, 0));
            EXPECT_EQ(DesaturateChannel(uint8_t(c), uint8_t(g), 100), Recolour(c, g, 100));
        }
    for (int r = 0; r < 256; r += 5)
        for (int b = 0; b < 256; b += 51)
            EXPECT_EQ(GreyValue(uint8_t(r), uint8_t(255 - r), uint8_t(b)), Grey(r, 255 - r, b));
}

TEST(DisabledPngButton, CorruptOrForeignBytesGiveNoPicture) {
    TSkin skin;
    TPngImage png;
    png.Width = 8;
    png.Height = 8;
    png.Samples.assign(8 * 8 * 3, 90);
    const std::string good = EncodePng(png);
    struct {
        const char* Name;
        std::string Bytes;
    } cases[] = {
        {"empty", ""},
        {"signature only", good.substr(0, 8)},
        {"cut in the data", good.substr(0, good.size() / 2)},
        {"flipped data",
         [&] {
             std::string b = good;
             for (size_t i = 40; i < b.size() - 12; ++i)
                 b[i] = char(b[i] ^ 0x5A);
             return b;
         }()},
        {"jpeg named png", Encode(Solid(4, 4, Qt::red), "JPEG")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.Name);
        skin.Put("bad.png", c.Bytes);
        QWidget parent;
        TVeskButton b(&parent, &skin.Conf);
        b.SetResourceNormal("bad.png");
        // Found in the container, so remembered, but nothing decodes.
        EXPECT_EQ(b.ResourceNormal(), "bad.png");
        EXPECT_TRUE(b.Picture(TVeskButton::bpDisabled).isNull());
        b.SetEnabled(false);
        EXPECT_EQ(b.Showing(), TVeskButton::bpNone);
        b.grab(); // paints without a picture
    }
}

// ---------------------------------------------------------------------------
// States of a button under the pointer.

struct TStateButton : ::testing::Test {
    TSkin Skin;
    QWidget Parent;
    TVeskButton* B = nullptr;
    int Clicks = 0;

    void SetUp() override {
        Skin.Put("n.png", Encode(Solid(40, 20, Qt::blue), "PNG"));
        Skin.Put("h.png", Encode(Solid(40, 20, Qt::green), "PNG"));
        Skin.Put("d.png", Encode(Solid(40, 20, Qt::red), "PNG"));
        Parent.resize(200, 100);
        B = new TVeskButton(&Parent, &Skin.Conf);
        B->SetResourceNormal("n.png");
        B->SetResourceHover("h.png");
        B->SetResourceDown("d.png");
        B->SetCallbackClick([this](TVeskButton*) { ++Clicks; });
        B->Init();
        Parent.show();
    }
    // The colour in the middle of what the button paints.
    QColor Painted() { return QColor(B->grab().toImage().pixel(20, 10)); }
};

TEST_F(TStateButton, PicturesFollowThePointer) {
    EXPECT_EQ(B->size(), QSize(40, 20)); // sized to its picture
    EXPECT_EQ(Painted(), QColor(Qt::blue));
    Enter(B);
    EXPECT_EQ(B->Showing(), TVeskButton::bpHover);
    EXPECT_EQ(Painted(), QColor(Qt::green));
    Mouse(B, QEvent::MouseButtonPress, Qt::LeftButton);
    EXPECT_EQ(B->Showing(), TVeskButton::bpDown);
    EXPECT_EQ(Painted(), QColor(Qt::red));
    Mouse(B, QEvent::MouseButtonRelease, Qt::LeftButton);
    // The click shows the normal picture before running the action; the
    // release shows the hover picture.
    EXPECT_EQ(Clicks, 1);
    EXPECT_EQ(B->Showing(), TVeskButton::bpHover);
    Leave(B);
    EXPECT_EQ(B->Showing(), TVeskButton::bpNormal);
}

TEST_F(TStateButton, RightButtonPressesButDoesNotClick) {
    Enter(B);
    Mouse(B, QEvent::MouseButtonPress, Qt::RightButton);
    EXPECT_EQ(B->Showing(), TVeskButton::bpDown);
    Mouse(B, QEvent::MouseButtonRelease, Qt::RightButton);
    EXPECT_EQ(B->Showing(), TVeskButton::bpHover);
    EXPECT_EQ(Clicks, 0);
}

TEST_F(TStateButton, ReleaseOutsideDoesNotClick) {
    Mouse(B, QEvent::MouseButtonPress, Qt::LeftButton);
    Mouse(B, QEvent::MouseButtonRelease, Qt::LeftButton, {100, 50});
    EXPECT_EQ(Clicks, 0);
}

TEST_F(TStateButton, DisabledIgnoresPointerAndClick) {
    B->SetEnabled(false);
    EXPECT_EQ(B->Showing(), TVeskButton::bpDisabled);
    const QImage before = B->grab().toImage();
    // Half-transparent grey over the parent's background.
    const QColor c(before.pixel(20, 10));
    EXPECT_EQ(c.red(), c.green());
    EXPECT_EQ(c.green(), c.blue());
    Enter(B);
    Mouse(B, QEvent::MouseButtonPress, Qt::LeftButton);
    Mouse(B, QEvent::MouseButtonRelease, Qt::LeftButton);
    Leave(B);
    EXPECT_EQ(B->Showing(), TVeskButton::bpDisabled);
    EXPECT_EQ(Clicks, 0);
    B->SetEnabled(true);
    EXPECT_EQ(B->Showing(), TVeskButton::bpNormal);
    // Disabling through the widget itself shows the disabled picture too.
    B->setEnabled(false);
    EXPECT_EQ(B->Showing(), TVeskButton::bpDisabled);
}

TEST_F(TStateButton, MissingPicturesLeaveTheButtonAsItWas) {
    B->SetResourceNormal("nothing.png");
    B->SetResourceHover("");
    EXPECT_EQ(B->ResourceNormal(), "n.png");
    EXPECT_EQ(B->ResourceHover(), "h.png");
    EXPECT_EQ(Painted(), QColor(Qt::blue));
}

TEST(Button, PictureKindsByExtension) {
    TSkin skin;
    const QImage pic = Solid(30, 10, QColor(200, 100, 50));
    skin.Put("a.jpg", Encode(pic, "JPEG"));
    skin.Put("A.JPG", Encode(pic, "JPEG"));
    skin.Put("a.jpeg", Encode(pic, "JPEG"));
    skin.Put("a.bmp", Encode(pic, "BMP"));
    skin.Put("a.png", Encode(pic, "PNG"));
    struct {
        const char* Path;
        bool Shows;
        bool DisabledLikeNormal;
    } cases[] = {
        {"a.jpg", true, true},    // the disabled JPEG button looks like the normal one
        {"A.JPG", true, true},    // the extension is compared in lower case
        {"a.jpeg", false, false}, // ".jpeg" is no button picture
        {"a.bmp", false, false},  // nor is a bitmap
        {"a.png", true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.Path);
        QWidget parent;
        TVeskButton b(&parent, &skin.Conf);
        b.SetResourceNormal(c.Path);
        EXPECT_EQ(!b.Picture(TVeskButton::bpNormal).isNull(), c.Shows);
        b.SetEnabled(false);
        if (c.DisabledLikeNormal) {
            EXPECT_EQ(b.Picture(TVeskButton::bpDisabled), b.Picture(TVeskButton::bpNormal));
        } else if (!c.Shows) {
            EXPECT_EQ(b.Showing(), TVeskButton::bpNone); // shows nothing at all
        }
    }
}
