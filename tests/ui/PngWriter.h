#pragma once
// Writes small PNG files of any colour type and bit depth for the tests,
// through libpng, with an optional palette and transparency chunk.
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vesktest {

struct TPngImage {
    int Width = 0;
    int Height = 0;
    int ColorType = PNG_COLOR_TYPE_RGB;
    int BitDepth = 8;
    // One value per sample, row by row (16-bit samples as 0..65535; samples
    // of low bit depths as 0..2^depth-1; palette pictures as indices).
    std::vector<unsigned> Samples;
    std::vector<png_color> Palette;
    std::vector<png_byte> PaletteAlpha; // tRNS of a palette picture
    bool HasKey = false;                // tRNS of a grey or true-colour picture
    png_color_16 Key{};
};

inline int SamplesPerPixel(int ColorType) {
    switch (ColorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
    default:
        return 1;
    }
}

// Returns the PNG file's bytes; empty on failure.
inline std::string EncodePng(const TPngImage& S) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp P, png_bytep Data, png_size_t N) {
            static_cast<std::string*>(png_get_io_ptr(P))->append(reinterpret_cast<char*>(Data), N);
        },
        nullptr);
    png_set_IHDR(png, info, S.Width, S.Height, S.BitDepth, S.ColorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!S.Palette.empty())
        png_set_PLTE(png, info, S.Palette.data(), static_cast<int>(S.Palette.size()));
    if (!S.PaletteAlpha.empty())
        png_set_tRNS(png, info, S.PaletteAlpha.data(), static_cast<int>(S.PaletteAlpha.size()),
                     nullptr);
    if (S.HasKey) {
        png_color_16 key = S.Key;
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    const int spp = SamplesPerPixel(S.ColorType);
    const size_t rowBytes = (size_t(S.Width) * spp * S.BitDepth + 7) / 8;
    std::vector<png_byte> row(rowBytes);
    for (int y = 0; y < S.Height; ++y) {
        std::fill(row.begin(), row.end(), 0);
        for (int i = 0; i < S.Width * spp; ++i) {
            const unsigned v = S.Samples[size_t(y) * S.Width * spp + i];
            if (S.BitDepth == 16) {
                row[i * 2] = png_byte(v >> 8);
                row[i * 2 + 1] = png_byte(v & 0xFF);
            } else if (S.BitDepth == 8) {
                row[i] = png_byte(v);
            } else {
                const int bit = i * S.BitDepth;
                row[bit / 8] |= png_byte(v << (8 - S.BitDepth - bit % 8));
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

} // namespace vesktest
