// The conversion from planar YUV 4:2:0 to packed Y, Cb, Cr written as
// plainly as it reads, pixel by pixel: the reference that the program's
// conversion must match byte for byte, and the packer of the benchmarks.
// Odd sizes at full size: the last column and row repeat their neighbour's
// chroma; a frame without chroma (width or height 1) gets neutral chroma.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace fp_plain {

inline void make_yuvp(const uint8_t* frame, int w, int h, bool full, uint8_t* out)
{
    const int cw = w / 2, ch = h / 2;
    const uint8_t* cb = frame + size_t(w) * h;
    const uint8_t* cr = cb + size_t(cw) * ch;
    if (full) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const bool grey = cw == 0 || ch == 0;
                const size_t c = grey ? 0 : size_t(std::min(y / 2, ch - 1)) * cw + std::min(x / 2, cw - 1);
                *out++ = frame[size_t(y) * w + x];
                *out++ = grey ? 128 : cb[c];
                *out++ = grey ? 128 : cr[c];
            }
        return;
    }
    for (int y = 0; y < ch; y++)
        for (int x = 0; x < cw; x++) {
            const uint8_t* l = frame + size_t(2 * y) * w + 2 * x;
            *out++ = uint8_t((l[0] + l[1] + l[w] + l[w + 1]) >> 2);
            *out++ = cb[size_t(y) * cw + x];
            *out++ = cr[size_t(y) * cw + x];
        }
}

} // namespace fp_plain
