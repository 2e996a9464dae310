// The capture state that capture.cpp keeps between frames, and the limits of
// its acquisition, for the tests and benchmarks that drive it in-process.
#pragma once

#include <linux/videodev2.h>
#include <stddef.h>
#include <stdint.h>

// The DMA pool's page: its alignment, and the boundary every capture buffer
// starts on.
constexpr int32_t dma_page_bytes = 4096;
// A blocking read that fails returns at once; this many failures in a row
// mean the device is gone, not busy.
constexpr int read_failures_max = 10;
// A short read waits for its frame like a whole one, so this many reads in a
// row without a whole frame are two seconds of video at 25 frames a second:
// a device that only ever delivers part of a frame, not one that lost a few.
constexpr int reads_without_frame_max = 50;
// The longest wait for the camera (a frame, or a request of the streaming
// set-up): 100 frame periods at 25 frames a second, far beyond a frame a
// sensor delivers late, and short enough that a viewer who comes as the
// previous one leaves still gets the camera within the lock's 5 s wait, with
// a second left for the release (a driver may take a frame to stop).
constexpr int grab_wait_max_s = 4;

// The format just set, with the device's capabilities, checked as grab_init
// checks it: planar YUV 4:2:0, a frame that fits the buffers, sizes the
// process can address, read or streaming I/O. False with the reason on
// standard error.
bool grab_format_usable(int is_full);

// Whether set-up refuses the planar YUV 4:2:0 format `pix` at the viewer's
// size (is_full) for its size alone: a frame its buffers do not hold, sizes
// the process cannot address, a picture with a side the compressor refuses.
// True with the reason in why, one line without the device's name or a
// newline. framepusher-check judges the driver's format by it too.
bool format_refused(const v4l2_pix_format &pix, int is_full, char *why, size_t why_bytes);

// The program's own set-up requests, which framepusher-check makes too: the
// format as VIDIOC_G_FMT answered it, turned into the VIDIOC_S_FMT request
// (the field order the program asks for); the VIDIOC_S_PARM request.
void grab_format_request(v4l2_format *fmt);
v4l2_streamparm grab_parm_request();

// The capture device (-1 before its open), what it offers and its format, as
// grab_init found them.
extern int32_t grab_fd;
extern v4l2_capability grab_cap;
extern v4l2_format grab_fmt;
// One frame's bytes (bytesperline x height), and the frame just captured:
// the read buffer, or in streaming mode the buffer just dequeued.
extern int32_t grab_size;
extern uint8_t *grab_buf;
