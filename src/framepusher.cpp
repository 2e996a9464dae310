// The process entry: the order of the start-up, then one part per frame for
// as long as the viewer reads.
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
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) {
            perror("/dev/null");
            _exit(255);
        }
    }
    if (out_closed)
        die_message("standard output is closed\n");
}

int main()
{
    keep_standard_descriptors();
    get_lock("/tmp/framepusher.pid", 5000);
    watch_output_stalls();

    const char *query = getenv("QUERY_STRING");
    full = strcmp(query ? query : "", "full") == 0;

    if (!grab_init()) {
        fputs("could not initialize v4l interface\n", stderr);
        return -1;
    }

    keep_heap_between_frames();
    write_response_header();
    for (;;) {
        grab_one();
        write_jpeg();
    }
}
