// The program's heap allocation: out of memory ends the process with status 255.
#include "alloc.h"

#include <stdio.h>
#include <stdlib.h>

void *safe_malloc(size_t size)
{
    void *p = malloc(size);
    if (p == nullptr) {
        fputs("safe_malloc failed\n", stderr);
        exit(-1);
    }
    return p;
}
