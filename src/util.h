// Not used by the program: offered to other modules, off the frame path, and
// unlike it these wrappers retry on EINTR and die_perror exits with status 1
// (the program issues every request once and ends with status 255).
// System-call wrappers that retry when a signal interrupts them.
#pragma once

// perror(what), then exit with status 1.
[[noreturn]] void die_perror(const char *what);

// open(path, flags, 0666), retried on EINTR; any other failure ends the
// process through die_perror(path).
int xopen(const char *path, int flags);

// close(fd), retried on EINTR; other failures are ignored. A negative fd is
// left alone.
void xclose(int fd);

// ioctl(fd, request, arg), retried while it fails with EINTR; returns the
// last result.
int xioctl(int fd, unsigned long request, void *arg);
