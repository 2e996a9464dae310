// What the capture's set-up asks of the device and what it refuses, and the
// rules that follow from the device's answers: where the capture buffers lie
// in the DMA pool, and how long the program waits for the camera.
// framepusher-check judges a camera by the same.
#pragma once

#include <linux/videodev2.h>
#include <stddef.h>
#include <stdint.h>

// The capture device.
constexpr const char video_device[] = "/dev/video0";

// The DMA pool that the streaming buffers are carved out of, and its page:
// its alignment, and the boundary every capture buffer starts on.
constexpr uint32_t dma_pool_bytes = 0x1800000;  // 24 MiB: four buffers of up to 6 MiB
constexpr int32_t dma_page_bytes = 4096;
constexpr int capture_buffer_count = 4;

// The distance between two capture buffers in the pool: a frame of
// frame_bytes, rounded up to whole pages. 64 bits, right for any frame.
constexpr int64_t capture_buffer_stride(int64_t frame_bytes)
{
    return (frame_bytes + dma_page_bytes - 1) / dma_page_bytes * dma_page_bytes;
}

// Whether all four buffers of frames of frame_bytes fit a pool of
// pool_bytes; where they do not, the first streamed frame ends the program
// with "ran out of DMA mem".
constexpr bool capture_buffers_fit(int64_t frame_bytes, int64_t pool_bytes)
{
    return capture_buffer_count * capture_buffer_stride(frame_bytes) <= pool_bytes;
}

// The bound on each wait for the camera follows the sensor's frame period as
// the driver reports it after the program's streaming parameters: two
// periods, so that a frame the sensor drops on the way is no end, and never
// less than the floor, 100 periods at 25 frames a second, far beyond a frame
// a fast sensor delivers late. The first frame waits one floor more, for a
// sensor that starts slowly (its first exposure, its clock settling). The
// ceiling keeps a driver that reports a nonsensical period from holding the
// camera, and the lock, for hours: a sensor slower than it never streams,
// which framepusher-check says.
constexpr int grab_wait_floor_s = 4;
constexpr int grab_wait_ceiling_s = 120;

struct GrabWaitBounds {
    int frame_s;  // a frame, and a request of the streaming set-up
    int first_s;  // the first frame
};

// period_ms 0: the driver reports no frame period, and the floor holds.
constexpr GrabWaitBounds grab_wait_bounds(int64_t period_ms) noexcept
{
    const int64_t two_periods_s = (2 * period_ms + 999) / 1000;
    const int64_t frame_s = two_periods_s < grab_wait_floor_s     ? grab_wait_floor_s
                            : two_periods_s > grab_wait_ceiling_s ? grab_wait_ceiling_s
                                                                  : two_periods_s;
    const int64_t first_s = frame_s + grab_wait_floor_s;
    return {static_cast<int>(frame_s), static_cast<int>(first_s < grab_wait_ceiling_s ? first_s : grab_wait_ceiling_s)};
}

// The frame period of a VIDIOC_G_PARM answer in milliseconds, rounded up; 0
// where the driver gives none (no V4L2_CAP_TIMEPERFRAME, or a zero in it).
int64_t frame_period_ms(const v4l2_streamparm &parm);

// Whether set-up refuses the planar YUV 4:2:0 format `pix` at the viewer's
// size (is_full) for its size alone: a frame its buffers do not hold, sizes
// the process cannot address, a picture with a side the compressor refuses.
// True with the reason in why, one line without the device's name or a
// newline.
bool format_refused(const v4l2_pix_format &pix, int is_full, char *why, size_t why_bytes);

// The program's own set-up requests: the format as VIDIOC_G_FMT answered it
// (after the crop), turned into the VIDIOC_S_FMT request (the field order
// the program asks for); the VIDIOC_S_PARM request.
void grab_format_request(v4l2_format *fmt);
v4l2_streamparm grab_parm_request();
