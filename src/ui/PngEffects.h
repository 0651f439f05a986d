#pragma once
// The disabled look of a PNG button: desaturation and alpha fading computed
// on the PNG's own colour type (palette, grey, true colour, with or without
// alpha or a transparent colour), which a decoded QImage no longer knows.
#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

// A PNG decoded by libpng with its colour type kept: 8 bits per sample,
// palettes as indices, low bit depths unpacked, 16-bit samples reduced to
// their high byte after the transparent colour has been matched.
struct TPngPicture {
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint8_t ColorType = 0;             // PNG colour type: 0, 2, 3, 4 or 6
    uint8_t Channels = 0;              // samples per pixel in Pixels
    std::vector<uint8_t> Pixels;       // rows of Width * Channels bytes
    std::vector<uint8_t> Palette;      // colour type 3: R, G, B per entry
    std::vector<uint8_t> PaletteAlpha; // colour type 3 with tRNS: alpha per entry
    // Colour types 0 and 2 with a single transparent colour: one flag per
    // pixel, true where the pixel had exactly that colour in the file.
    std::vector<bool> Keyed;
    bool HasTransparentColor = false;
};

// Decodes a PNG; false (with a reason) for anything that is not one.
bool ReadPng(const QByteArray& Bytes, TPngPicture& Out, std::string* Why = nullptr);

// Recolours every colour towards its grey value by Amount (0 to 255); grey
// images are unchanged.
void Desaturate(TPngPicture& Png, int Amount);
// Fades the picture to Amount (0 to 255); grey and palette pictures become
// true colour with alpha, true colour gains an alpha channel.
void AlphaFade(TPngPicture& Png, int Amount);

// The picture as a QImage (ARGB32, not premultiplied).
QImage PngToImage(const TPngPicture& Png);

// The disabled picture of a PNG button: desaturated with 255, faded with 127.
// A null image when the bytes are no PNG.
QImage DisabledPngPicture(const QByteArray& Bytes);

// One colour value recoloured by the desaturation formula (exact rounding,
// ties to even); exposed for the skin tools.
uint8_t DesaturateChannel(uint8_t C, uint8_t Grey, int Amount);
uint8_t GreyValue(uint8_t R, uint8_t G, uint8_t B);

} // namespace vesk
