// The program's heap: out of memory ends the process with status 255, and
// the compressor's memory stays in the heap between frames.
#include "alloc.h"

#include "fatal.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

void *safe_malloc(size_t size)
{
    void *p = malloc(size);
    if (p == nullptr)
        die_message("safe_malloc failed\n");
    return p;
}

// Every frame's compressor allocates its working memory afresh and frees it
// again. By default the C library would hand that memory back to the system
// after each frame and fault it in anew for the next one, at a cost of a good
// part of a small frame's time; kept, it is reused. Blocks up to the mapping
// threshold come from the heap, not from a mapping of their own: 4 MiB where
// the library takes it, else 512 KiB, the most that older 32-bit C libraries
// take (they refuse more).
constexpr int heap_mmap_thresholds[] = {4 << 20, 512 << 10};
constexpr int heap_trim_threshold = 64 << 20;

bool keep_heap_between_frames()
{
    for (const int threshold : heap_mmap_thresholds) {
        if (mallopt(M_MMAP_THRESHOLD, threshold) == 1)
            return mallopt(M_TRIM_THRESHOLD, heap_trim_threshold) == 1;
    }
    // A fixed trim threshold would also fix the mapping threshold where it
    // stands (128 KiB): the library is better left adjusting both.
    return false;
}
