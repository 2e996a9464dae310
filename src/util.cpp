// System-call wrappers that retry on EINTR (not used by the program).
#include "util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

void die_perror(const char *what)
{
    perror(what);
    exit(1);
}

int xopen(const char *path, int flags)
{
    for (;;) {
        int fd = open(path, flags, 0666);
        if (fd >= 0)
            return fd;
        // Leaves the loop only because die_perror never returns; if it did, a lasting error such
        // as ENOENT would be retried forever.
        if (errno != EINTR)
            die_perror(path);
    }
}

void xclose(int fd)
{
    if (fd < 0)
        return;
    while (close(fd) != 0 && errno == EINTR) {}
}

int xioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do {
        // Another failure leaves the loop with errno still set for the caller to read.
        r = ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}
