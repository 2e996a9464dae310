// The output-stall timer around every call that may write standard output,
// and the end of the process when the response cannot be written.
#pragma once

#include <stddef.h>

// Makes the timer's signal only interrupt a write (and unblocks it); until
// then the timer is never armed. Also bounds the exit's flush of standard
// output by the same timer. Called once at start-up, after the lock is taken.
void watch_output_stalls();

// Before a stdio call on standard output that is to take `bytes` more (a
// flush: 0): arms the timer if the call may write.
void start_output_call(size_t bytes);

// Before the program waits for the camera, which must not be interrupted
// but by its bound: with flush, what standard output still buffers leaves
// first (a failure ends the process through fail_output); then the timer
// interrupts the wait every bound_s seconds instead, or is off (bound_s 0:
// after the wait), as the wait is no output. The capture's grab_wait_hook.
void output_before_camera_wait(bool flush, int bound_s);

// Ends the process with the write's error ("fwrite: ..."), status 255.
[[noreturn]] void fail_output();

// After a stdio call on standard output: any error on the stream ends the
// process through fail_output.
void check_output();
