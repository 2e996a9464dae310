// A picture that compresses like a sensor's view of a real scene: a street of
// houses under a sky, windows and tiles for edges and detail, a textured road,
// and sensor noise over all of it (a sum of four uniform draws per sample,
// brighter samples noisier, as photon noise is). Integer arithmetic and a
// counter hash only, so every machine renders the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace camsim {

namespace scene_detail {

// A rectangle in a 1024 x 1024 grid stretched over the frame, with its colour
// and the spacing of the windows or tiles cut into it (0: plain).
struct Block {
    int16_t u0, v0, u1, v1;
    uint8_t y, cb, cr;
    uint8_t cell;
};

// Later blocks cover earlier ones.
constexpr Block blocks[] = {
    {0, 0, 1024, 430, 170, 142, 116, 0},      // sky
    {0, 430, 1024, 660, 120, 120, 132, 0},    // far wall
    {30, 250, 250, 660, 140, 110, 150, 24},   // brick house
    {270, 180, 480, 660, 95, 132, 140, 32},   // dark house
    {500, 300, 700, 660, 185, 122, 130, 20},  // light house
    {720, 220, 990, 660, 110, 135, 120, 28},  // grey house
    {0, 660, 1024, 1024, 100, 126, 128, 0},   // road
    {380, 560, 620, 700, 60, 150, 100, 0},    // a car
    {560, 20, 700, 110, 230, 126, 130, 0},    // a sign
};

constexpr uint32_t hash(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// Noise of standard deviation about `amp` / 2, centred on 0.
constexpr int noise(uint32_t key, int amp)
{
    const uint32_t r = hash(key);
    const int sum = int(r & 0xff) + int(r >> 8 & 0xff) + int(r >> 16 & 0xff) + int(r >> 24);
    return (sum - 510) * amp / 256;
}

constexpr uint8_t clamp(int v)
{
    return uint8_t(v < 16 ? 16 : v > 235 ? 235 : v);
}

// The block's own pattern at grid point (u, v): windows darker than the wall,
// with a light frame; the road's tiles.
constexpr int detail(const Block &b, int u, int v)
{
    if (b.cell == 0)
        return (v - b.v0) / 8;  // a gentle shading
    const int cu = (u - b.u0) % b.cell, cv = (v - b.v0) % (b.cell + b.cell / 2);
    if (cu < 2 || cv < 2)
        return 40;
    if (cu > b.cell / 3 && cv > b.cell / 3)
        return -45 + int(hash(uint32_t((u - cu) * 7919 + (v - cv))) % 30);
    return int(hash(uint32_t(u * 131 + v)) % 24) - 12;
}

constexpr const Block &block_at(int u, int v)
{
    const Block *found = &blocks[0];
    for (const Block &b : blocks)
        if (u >= b.u0 && u < b.u1 && v >= b.v0 && v < b.v1)
            found = &b;
    return *found;
}

}  // namespace scene_detail

// Renders the scene as planar YUV 4:2:0 (luma stride w, chroma stride w / 2)
// into a frame of frame_bytes_for(w, h) bytes.
inline void render_scene(uint8_t *frame, uint32_t w, uint32_t h)
{
    using namespace scene_detail;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int u = int(x * 1024 / w), v = int(y * 1024 / h);
            const Block &b = block_at(u, v);
            const int base = b.y + detail(b, u, v);
            const uint32_t key = y * w + x;
            frame[key] = clamp(base + noise(key, 3 + base / 40));
        }
    const uint32_t cw = w / 2, ch = h / 2;
    uint8_t *cb = frame + size_t{w} * h;
    uint8_t *cr = cb + size_t{cw} * ch;
    for (uint32_t y = 0; y < ch; ++y)
        for (uint32_t x = 0; x < cw; ++x) {
            const Block &b = block_at(int(2 * x * 1024 / w), int(2 * y * 1024 / h));
            const uint32_t key = y * cw + x;
            cb[key] = clamp(b.cb + noise(key ^ 0x55555555u, 4));
            cr[key] = clamp(b.cr + noise(key ^ 0xaaaaaaaau, 4));
        }
}

}  // namespace camsim
