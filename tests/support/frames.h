// Frames for the conversion: the planar YUV 4:2:0 layout, random frames,
// and the conversion to packed Y, Cb, Cr written as plainly as it reads,
// pixel by pixel: the reference that the program's conversion must match
// byte for byte, and the packer of the benchmarks. Odd sizes at full size:
// the last column and row repeat their neighbour's chroma; a frame without
// chroma (width or height 1) gets neutral chroma. Sizes here are computed
// on their own, never taken from the program.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace fp_test {

// Luma, then the Cb and the Cr plane at half width and half height.
constexpr size_t planar_frame_bytes(int w, int h)
{
    return size_t(w) * size_t(h) + 2 * size_t(w / 2) * size_t(h / 2);
}

// The packed frame of a w x h capture at the viewer's size.
constexpr size_t packed_frame_bytes(int w, int h, bool full)
{
    return full ? size_t(w) * size_t(h) * 3 : size_t(w / 2) * size_t(h / 2) * 3;
}

// Exactly the frame's bytes, so that the sanitizer build sees any read past
// it. Bright frames sit at the top of the range, where sums overflow a byte.
inline std::vector<uint8_t> random_frame(int w, int h, std::mt19937 &rng, bool bright = false)
{
    std::vector<uint8_t> f(planar_frame_bytes(w, h));
    for (uint8_t &b : f)
        b = bright ? uint8_t(255 - rng() % 4) : uint8_t(rng());
    return f;
}

inline std::vector<uint8_t> random_frame(int w, int h, unsigned seed)
{
    std::mt19937 rng(seed);
    return random_frame(w, h, rng);
}

inline void plain_make_yuvp(const uint8_t *frame, int w, int h, bool full, uint8_t *out)
{
    const int cw = w / 2, ch = h / 2;
    const uint8_t *cb = frame + size_t(w) * h;
    const uint8_t *cr = cb + size_t(cw) * ch;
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
            const uint8_t *l = frame + size_t(2 * y) * w + 2 * x;
            *out++ = uint8_t((l[0] + l[1] + l[w] + l[w + 1]) >> 2);
            *out++ = cb[size_t(y) * cw + x];
            *out++ = cr[size_t(y) * cw + x];
        }
}

// The packed frame that the reference makes, sized on its own.
inline std::vector<uint8_t> plain_make_yuvp(const std::vector<uint8_t> &frame, int w, int h, bool full)
{
    std::vector<uint8_t> out(packed_frame_bytes(w, h, full));
    plain_make_yuvp(frame.data(), w, h, full, out.data());
    return out;
}

}  // namespace fp_test
