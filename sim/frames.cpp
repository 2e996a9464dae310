#include "frames.h"

#include "config.h"
#include "frame_band.h"
#include "real.h"

#include <algorithm>
#include <cstring>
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
std::vector<uint8_t> pattern;          // the bars, rendered once
const uint8_t* file_frames = nullptr;  // CAMSIM_SOURCE, mapped
size_t file_frame_count = 0;

void render_bars()
{
    pattern.resize(frame_len);
    const uint32_t cw = frame_w / 2;
    const uint32_t ch = frame_h / 2;
    uint8_t* cb = pattern.data() + size_t{frame_w} * frame_h;
    uint8_t* cr = cb + size_t{cw} * ch;
    for (uint32_t y = 0; y < frame_h; ++y)
        for (uint32_t x = 0; x < frame_w; ++x)
            pattern[size_t{y} * frame_w + x] = bar_colours[x * bar_count / frame_w].y;
    for (uint32_t y = 0; y < ch; ++y)
        for (uint32_t x = 0; x < cw; ++x) {
            const Yuv& c = bar_colours[2 * x * bar_count / frame_w];
            cb[size_t{y} * cw + x] = c.cb;
            cr[size_t{y} * cw + x] = c.cr;
        }
}

void map_source(const char* path)
{
    const int fd = REAL(open)(path, O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0 ||
        static_cast<unsigned long long>(st.st_size) % frame_len != 0)
        config_error("CAMSIM_SOURCE", path,
                     "expected a readable raw planar YUV 4:2:0 file of whole frames of "
                     "CAMSIM_WIDTH x CAMSIM_HEIGHT");
    void* p = REAL(mmap)(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    REAL(close)(fd);
    if (p == MAP_FAILED)
        config_error("CAMSIM_SOURCE", path, "cannot map the file");
    file_frames = static_cast<const uint8_t*>(p);
    file_frame_count = static_cast<size_t>(st.st_size) / frame_len;
}

// A light square that crosses the picture from left to right and back, so
// that a person sees motion; it stays below the counter band.
void draw_mover(uint8_t* dst, uint32_t seq)
{
    const uint32_t side = std::max<uint32_t>(2, std::min(frame_w, frame_h) / 8) & ~1u;
    if (side >= frame_w || frame_h < side + 2 * band_square_px)
        return;
    const uint32_t span = frame_w - side;
    const uint32_t step = (seq * 8) % (2 * span);
    const uint32_t x0 = (step < span ? step : 2 * span - step) & ~1u;
    const uint32_t y0 = ((frame_h - side) / 2 < 2 * band_square_px ? 2 * band_square_px
                                                                  : (frame_h - side) / 2) & ~1u;
    for (uint32_t y = y0; y < y0 + side && y < frame_h; ++y)
        memset(dst + size_t{y} * frame_w + x0, 235, side);
    const uint32_t cw = frame_w / 2;
    uint8_t* cb = dst + size_t{frame_w} * frame_h;
    uint8_t* cr = cb + size_t{cw} * (frame_h / 2);
    for (uint32_t y = y0 / 2; y < (y0 + side) / 2 && y < frame_h / 2; ++y) {
        memset(cb + size_t{y} * cw + x0 / 2, 128, side / 2);
        memset(cr + size_t{y} * cw + x0 / 2, 128, side / 2);
    }
}

} // namespace

void frames_init()
{
    const Config& c = config();
    frame_w = c.width;
    frame_h = c.height;
    frame_len = frame_bytes_for(frame_w, frame_h);
    // The pattern is rendered on first use, so that programs that never
    // open the camera do not pay for it.
    if (!c.source.empty())
        map_source(c.source.c_str());
}

size_t frame_bytes()
{
    return frame_len;
}

void render_frame(uint8_t* dst, uint32_t seq)
{
    if (file_frames) {
        memcpy(dst, file_frames + (seq % file_frame_count) * frame_len, frame_len);
    } else {
        if (pattern.empty())
            render_bars();
        memcpy(dst, pattern.data(), frame_len);
        draw_mover(dst, seq);
    }
    stamp_band(dst, static_cast<int>(frame_w), static_cast<int>(frame_h), seq);
}

} // namespace camsim
