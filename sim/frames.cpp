#include "frames.h"

#include "config.h"
#include "frame_band.h"
#include "real.h"
#include "scene.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

namespace camsim {

namespace {

struct Yuv {
    uint8_t y, cb, cr;
};

// 75 % colour bars, BT.601 video range.
constexpr Yuv bar_colours[] = {
    {180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
    {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128},
};
constexpr int bar_count = sizeof bar_colours / sizeof bar_colours[0];

uint32_t frame_w;
uint32_t frame_h;
size_t frame_len;
std::vector<uint8_t> pattern;          // the bars or the scene, rendered once
const uint8_t *file_frames = nullptr;  // CAMSIM_SOURCE, mapped
size_t file_frame_count = 0;
bool stamp_only = false;  // CAMSIM_SOURCE=stamp or scene: each buffer painted once
bool scene = false;       // CAMSIM_SOURCE=scene: the street scene instead of the bars

// Bar colour of luma column x, and of chroma column cx.
const Yuv &bar_at(uint32_t x)
{
    return bar_colours[x * bar_count / frame_w];
}

const Yuv &bar_at_chroma(uint32_t cx)
{
    return bar_colours[2 * cx * bar_count / frame_w];
}

// Paints the bars into the luma rectangle [x0, x1) x [y0, y1) of a frame
// and into the chroma samples below it (coordinates even). One row is
// worked out and copied down, which keeps a repaint of the square cheap.
void paint_bars(uint8_t *dst, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1)
{
    const uint32_t cw = frame_w / 2;
    const uint32_t cx1 = std::min(x1 / 2, cw);
    uint8_t *cb = dst + size_t{frame_w} * frame_h;
    uint8_t *cr = cb + size_t{cw} * (frame_h / 2);
    std::vector<uint8_t> row(x1 - x0);
    for (uint32_t x = x0; x < x1; ++x)
        row[x - x0] = bar_at(x).y;
    for (uint32_t y = y0; y < y1; ++y)
        std::copy(row.begin(), row.end(), dst + size_t{y} * frame_w + x0);
    row.resize(2 * (cx1 - x0 / 2));
    const size_t n = cx1 - x0 / 2;
    for (uint32_t x = x0 / 2; x < cx1; ++x) {
        row[x - x0 / 2] = bar_at_chroma(x).cb;
        row[n + x - x0 / 2] = bar_at_chroma(x).cr;
    }
    for (uint32_t y = y0 / 2; y < y1 / 2; ++y) {
        std::copy_n(row.begin(), n, cb + size_t{y} * cw + x0 / 2);
        std::copy_n(row.begin() + n, n, cr + size_t{y} * cw + x0 / 2);
    }
}

void render_pattern()
{
    pattern.resize(frame_len);
    if (scene)
        render_scene(pattern.data(), frame_w, frame_h);
    else
        paint_bars(pattern.data(), 0, 0, frame_w, frame_h);
}

void map_source(const char *path)
{
    const int fd = REAL(open)(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0 ||
        static_cast<unsigned long long>(st.st_size) % frame_len != 0)
        config_error("CAMSIM_SOURCE", path,
                     "expected a readable raw planar YUV 4:2:0 file of whole frames of "
                     "CAMSIM_WIDTH x CAMSIM_HEIGHT");
    void *p = REAL(mmap)(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    REAL(close)(fd);
    if (p == MAP_FAILED)
        config_error("CAMSIM_SOURCE", path, "cannot map the file");
    file_frames = static_cast<const uint8_t *>(p);
    file_frame_count = static_cast<size_t>(st.st_size) / frame_len;
}

struct Square {
    uint32_t x0, y0, side;  // even
};

// A light square that crosses the picture from left to right and back, so
// that a person sees motion; it stays below the counter band.
std::optional<Square> mover_at(uint32_t seq)
{
    const uint32_t side = std::max<uint32_t>(2, std::min(frame_w, frame_h) / 8) & ~1u;
    if (side >= frame_w || frame_h < side + 2 * band_square_px)
        return std::nullopt;
    const uint32_t span = frame_w - side;
    const uint32_t step = (seq * 8) % (2 * span);
    const uint32_t x0 = (step < span ? step : 2 * span - step) & ~1u;
    const uint32_t y0 = ((frame_h - side) / 2 < 2 * band_square_px ? 2 * band_square_px : (frame_h - side) / 2) & ~1u;
    return Square{x0, y0, side};
}

void draw_mover(uint8_t *dst, uint32_t seq)
{
    const auto sq = mover_at(seq);
    if (!sq)
        return;
    const auto [x0, y0, side] = *sq;
    for (uint32_t y = y0; y < y0 + side && y < frame_h; ++y)
        memset(dst + size_t{y} * frame_w + x0, 235, side);
    const uint32_t cw = frame_w / 2;
    uint8_t *cb = dst + size_t{frame_w} * frame_h;
    uint8_t *cr = cb + size_t{cw} * (frame_h / 2);
    for (uint32_t y = y0 / 2; y < (y0 + side) / 2 && y < frame_h / 2; ++y) {
        memset(cb + size_t{y} * cw + x0 / 2, 128, side / 2);
        memset(cr + size_t{y} * cw + x0 / 2, 128, side / 2);
    }
}

// The rectangle [x0, x1) x [y0, y1) (even corners) of the picture under the
// square and the band: the bars, painted, or the scene, copied from its one
// rendering.
void paint_base(uint8_t *dst, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1)
{
    if (!scene) {
        paint_bars(dst, x0, y0, x1, y1);
        return;
    }
    if (pattern.empty())
        render_pattern();
    const auto copy_rows = [](uint8_t *to, const uint8_t *from, size_t stride, uint32_t xa, uint32_t ya, uint32_t xb,
                              uint32_t yb) {
        for (uint32_t y = ya; y < yb; ++y)
            memcpy(to + y * stride + xa, from + y * stride + xa, xb - xa);
    };
    copy_rows(dst, pattern.data(), frame_w, x0, y0, x1, y1);
    const size_t cw = frame_w / 2, chroma = cw * (frame_h / 2), luma = size_t{frame_w} * frame_h;
    const uint32_t cx1 = std::min<uint32_t>(x1 / 2, static_cast<uint32_t>(cw)), cy1 = std::min(y1 / 2, frame_h / 2);
    for (const size_t plane : {luma, luma + chroma})
        copy_rows(dst + plane, pattern.data() + plane, cw, x0 / 2, y0 / 2, cx1, cy1);
}

// CAMSIM_SOURCE=stamp (and scene): each buffer is painted whole once, with the
// first frame it receives, and afterwards only the square it shows is painted
// back, so a frame costs little more than the counter band, as a frame the
// sensor's DMA writes costs the processor nothing. It relies on the program
// never writing its capture buffers, as a capture program does not.
struct Painted {
    const uint8_t *at;
    int64_t seq;  // the frame whose square it shows; -1: none yet
};
std::vector<Painted> painted;

Painted &painted_buffer(uint8_t *dst)
{
    auto it = std::find_if(painted.begin(), painted.end(), [dst](const Painted &p) { return p.at == dst; });
    if (it != painted.end())
        return *it;
    paint_base(dst, 0, 0, frame_w, frame_h);
    return painted.emplace_back(Painted{dst, -1});
}

void render_stamped(uint8_t *dst, uint32_t seq)
{
    Painted &p = painted_buffer(dst);
    if (p.seq >= 0)
        if (const auto sq = mover_at(static_cast<uint32_t>(p.seq)))
            paint_base(dst, sq->x0, sq->y0, std::min(sq->x0 + sq->side, frame_w), std::min(sq->y0 + sq->side, frame_h));
    p.seq = seq;
    draw_mover(dst, seq);
}

}  // namespace

void frames_init()
{
    const Config &c = config();
    frame_w = c.width;
    frame_h = c.height;
    frame_len = frame_bytes_for(frame_w, frame_h);
    // The pattern is rendered on first use, so that programs that never
    // open the camera do not pay for it.
    scene = c.source == "scene";
    stamp_only = c.source == "stamp" || scene;
    if (!c.source.empty() && !stamp_only)
        map_source(c.source.c_str());
}

void prepare_buffer(uint8_t *dst)
{
    if (stamp_only)
        painted_buffer(dst);
}

size_t frame_bytes()
{
    return frame_len;
}

void render_frame(uint8_t *dst, uint32_t seq)
{
    if (stamp_only) {
        render_stamped(dst, seq);
    } else if (file_frames) {
        memcpy(dst, file_frames + (seq % file_frame_count) * frame_len, frame_len);
    } else {
        if (pattern.empty())
            render_pattern();
        memcpy(dst, pattern.data(), frame_len);
        draw_mover(dst, seq);
    }
    stamp_band(dst, static_cast<int>(frame_w), static_cast<int>(frame_h), seq);
}

}  // namespace camsim
