/*
 * Decodes PNG bytes with libpng into a TPngPicture that keeps the file's colour type, then
 * recolours it for a disabled look and converts it to a QImage. ReadPng drives the decode: ReadRaw
 * runs libpng under its setjmp point, with ReadFn feeding bytes and ErrorFn jumping back on
 * failure. ReadPng then turns the raw rows into 8-bit samples and per-pixel key flags. Desaturate
 * and AlphaFade change that picture in place, PngToImage reads it out, and DisabledPngPicture runs
 * the four in that order. The integer rounding helpers keep every recoloured value exact, with
 * ties to even.
 */
#include "ui/PngEffects.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>

namespace vesk {

namespace {

// Larger pictures are refused: a skin picture is a few hundred pixels wide.
constexpr uint32_t kMaxSide = 16384;

// Everything the libpng callbacks and the error path touch lives here, on
// the heap, so that a longjmp out of libpng skips no destructor and finds
// no value cached in a register.
struct TReadContext {
    // The input bytes and the read cursor; Pos never passes Size because ReadFn checks before it
    // advances.
    const uint8_t* Data = nullptr;
    size_t Size = 0;
    size_t Pos = 0;
    // Filled by ErrorFn, which never writes the zero-initialised last byte, so the text stays
    // terminated even when libpng's message is longer.
    char Error[160] = {};
    // Raw holds all decoded rows back to back, and Rows holds one pointer into Raw per row, as
    // png_read_image wants. Raw lives in the context so ReadPng can still read the rows after
    // libpng is destroyed.
    std::vector<uint8_t> Raw;
    std::vector<png_bytep> Rows;
};

void ReadFn(png_structp Png, png_bytep Out, png_size_t Count) {
    auto* c = static_cast<TReadContext*>(png_get_io_ptr(Png));
    // Compares against the bytes left rather than computing Pos + Count, which cannot overflow. A
    // short file becomes a png_error, which reaches ErrorFn and jumps back to ReadRaw.
    if (Count > c->Size - c->Pos) png_error(Png, "the data ends inside the picture");
    std::memcpy(Out, c->Data + c->Pos, Count);
    c->Pos += Count;
}

void ErrorFn(png_structp Png, png_const_charp Message) {
    auto* c = static_cast<TReadContext*>(png_get_error_ptr(Png));
    std::strncpy(c->Error, Message ? Message : "error", sizeof c->Error - 1);
    png_longjmp(Png, 1); // back to ReadRaw, without libpng's own message
}

// Warnings are dropped; only errors stop the read.
void WarningFn(png_structp, png_const_charp) {}

// round(N / D) for non-negative N with ties to even.
uint32_t RoundHalfEven(uint32_t N, uint32_t D) {
    // Example: 7 / 2 gives q 3 and r2 2, a tie with odd q, so the result is 4; 5 / 2 gives q 2, a
    // tie with even q, so the result is 2.
    uint32_t q = N / D;
    const uint32_t r2 = (N % D) * 2;
    if (r2 > D || (r2 == D && (q & 1))) ++q;
    return q;
}

uint8_t Scale16(uint32_t V) {
    // Rounds V * 255 / 65535 to nearest: 65535 gives 255, 32768 gives 128 and 0 gives 0. V * 255
    // stays below 2^32.
    return static_cast<uint8_t>((V * 255 + 32767) / 65535);
}

uint8_t FadeAlpha(uint8_t Alpha, int Amount) {
    // Scales Alpha by (Amount + 1) / 256. With Amount 127, 255 becomes 127.5 and rounds to 128,
    // and 200 becomes exactly 100; Amount 255 keeps Alpha as it is.
    return static_cast<uint8_t>(RoundHalfEven(uint32_t(Alpha) * uint32_t(Amount + 1), 256) & 0xFF);
}

// libpng's part: the rows as the file holds them (low bit depths unpacked to
// one byte per sample, 16-bit samples as two bytes). Split from ReadPng so
// that only this frame holds the setjmp point.
bool ReadRaw(TReadContext& C, png_structp Png, png_infop Info, TPngPicture& Out, uint32_t& BitDepth,
             png_color_16& Key, bool& HasKey) {
    // Every png_error lands here through ErrorFn's longjmp. The caller still owns Png and Info and
    // destroys them on both outcomes.
    if (setjmp(png_jmpbuf(Png))) return false;
    // A width or height above kMaxSide makes png_read_info fail before any row memory is sized.
    png_set_user_limits(Png, kMaxSide, kMaxSide);
    png_set_read_fn(Png, &C, ReadFn);
    png_read_info(Png, Info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(Png, Info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
    Out.Width = w;
    Out.Height = h;
    Out.ColorType = static_cast<uint8_t>(type);
    BitDepth = static_cast<uint32_t>(depth);

    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp pal = nullptr;
        int n = 0;
        if (png_get_PLTE(Png, Info, &pal, &n) && pal) {
            for (int i = 0; i < n; ++i) {
                Out.Palette.push_back(pal[i].red);
                Out.Palette.push_back(pal[i].green);
                Out.Palette.push_back(pal[i].blue);
            }
        }
    }
    png_bytep transAlpha = nullptr;
    int numTrans = 0;
    png_color_16p transColor = nullptr;
    if (png_get_tRNS(Png, Info, &transAlpha, &numTrans, &transColor)) {
        if (type == PNG_COLOR_TYPE_PALETTE && transAlpha) {
            // Entries that tRNS does not name stay opaque (255); tRNS values past the palette's
            // end are ignored.
            Out.PaletteAlpha.assign(Out.Palette.size() / 3, 255);
            for (int i = 0; i < numTrans && size_t(i) < Out.PaletteAlpha.size(); ++i)
                Out.PaletteAlpha[i] = transAlpha[i];
        } else if ((type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_RGB) && transColor) {
            // The key keeps the file's bit depth, so ReadPng compares it with the raw samples
            // before they are reduced to 8 bits.
            Key = *transColor;
            HasKey = true;
        }
    }
    // Depths 1, 2 and 4 come out as one byte per sample that still holds the small value (0 to 3
    // for depth 2). ReadPng scales grey values and leaves palette indices as they are.
    if (depth < 8) png_set_packing(Png);
    // ReadPng assembles each 16-bit sample with the low byte first, which matches this order.
    if (depth == 16) png_set_swap(Png); // samples in host (little-endian) order
    // Lets png_read_image return whole rows for an interlaced file.
    png_set_interlace_handling(Png);
    png_read_update_info(Png, Info);
    // Taken after png_read_update_info, so the count includes the unpacking set above.
    const size_t rowBytes = png_get_rowbytes(Png, Info);
    C.Raw.resize(rowBytes * h);
    C.Rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y)
        C.Rows[y] = C.Raw.data() + rowBytes * y;
    png_read_image(Png, C.Rows.data());
    png_read_end(Png, nullptr);
    return true;
}

} // namespace

// Example: pure red (255, 0, 0) gives 7650 / 100 = 76.5, a tie with even 76, so 76; white gives
// 25500 / 100 = 255.
uint8_t GreyValue(uint8_t R, uint8_t G, uint8_t B) {
    // 0.3 R + 0.59 G + 0.11 B, rounded exactly.
    return static_cast<uint8_t>(RoundHalfEven(30u * R + 59u * G + 11u * B, 100) & 0xFF);
}

uint8_t DesaturateChannel(uint8_t C, uint8_t Grey, int Amount) {
    // Mixes C and Grey with weights (255 - Amount) / 256 and (Amount + 1) / 256, each product
    // rounded on its own. Amount 255 gives exactly Grey. Amount 0 with C 200 and Grey 100 gives
    // 199 + 0 = 199.
    const uint32_t a = RoundHalfEven(uint32_t(C) * uint32_t(255 - Amount), 256);
    const uint32_t b = RoundHalfEven(uint32_t(Grey) * uint32_t(Amount + 1), 256);
    return static_cast<uint8_t>((a + b) & 0xFF);
}

bool ReadPng(const QByteArray& Bytes, TPngPicture& Out, std::string* Why) {
    // Out is cleared first, so every failure path leaves an empty picture.
    Out = TPngPicture{};
    auto fail = [Why](const std::string& Text) {
        if (Why) *Why = Text;
        return false;
    };
    // Fewer than eight bytes fail here without reading past the end of Bytes.
    if (Bytes.size() < 8 ||
        png_sig_cmp(reinterpret_cast<png_const_bytep>(Bytes.constData()), 0, 8) != 0)
        return fail("no PNG signature");

    auto c = std::make_unique<TReadContext>();
    c->Data = reinterpret_cast<const uint8_t*>(Bytes.constData());
    c->Size = static_cast<size_t>(Bytes.size());
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, c.get(), ErrorFn, WarningFn);
    if (!png) return fail("out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return fail("out of memory");
    }
    uint32_t depth = 8;
    png_color_16 key{};
    bool hasKey = false;
    const bool ok = ReadRaw(*c, png, info, Out, depth, key, hasKey);
    // The rows survive this call in c->Raw, which the loop below reads.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        Out = TPngPicture{};
        // Uses libpng's own text when ErrorFn saved one.
        return fail(c->Error[0] ? c->Error : "unreadable PNG");
    }

    // Turn the raw rows into 8-bit samples, noting the keyed pixels against
    // the file's own values before anything is recoloured.
    uint8_t fileChannels = 1;
    switch (Out.ColorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
        fileChannels = 1;
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        fileChannels = 2;
        break;
    case PNG_COLOR_TYPE_RGB:
        fileChannels = 3;
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        fileChannels = 4;
        break;
    default:
        Out = TPngPicture{};
        return fail("unknown colour type");
    }
    Out.Channels = fileChannels;
    Out.HasTransparentColor = hasKey;
    const size_t pixels = size_t(Out.Width) * Out.Height;
    Out.Pixels.resize(pixels * fileChannels);
    if (hasKey) Out.Keyed.assign(pixels, false);
    const bool wide = depth == 16;
    // For depth 2, maxLow is 3, so grey 1 becomes 85 and grey 2 becomes 170. At depths 8 and 16
    // the value goes unused.
    const uint32_t maxLow = (1u << depth) - 1; // for depths below 8
    // Recovers the row length that ReadRaw used from Raw's size. A zero-height picture skips the
    // loop.
    const size_t rowBytes = Out.Height ? c->Raw.size() / Out.Height : 0;
    for (uint32_t y = 0; y < Out.Height; ++y) {
        const uint8_t* row = c->Raw.data() + rowBytes * y;
        for (uint32_t x = 0; x < Out.Width; ++x) {
            const size_t p = size_t(y) * Out.Width + x;
            uint32_t s[4] = {};
            for (uint8_t k = 0; k < fileChannels; ++k) {
                const size_t i = size_t(x) * fileChannels + k;
                // A 16-bit sample spans two bytes at index i * 2.
                s[k] = wide ? uint32_t(row[i * 2]) | uint32_t(row[i * 2 + 1]) << 8 : row[i];
            }
            // Matching uses the untouched file values, so two 16-bit colours that reduce to the
            // same 8-bit value are still told apart.
            if (hasKey) {
                if (Out.ColorType == PNG_COLOR_TYPE_GRAY)
                    Out.Keyed[p] = s[0] == key.gray;
                else
                    Out.Keyed[p] = s[0] == key.red && s[1] == key.green && s[2] == key.blue;
            }
            for (uint8_t k = 0; k < fileChannels; ++k) {
                uint8_t v;
                if (wide)
                    v = Scale16(s[k]);
                else if (depth < 8 && Out.ColorType == PNG_COLOR_TYPE_GRAY)
                    v = static_cast<uint8_t>(s[k] * 255 / maxLow);
                else
                    v = static_cast<uint8_t>(s[k]);
                Out.Pixels[p * fileChannels + k] = v;
            }
        }
    }
    // Pads the palette to 256 entries, so any 8-bit index reads in bounds in AlphaFade and
    // PngToImage.
    if (Out.ColorType == PNG_COLOR_TYPE_PALETTE) {
        // An index past the palette shows as opaque black, as decoders do.
        Out.Palette.resize(256 * 3, 0);
        if (!Out.PaletteAlpha.empty()) Out.PaletteAlpha.resize(256, 255);
    }
    return true;
}

void Desaturate(TPngPicture& Png, int Amount) {
    auto recolour = [Amount](uint8_t* RGB) {
        const uint8_t g = GreyValue(RGB[0], RGB[1], RGB[2]);
        for (int k = 0; k < 3; ++k)
            RGB[k] = DesaturateChannel(RGB[k], g, Amount);
    };
    switch (Png.ColorType) {
    case PNG_COLOR_TYPE_PALETTE:
        // Palette pictures recolour only their entries; the indices stay unchanged.
        for (size_t i = 0; i + 2 < Png.Palette.size(); i += 3)
            recolour(&Png.Palette[i]);
        break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA:
        // Steps by Channels, so in RGBA the alpha sample is left alone.
        for (size_t i = 0; i + Png.Channels <= Png.Pixels.size(); i += Png.Channels)
            recolour(&Png.Pixels[i]);
        break;
    default:
        break; // grey pictures have no colour to take away
    }
}

void AlphaFade(TPngPicture& Png, int Amount) {
    const size_t pixels = size_t(Png.Width) * Png.Height;
    // HasTransparentColor is tested first, so Keyed, which is empty for other pictures, is never
    // indexed.
    auto keyed = [&Png](size_t P) { return Png.HasTransparentColor && Png.Keyed[P]; };
    // Opaque grey pixels and fully opaque palette entries take Amount itself as their alpha.
    const uint8_t plain = static_cast<uint8_t>(Amount & 0xFF);
    if (Png.ColorType == PNG_COLOR_TYPE_GRAY || Png.ColorType == PNG_COLOR_TYPE_PALETTE) {
        std::vector<uint8_t> rgba(pixels * 4);
        for (size_t p = 0; p < pixels; ++p) {
            uint8_t* o = &rgba[p * 4];
            const uint8_t v = Png.Pixels[p];
            if (Png.ColorType == PNG_COLOR_TYPE_GRAY) {
                o[0] = o[1] = o[2] = v;
                o[3] = keyed(p) ? 0 : plain;
            } else {
                std::memcpy(o, &Png.Palette[size_t(v) * 3], 3);
                // Entries made fully transparent by the file stay so; partly
                // transparent ones are faded like an alpha channel.
                const uint8_t e = Png.PaletteAlpha.empty() ? 255 : Png.PaletteAlpha[v];
                o[3] = e == 0 ? 0 : e == 255 ? plain : FadeAlpha(e, Amount);
            }
        }
        // The picture is now RGBA, so the palette, its alphas and the key flags are dropped, and
        // the type and channel count are set to match.
        Png.Pixels.swap(rgba);
        Png.Palette.clear();
        Png.PaletteAlpha.clear();
        Png.ColorType = PNG_COLOR_TYPE_RGB_ALPHA;
        Png.Channels = 4;
        Png.HasTransparentColor = false;
        Png.Keyed.clear();
        return;
    }
    // True colour is widened to RGBA with alpha 255 and then faded by the loop below; with Amount
    // 127 an opaque pixel ends at 128. Grey with alpha skips this step and is faded in place with
    // two channels.
    if (Png.ColorType == PNG_COLOR_TYPE_RGB) {
        std::vector<uint8_t> rgba(pixels * 4);
        for (size_t p = 0; p < pixels; ++p) {
            std::memcpy(&rgba[p * 4], &Png.Pixels[p * 3], 3);
            rgba[p * 4 + 3] = 255;
        }
        Png.Pixels.swap(rgba);
        Png.ColorType = PNG_COLOR_TYPE_RGB_ALPHA;
        Png.Channels = 4;
    }
    const uint8_t a = Png.Channels - 1; // alpha is the last sample
    for (size_t p = 0; p < pixels; ++p) {
        uint8_t& alpha = Png.Pixels[p * Png.Channels + a];
        // Keyed is read here, before it is cleared below, so a keyed true-colour pixel gets alpha
        // 0.
        alpha = keyed(p) ? 0 : FadeAlpha(alpha, Amount);
    }
    Png.HasTransparentColor = false;
    Png.Keyed.clear();
}

QImage PngToImage(const TPngPicture& Png) {
    // kMaxSide keeps both sides within int for the casts below.
    if (Png.Width == 0 || Png.Height == 0) return {};
    QImage img(int(Png.Width), int(Png.Height), QImage::Format_ARGB32);
    // A failed allocation gives a null image, which is passed on as null.
    if (img.isNull()) return {};
    for (uint32_t y = 0; y < Png.Height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(int(y)));
        for (uint32_t x = 0; x < Png.Width; ++x) {
            const size_t p = size_t(y) * Png.Width + x;
            const uint8_t* s = &Png.Pixels[p * Png.Channels];
            bool key = Png.HasTransparentColor && Png.Keyed[p];
            switch (Png.ColorType) {
            case PNG_COLOR_TYPE_GRAY:
                line[x] = qRgba(s[0], s[0], s[0], key ? 0 : 255);
                break;
            case PNG_COLOR_TYPE_GRAY_ALPHA:
                line[x] = qRgba(s[0], s[0], s[0], s[1]);
                break;
            case PNG_COLOR_TYPE_PALETTE: {
                const uint8_t* e = &Png.Palette[size_t(s[0]) * 3];
                // The index stays within the 256 entries that ReadPng padded the palette and its
                // alphas to.
                const uint8_t al = Png.PaletteAlpha.empty() ? 255 : Png.PaletteAlpha[s[0]];
                line[x] = qRgba(e[0], e[1], e[2], al);
                break;
            }
            case PNG_COLOR_TYPE_RGB:
                line[x] = qRgba(s[0], s[1], s[2], key ? 0 : 255);
                break;
            default:
                line[x] = qRgba(s[0], s[1], s[2], s[3]);
                break;
            }
        }
    }
    return img;
}

QImage DisabledPngPicture(const QByteArray& Bytes) {
    TPngPicture png;
    if (!ReadPng(Bytes, png)) return {};
    // Desaturating first recolours only the palette entries while the picture is still indexed,
    // before AlphaFade expands it to RGBA.
    Desaturate(png, 255);
    AlphaFade(png, 127);
    return PngToImage(png);
}

} // namespace vesk
