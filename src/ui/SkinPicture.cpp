/*
 * Finds the decoder for a skin picture from its path, reads the entry from the configuration
 * container and decodes it with Qt's image reader. LoadSkinPicture runs the three steps in turn
 * and records, as Problem text, the first one that failed.
 */
#include "ui/SkinPicture.h"

#include "config/LibConfigStream.h"
#include "platform/CodePage.h"
#include "platform/Streams.h"

#include <QBuffer>
#include <QImageReader>

namespace vesk {

std::string PictureExtension(const std::string& Path) {
    const size_t dot = Path.find_last_of('.');
    const size_t sep = Path.find_last_of("/\\");
    // A dot before the last separator belongs to a folder name, so 'skin.d/button' has no
    // extension, while 'a/B.PNG' gives '.png'.
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {};
    return LowerAZ(Path.substr(dot));
}

TPictureFormat PictureFormatFor(const std::string& Path, TPictureKinds Kind) {
    const std::string ext = PictureExtension(Path);
    if (ext == ".png") return pfPNG;
    if (ext == ".jpg") return pfJPEG;
    if (ext == ".jpeg" && Kind == pkProgressBar) return pfJPEG;
    if (ext == ".bmp" && Kind != pkButton) return pfBMP;
    return pfNone;
}

bool ReadSkinFile(TConfStream* Conf, const std::string& Path, QByteArray& Out) {
    if (!Conf || Path.empty()) return false;
    TMemoryStream m;
    try {
        // The path is passed through Utf8ToAnsi before the lookup. An exception thrown by Get
        // counts as an absent entry.
        if (!Conf->Get(Utf8ToAnsi(Path), m)) return false;
    } catch (const std::exception&) {
        return false; // a damaged entry reads as a missing one
    }
    Out = QByteArray(reinterpret_cast<const char*>(m.Memory()), static_cast<qsizetype>(m.Size()));
    return true;
}

QImage DecodeSkinPicture(const QByteArray& Bytes, TPictureFormat Format) {
    const char* fmt = nullptr;
    switch (Format) {
    case pfJPEG:
        fmt = "JPEG";
        break;
    case pfPNG:
        fmt = "PNG";
        break;
    case pfBMP:
        fmt = "BMP";
        break;
    case pfNone:
        return {};
    }
    if (Bytes.isEmpty()) return {};
    QBuffer buffer;
    buffer.setData(Bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, fmt);
    // The format comes only from the extension, so PNG bytes under a '.jpg' name fail instead of
    // decoding.
    reader.setDecideFormatFromContent(false);
    // EXIF orientation is not applied; pixels come out as stored.
    reader.setAutoTransform(false);
    QImage image;
    if (!reader.read(&image)) return {};
    return image;
}

TPictureResult LoadSkinPicture(TConfStream* Conf, const std::string& Path, TPictureKinds Kind) {
    TPictureResult r;
    r.Format = PictureFormatFor(Path, Kind);
    r.Found = ReadSkinFile(Conf, Path, r.Bytes);
    // Found is tested before the format, so a missing entry is reported as missing whatever its
    // extension.
    if (!r.Found) {
        r.Problem = "'" + Path + "' is missing from the container";
        return r;
    }
    if (r.Format == pfNone) {
        r.Problem = "'" + Path + "' has an extension this control does not show";
        return r;
    }
    r.Image = DecodeSkinPicture(r.Bytes, r.Format);
    if (r.Image.isNull()) {
        // Indexed by TPictureFormat; pfNone never reaches this point because it returned above.
        static const char* names[] = {"", "JPEG", "PNG", "bitmap"};
        r.Problem = "'" + Path + "' is no readable " + names[r.Format] + " picture";
    }
    return r;
}

} // namespace vesk
