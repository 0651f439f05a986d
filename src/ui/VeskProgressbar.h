#pragma once
// A progress bar of the skin: a plain colour bar, or a fill picture drawn
// over a track picture and cut to the share of parts completed. It is no
// widget itself: it places its parts on the window it is made for.
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QProgressBar>

#include <cstdint>
#include <string>

namespace vesk {

class TConfStream;
class TSection;

class TVeskProgressbar : public QObject {
    Q_OBJECT
public:
    // UseImage fixes the mode for good: pictures (true) or a colour bar.
    // Pictures are read from Conf (not owned).
    TVeskProgressbar(QWidget* AOwner, bool AUseImage, TConfStream* Conf);
    ~TVeskProgressbar() override;

    bool UseImage() const { return fUseImage; }

    void SetVisible(bool Value);
    bool Visible() const { return fVisible; }
    void SetWidth(int32_t Value);
    void SetHeight(int32_t Value);
    void SetLeft(int32_t Value);
    void SetTop(int32_t Value);
    int32_t Width() const { return fWidth; }
    int32_t Height() const { return fHeight; }
    int32_t Left() const { return fLeft; }
    int32_t Top() const { return fTop; }

    // Colours in the layout 0x00BBGGRR. Only the bar colour is drawn.
    void SetBarColor(uint32_t Value);
    void SetBarColorStop(uint32_t Value) { fBarColorStop = Value; }
    void SetBackColor(uint32_t Value) { fBackColor = Value; }
    void SetBackColorStop(uint32_t Value) { fBackColorStop = Value; }
    uint32_t BarColor() const { return fBarColor; }
    uint32_t BarColorStop() const { return fBarColorStop; }
    uint32_t BackColor() const { return fBackColor; }
    uint32_t BackColorStop() const { return fBackColorStop; }

    // Container paths; an empty path changes nothing. The fill picture's
    // setter also sets PartsComplete to 0.
    void SetBackImage(const std::string& Path);
    void SetBarImage(const std::string& Path);
    const std::string& BackImage() const { return fBackImage; }
    const std::string& BarImage() const { return fBarImage; }

    void SetPartsComplete(uint32_t Value);
    void SetTotalParts(uint32_t Value);
    uint32_t PartsComplete() const { return fPartsComplete; }
    uint32_t TotalParts() const { return fTotalParts; }

    // The bar object's own enabled state; its visible parts are unaffected.
    void SetEnabled(bool Value) { fEnabled = Value; }
    bool Enabled() const { return fEnabled; }

    const std::string& Name() const { return fName; }
    void SetName(const std::string& AName);

    // Width in pixels of the visible fill (image mode: the front picture's
    // shown width; colour bar mode: the chunk the bar paints).
    int FillWidth() const;
    // The parts placed on the window; null in the other mode.
    QProgressBar* ClassicProgressBar() const { return fClassic; }
    QLabel* ImageProgressFront() const { return fFront; }
    QLabel* ImageProgressBack() const { return fBack; }

    // The last picture that could not be loaded, and why (empty: none).
    const std::string& LastError() const { return fLastError; }

    // The configuration section the bar was made from (not owned).
    TSection* Data = nullptr;

private:
    void LoadImage(QLabel* Target, const std::string& Path);
    void Place();
    void Refill();
    void SyncClassic();

    TConfStream* fConf;
    bool fVisible = true;
    bool fUseImage;
    bool fEnabled = true;
    QPointer<QProgressBar> fClassic;
    QPointer<QLabel> fFront;
    QPointer<QLabel> fBack;
    int32_t fWidth = 0, fHeight = 0, fTop = 0, fLeft = 0;
    uint32_t fBackColor = 0, fBackColorStop = 0, fBarColor = 0, fBarColorStop = 0;
    std::string fBackImage, fBarImage;
    uint32_t fPartsComplete = 0, fTotalParts = 0;
    std::string fName;
    std::string fLastError;
};

} // namespace vesk
