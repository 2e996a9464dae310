// The output-stall timer: a viewer who stops reading is let go instead of
// holding the camera, and a failed write of the response ends the process.
// The same timer bounds each wait for the camera, which no write overlaps.
#include "output_stall.h"

#include "fatal.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/time.h>

// A viewer who keeps the connection open but reads nothing would keep the
// program blocked in a write, holding the camera, for as long as the web
// server lets a connection idle (minutes). While a call that may write
// standard output runs, a periodic timer interrupts the write in progress: one
// that has handed on nothing in the period fails, and so does the call. A
// write that moved some bytes returns them and the next one gets a whole
// period, so a slow viewer who still reads is never cut off, and a stalled
// one is let go between one and two periods after the last byte moved. Ten
// seconds: far beyond a pause of a working link, short against the wait of
// the next viewer.
static constexpr int output_stall_s = 10;

// Set by main once the timer's signal only interrupts: the timer is never
// armed without it, as its default action would end the process.
static bool output_watched;

// Only interrupts the blocked write: installed without SA_RESTART.
static void on_output_timer(int) {}

static bool output_armed;

static void disarm_output_timer();

static void set_output_timer(int seconds)
{
    const itimerval timer{{seconds, 0}, {seconds, 0}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    output_armed = seconds != 0;
}

// The exit's own flush of what is still buffered is a write like any other:
// with a viewer who takes nothing it would block for ever, holding the
// devices. Registered after the release of the devices, which comes after
// the lock's exit handler, it runs before both: the output goes (or fails)
// first, then the devices are released, and the lock goes last.
static void flush_before_exit()
{
    start_output_call(0);
    if (fflush(stdout) != 0)
        __fpurge(stdout);  // nothing left for the C library's own flush to block on
    disarm_output_timer();
}

void watch_output_stalls()
{
    struct sigaction sa {};
    sa.sa_handler = on_output_timer;
    sigemptyset(&sa.sa_mask);
    // A CGI program inherits its signal mask: with the signal blocked by the
    // web server, the timer would never interrupt anything.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    output_watched = sigaction(SIGALRM, &sa, nullptr) == 0 && sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr) == 0;
    atexit(flush_before_exit);
}

static void disarm_output_timer()
{
    if (output_armed)
        set_output_timer(0);
}

// Before a stdio call that is to take `bytes` more (a flush: 0). Every write
// of one stdio call starts at its beginning or right after an interrupted
// write, so a timer set here gives each the whole period. A call whose bytes
// fit in what the full stdio buffer has left writes nothing and needs none,
// which spares most frames' calls a system call (a few microseconds here).
void start_output_call(size_t bytes)
{
    if (!output_watched)
        return;
    const size_t buffered = __fbufsize(stdout);
    const bool writes =
        bytes == 0 ? __fpending(stdout) > 0 : __flbf(stdout) || buffered == 0 || __fpending(stdout) + bytes >= buffered;
    if (writes)
        set_output_timer(output_stall_s);
}

// Ends the process as when the viewer leaves: the write's error, status 255.
[[noreturn]] void fail_output()
{
    if (errno == EINTR)
        errno = ETIMEDOUT;  // interrupted by the timer: the viewer took nothing
    die("fwrite");
}

void output_before_camera_wait(bool flush, int bound_s)
{
    if (flush) {
        start_output_call(0);
        fflush(stdout);
        check_output();
    }
    if (bound_s > 0 && output_watched)
        set_output_timer(bound_s);
    else
        disarm_output_timer();
}

// An error on the stream means bytes of this response were lost (a viewer
// gone, with SIGPIPE ignored, or one who stopped reading), even when the call
// took all: a failed flush empties the stdio buffer, so a part that fits in
// it is always taken, and the process would go on encoding for nobody,
// holding the camera.
void check_output()
{
    if (ferror(stdout))
        fail_output();
}
