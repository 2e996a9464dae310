// Not used by the program (the tuning-file reader reads its file itself):
// offered to other modules; unlike the frame path it reports every failure
// by -1 and errno and never ends the process.
// Whole-file loader.
#pragma once

#include <stddef.h>

// The bytes of one file, exactly as stored (no terminating NUL added).
struct BlobBuffer {
    void *data;  // from malloc, or null when nothing is held
    size_t size;
};

// Reads the whole file at path into buffer. Returns 0, or -1 with errno set;
// after a failure buffer holds null and 0 (it is left untouched when path or
// buffer is null). A file that ends before the size stat gave loads as what
// was there; one that grows is read only up to that size.
int load_blob(const char *path, BlobBuffer *buffer);

// Releases what buffer holds and leaves it null and 0; buffer may be null.
void free_blob(BlobBuffer *buffer);
