// The camera's capture: the DMA pool, the V4L2 device's set-up and the two
// ways of getting the newest frame into the packed frame (yuv_pack.h).
#pragma once

// Called before every wait for the camera, which nothing else may
// interrupt, and again when it is over (bound_s 0). With `streamed`, before
// the wait for a streamed frame, when what the program has written so far is
// to leave first. A camera that stops delivering would keep the process, and
// the lock, for ever: the hook ends the wait with EINTR once it has lasted
// bound_s seconds (the sensor's frame period sets it: capture_format.h), and
// the capture then ends the process naming the request ("VIDIOC_DQBUF: no
// answer from the camera in 4 s"). The capture knows
// nothing of the output; main connects it. Null: nothing to do, and the
// waits have no bound.
extern void (*grab_wait_hook)(bool streamed, int bound_s);

// Maps the DMA pool, tunes the ISP and sets up the capture device and the
// packed frame, at the capture size when is_full is 1, else at half of it.
// Returns 0, with the reason on standard error, when the device cannot be
// used; ends the process when the pool or the ISP fails.
int grab_init(int is_full);

// Gives back what grab_init took: streaming stopped, the capture device
// closed, the pool unmapped and its descriptor closed, the ISP closed. Run at
// every orderly end, before the lock goes, so that the next viewer finds the
// devices free; safe after a set-up that ended halfway, and more than once.
void grab_release();

// Waits for the next frame (streaming: the newest one done) and packs it.
// A device that offers neither read nor streaming I/O leaves it alone.
void grab_one();
