// The frame counter band that the simulated camera stamps on every frame,
// and its reader. Bit i of the 32-bit counter (most significant first) is
// the 16 x 16 luma square at x = 16 i, y = 0; 235 for a one, 16 for a zero,
// with neutral chroma below the whole band. Halving the picture turns each
// square into an aligned 8 x 8 block, which survives JPEG compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace camsim {

constexpr int band_bits = 32;
constexpr int band_square_px = 16;
constexpr int band_width_px = band_bits * band_square_px;
constexpr uint8_t band_luma_one = 235;
constexpr uint8_t band_luma_zero = 16;
constexpr uint8_t band_chroma = 128;

// Stamps `counter` on a planar YUV 4:2:0 frame of width w and height h
// (planes packed: luma stride w, chroma stride w / 2). Frames narrower than
// the band keep the leading squares that fit.
inline void stamp_band(uint8_t *frame, int w, int h, uint32_t counter)
{
    const int rows = h < band_square_px ? h : band_square_px;
    for (int y = 0; y < rows; ++y) {
        uint8_t *row = frame + static_cast<size_t>(y) * w;
        for (int i = 0; i < band_bits && i * band_square_px < w; ++i) {
            const int x0 = i * band_square_px;
            const int n = w - x0 < band_square_px ? w - x0 : band_square_px;
            const bool one = (counter >> (band_bits - 1 - i)) & 1u;
            memset(row + x0, one ? band_luma_one : band_luma_zero, n);
        }
    }
    const int cw = w / 2;
    const int ch = h / 2;
    const int crows = ch < band_square_px / 2 ? ch : band_square_px / 2;
    const int ccols = cw < band_width_px / 2 ? cw : band_width_px / 2;
    uint8_t *cb = frame + static_cast<size_t>(w) * h;
    uint8_t *cr = cb + static_cast<size_t>(cw) * ch;
    for (int y = 0; y < crows; ++y) {
        memset(cb + static_cast<size_t>(y) * cw, band_chroma, ccols);
        memset(cr + static_cast<size_t>(y) * cw, band_chroma, ccols);
    }
}

// Reads the counter from a luma image whose squares are `square` pixels
// wide (16 at full size, 8 at half size). `pixel_step` is the distance
// between neighbouring luma samples (1 planar, 3 packed Y Cb Cr). Averages
// the inner half of each square; nothing is returned when a square is
// neither clearly light nor clearly dark.
inline std::optional<uint32_t> read_band(const uint8_t *luma, size_t row_bytes, size_t pixel_step, int square)
{
    uint32_t counter = 0;
    const int lo = square / 4;
    const int hi = square - square / 4;
    for (int i = 0; i < band_bits; ++i) {
        unsigned sum = 0;
        unsigned n = 0;
        for (int y = lo; y < hi; ++y)
            for (int x = i * square + lo; x < i * square + hi; ++x, ++n)
                sum += luma[y * row_bytes + x * pixel_step];
        const unsigned mean = sum / n;
        if (mean > 60 && mean < 190)
            return std::nullopt;
        counter = counter << 1 | (mean >= 190 ? 1u : 0u);
    }
    return counter;
}

}  // namespace camsim
