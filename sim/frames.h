// Frame source of the simulated sensor: a test pattern rendered once (or,
// with CAMSIM_SOURCE=stamp, painted once into each buffer), or a
// raw planar YUV 4:2:0 file played in a loop; every frame gets its sequence
// number stamped in the counter band.
#pragma once

#include <cstddef>
#include <cstdint>

namespace camsim {

// Planar YUV 4:2:0 bytes of one w x h frame: luma, then two chroma planes
// of (w / 2) x (h / 2).
constexpr size_t frame_bytes_for(uint32_t w, uint32_t h)
{
    return size_t{w} * h + 2 * size_t{w / 2} * (h / 2);
}

void frames_init();
size_t frame_bytes();

// Writes frame `seq` (frame_bytes() bytes) to `dst`. Not thread-safe: the
// capture device calls it under its lock.
void render_frame(uint8_t *dst, uint32_t seq);

// Does ahead of time, into a queued buffer, the part of render_frame that
// does not depend on the frame: with CAMSIM_SOURCE=stamp, the first paint
// of the whole buffer. The capture device calls it while a reader waits for
// the frame, as a sensor exposes while the program sleeps.
void prepare_buffer(uint8_t *dst);

}  // namespace camsim
