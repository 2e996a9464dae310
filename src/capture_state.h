// The capture state that capture.cpp keeps between frames, and the limits of
// its acquisition, for the tests and benchmarks that drive it in-process
// (the rules of its set-up: capture_format.h).
#pragma once

#include "capture_format.h"

#include <linux/videodev2.h>
#include <stdint.h>

// A blocking read that fails returns at once; this many failures in a row
// mean the device is gone, not busy.
constexpr int read_failures_max = 10;
// A short read waits for its frame like a whole one, so this many reads in a
// row without a whole frame are two seconds of video at 25 frames a second:
// a device that only ever delivers part of a frame, not one that lost a few.
constexpr int reads_without_frame_max = 50;

// The format just set, with the device's capabilities, checked as grab_init
// checks it: planar YUV 4:2:0, a frame that fits the buffers, sizes the
// process can address, read or streaming I/O. False with the reason on
// standard error.
bool grab_format_usable(int is_full);

// The capture device (-1 before its open), what it offers and its format, as
// grab_init found them.
extern int32_t grab_fd;
extern v4l2_capability grab_cap;
extern v4l2_format grab_fmt;
// One frame's bytes (bytesperline x height), and the frame just captured:
// the read buffer, or in streaming mode the buffer just dequeued.
extern int32_t grab_size;
extern uint8_t *grab_buf;
