/*
 * Runs one progress bar in one of two modes, chosen at construction and never changed: a colour
 * mode built on a QProgressBar styled with the bar colour, or an image mode of two labels on the
 * owner window, a back picture with a front picture over it whose width is cut to the completed
 * share. Setters store their value and then push it to whichever parts exist. Position goes
 * through Place, and explicit sizes reach only the colour bar, since image mode takes its size
 * from the loaded picture. Parts and total go through SyncClassic or Refill, and failed picture
 * loads are recorded in LastError.
 */
#include "ui/VeskProgressbar.h"

#include "ui/SkinPicture.h"

#include <QLabel>
#include <QProgressBar>
#include <QWidget>

namespace vesk {

namespace {
// Colours are stored as 0x00BBGGRR, so the low byte is red: 0x0000FF00 gives green and 0x00FF0000
// gives blue.
QColor FromBGR(uint32_t C) {
    return QColor(int(C & 0xFF), int((C >> 8) & 0xFF), int((C >> 16) & 0xFF));
}

// Each part starts at 0x0 and so shows nothing until a picture is loaded; mouse transparency lets
// clicks reach the window beneath.
QLabel* MakeImagePart(QWidget* Owner) {
    auto* l = new QLabel(Owner);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setScaledContents(false); // the fill is cut, never stretched
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    l->setAttribute(Qt::WA_TranslucentBackground);
    l->setAutoFillBackground(false);
    l->resize(0, 0);
    l->show();
    return l;
}
} // namespace

TVeskProgressbar::TVeskProgressbar(QWidget* AOwner, bool AUseImage, TConfStream* Conf)
    : QObject(AOwner), fConf(Conf), fUseImage(AUseImage) {
    if (fUseImage) {
        fBack = MakeImagePart(AOwner);
        fFront = MakeImagePart(AOwner); // made second: lies above the track
    } else {
        fClassic = new QProgressBar(AOwner);
        fClassic->setTextVisible(false);
        // With both counters still 0 this sets the range 0..1 at value 0, so the bar starts empty.
        SyncClassic();
        fClassic->setAttribute(Qt::WA_TransparentForMouseEvents);
        fClassic->resize(0, 0);
        // Applies the style sheet at once, with a black chunk, until the skin sets its colour.
        SetBarColor(0);
        fClassic->show();
    }
}

TVeskProgressbar::~TVeskProgressbar() = default;

void TVeskProgressbar::SetName(const std::string& AName) {
    fName = AName;
    setObjectName(QString::fromStdString(AName));
}

void TVeskProgressbar::SetVisible(bool Value) {
    fVisible = Value;
    if (fClassic) fClassic->setVisible(Value);
    if (fBack) fBack->setVisible(Value);
    if (fFront) fFront->setVisible(Value);
}

void TVeskProgressbar::SetWidth(int32_t Value) {
    fWidth = Value;
    // Negative sizes are drawn as 0. In image mode only fWidth changes, and Refill cuts the fill
    // from it.
    if (fClassic) fClassic->resize(std::max(0, fWidth), std::max(0, fHeight));
}

void TVeskProgressbar::SetHeight(int32_t Value) {
    fHeight = Value;
    if (fClassic) fClassic->resize(std::max(0, fWidth), std::max(0, fHeight));
}

void TVeskProgressbar::SetLeft(int32_t Value) {
    fLeft = Value;
    Place();
}

void TVeskProgressbar::SetTop(int32_t Value) {
    fTop = Value;
    Place();
}

// All parts share one origin, so the front picture lies exactly over the back one.
void TVeskProgressbar::Place() {
    if (fClassic) fClassic->move(fLeft, fTop);
    if (fBack) fBack->move(fLeft, fTop);
    if (fFront) fFront->move(fLeft, fTop);
}

void TVeskProgressbar::SetBarColor(uint32_t Value) {
    fBarColor = Value;
    // In image mode the colour is only stored.
    if (!fClassic) return;
    // A flat bar in the operator's colour on the window's plain face.
    fClassic->setStyleSheet(
        QStringLiteral("QProgressBar { border: 1px solid palette(mid); background: palette(window);"
                       " border-radius: 0px; }"
                       "QProgressBar::chunk { background-color: %1; margin: 0px; }")
            .arg(FromBGR(Value).name()));
}

void TVeskProgressbar::SetBackImage(const std::string& Path) {
    if (Path.empty()) return;
    fBackImage = Path;
    // In colour mode the path is kept but no picture is loaded.
    if (fUseImage) LoadImage(fBack, Path);
}

void TVeskProgressbar::SetBarImage(const std::string& Path) {
    if (Path.empty()) return;
    fBarImage = Path;
    if (!fUseImage) return;
    LoadImage(fFront, Path);
    // A new fill picture starts empty.
    SetPartsComplete(0);
}

void TVeskProgressbar::LoadImage(QLabel* Target, const std::string& Path) {
    TPictureResult r = LoadSkinPicture(fConf, Path, pkProgressBar);
    // A found file of a format this bar does not load changes nothing and records no error.
    if (r.Format == pfNone && r.Found) return; // other extensions load nothing
    if (r.Image.isNull()) {
        // The bar keeps its size and shows nothing for this part.
        fLastError = "progress bar " + fName + ": " + r.Problem;
        return;
    }
    Target->setPixmap(QPixmap::fromImage(r.Image));
    Target->resize(r.Image.size());
    // The picture's size becomes the bar's size, so the fill is cut from the width of whichever
    // picture was loaded last.
    fWidth = r.Image.width();
    fHeight = r.Image.height();
}

void TVeskProgressbar::SetPartsComplete(uint32_t Value) {
    fPartsComplete = Value;
    if (fUseImage)
        Refill();
    else
        SyncClassic();
}

void TVeskProgressbar::SetTotalParts(uint32_t Value) {
    fTotalParts = Value;
    if (fUseImage)
        Refill();
    else
        SyncClassic();
}

void TVeskProgressbar::SyncClassic() {
    if (!fClassic) return;
    // The bar shows parts of total, clamped to the total. A total of 0 shows
    // an empty bar (Qt would animate a busy bar for an empty range), and
    // totals past Qt's int range are scaled down together with the parts.
    uint64_t total = fTotalParts, parts = std::min(fPartsComplete, fTotalParts);
    // Example: a total of 4294967295 halves once to 2147483647, which fits; the parts are halved
    // too, so the shown share stays about the same.
    while (total > uint64_t(INT32_MAX)) {
        total >>= 1;
        parts >>= 1;
    }
    if (total == 0) {
        fClassic->setRange(0, 1);
        fClassic->setValue(0);
        return;
    }
    fClassic->setRange(0, int(total));
    fClassic->setValue(int(parts));
}

void TVeskProgressbar::Refill() {
    // The stored parts are clamped too, so PartsComplete never reads above the total afterwards.
    if (fTotalParts < fPartsComplete) fPartsComplete = fTotalParts;
    int w = 0;
    if (fTotalParts > 0)
        w = int(uint64_t(fPartsComplete) * uint64_t(std::max(0, fWidth)) / fTotalParts);
    if (fFront) fFront->resize(w, fFront->height());
}

int TVeskProgressbar::FillWidth() const {
    if (fFront) return fFront->width();
    // Colour mode estimates the chunk from range and value: a 102-pixel bar has 100 inner pixels,
    // so value 50 of range 0..200 gives 25.
    if (!fClassic || fClassic->maximum() <= fClassic->minimum()) return 0;
    const int inner = std::max(0, fClassic->width() - 2); // inside the 1-pixel frame
    const qint64 range = qint64(fClassic->maximum()) - fClassic->minimum();
    return int(qint64(inner) * (fClassic->value() - fClassic->minimum()) / range);
}

} // namespace vesk
