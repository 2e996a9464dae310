// How the program ends on a failure it cannot go on from: one line on
// standard error, then status 255. Every such end goes through here, so the
// exit handlers (the output's last flush, the release of the devices, the
// removal of the lock, in that order) run on each of them.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

// The status of every fatal end: exit(-1) as the camera's program has always
// ended, 255 to the web server.
constexpr int fatal_status = -1;

// perror(what), then status 255.
[[noreturn]] inline void die(const char *what)
{
    perror(what);
    exit(fatal_status);
}

// The message as it is (with its newline), then status 255.
[[noreturn]] inline void die_message(const char *message)
{
    fputs(message, stderr);
    exit(fatal_status);
}

// The message formatted as by printf (with its newline), then status 255.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void die_format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    exit(fatal_status);
}
