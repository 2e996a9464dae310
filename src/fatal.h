// How the program ends on a failure it cannot go on from: a line on standard
// error, then status 255.
#pragma once

#include <stdio.h>
#include <stdlib.h>

// perror(what), then status 255.
[[noreturn]] inline void die(const char *what)
{
    perror(what);
    exit(-1);
}

// The message as it is (with its newline), then status 255.
[[noreturn]] inline void die_message(const char *message)
{
    fputs(message, stderr);
    exit(-1);
}
