#pragma once
// Pictures of the skin: entries of the configuration container decoded by
// the extension of their name, as the controls and the window choose them.
#include <QByteArray>
#include <QImage>

#include <string>

namespace vesk {

class TConfStream;

// Which decoders a control accepts for a container path.
enum TPictureKinds : uint8_t {
    pkButton,      // ".jpg" and ".png"
    pkProgressBar, // ".bmp", ".jpg", ".jpeg" and ".png"
    pkBackground,  // ".jpg", ".bmp" and ".png"
};

enum TPictureFormat : uint8_t { pfNone, pfJPEG, pfPNG, pfBMP };

// The lower-cased extension of a container path, with its dot (".png").
std::string PictureExtension(const std::string& Path);
// The decoder the extension selects for that kind of control; pfNone when
// the control shows nothing for it.
TPictureFormat PictureFormatFor(const std::string& Path, TPictureKinds Kind);

// Reads a container entry (UTF-8 path, "/" or "\" between folders). False
// when neither the container nor the loose-file fallback has it. A null
// container reads nothing.
bool ReadSkinFile(TConfStream* Conf, const std::string& Path, QByteArray& Out);

// Decodes bytes in the given format; a null image when they are no such
// picture (corrupt or empty data never raises).
QImage DecodeSkinPicture(const QByteArray& Bytes, TPictureFormat Format);

// Why a skin picture gave nothing: empty when it decoded.
struct TPictureResult {
    QImage Image;
    QByteArray Bytes;
    TPictureFormat Format = pfNone;
    bool Found = false; // the container (or a loose file) holds the path
    std::string Problem;
};
// Reads and decodes in one step, saying what went wrong.
TPictureResult LoadSkinPicture(TConfStream* Conf, const std::string& Path, TPictureKinds Kind);

} // namespace vesk
