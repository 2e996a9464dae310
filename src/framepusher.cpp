// The process entry: the order of the start-up, then one part per frame for
// as long as the viewer reads.
#include "alloc.h"
#include "capture.h"
#include "fatal.h"
#include "lockfile.h"
#include "output_stall.h"
#include "stream_out.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// A descriptor 0, 1 or 2 that the web server left closed would be taken by the
// first file the program opens, and the ISP driver, opened once and kept,
// would then receive the response or the diagnostics. Each is held by
// /dev/null instead; without standard output there is nobody to stream to.
static void keep_standard_descriptors()
{
    bool out_closed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        out_closed |= fd == STDOUT_FILENO;
        // The lowest free descriptor: this one, as the lower ones are open.
        // Without it, a line says why where standard error is open (a write
        // to a closed one goes nowhere).
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            die("/dev/null");
    }
    if (out_closed)
        die_message("standard output is closed\n");
}

int main()
{
    keep_standard_descriptors();
    // Exit handlers run in the reverse order of their registration: at every
    // orderly end the output's last flush (bounded by the stall timer) comes
    // first, then the devices are released, and the lock goes last. A viewer
    // waiting for the lock must find the devices free: a driver answers EBUSY
    // to a second descriptor while the first still streams, and the kernel's
    // own close of what is left open comes only after the handlers, by then
    // too late. (A signal such as SIGPIPE runs no handler: the kernel closes
    // everything and the lock file stays, for the next viewer to clear.)
    get_lock("/tmp/framepusher.pid", 5000);
    atexit(grab_release);
    watch_output_stalls();

    // Pictures at the capture size only for exactly "full"; half of it for
    // anything else.
    const char *query = getenv("QUERY_STRING");
    const int full = strcmp(query ? query : "", "full") == 0;

    if (!grab_init(full))
        die_message("could not initialize v4l interface\n");

    // The capture waits for the camera with nothing of the output in
    // progress, after the previous part has left.
    grab_wait_hook = output_before_camera_wait;
    keep_heap_between_frames();
    write_response_header();
    for (;;) {
        grab_one();
        write_jpeg();
    }
}
