// Whole-file loader (not used by the program).
#include "blob.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

// Reads up to size bytes into data; returns the count read, or -1 with errno
// set on a stream error.
static ssize_t read_all(FILE *f, unsigned char *data, size_t size)
{
    size_t count = 0;
    while (count < size) {
        size_t n = fread(data + count, 1, size - count, f);
        count += n;
        if (n > 0)
            continue;
        if (feof(f))
            break;
        if (ferror(f)) {
            int err = errno;
            errno = err != 0 ? err : EIO;
            return -1;
        }
    }
    return static_cast<ssize_t>(count);
}

int load_blob(const char *path, BlobBuffer *buffer)
{
    if (buffer == nullptr || path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    buffer->data = nullptr;
    buffer->size = 0;

    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    const size_t size = static_cast<size_t>(st.st_size);
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return -1;
    if (size == 0) {
        fclose(f);
        return 0;
    }

    auto *data = static_cast<unsigned char *>(malloc(size));
    if (data == nullptr) {
        fclose(f);
        errno = ENOMEM;
        return -1;
    }
    ssize_t count = read_all(f, data, size);
    if (count < 0) {
        int err = errno;
        free(data);
        fclose(f);
        errno = err;
        return -1;
    }
    fclose(f);  // read-only: nothing to lose on close

    if (static_cast<size_t>(count) < size) {
        // The file ended early: keep only what was there.
        void *shrunk = realloc(data, count > 0 ? static_cast<size_t>(count) : 1);
        if (shrunk == nullptr) {
            if (count > 0) {
                free(data);
                errno = ENOMEM;
                return -1;
            }
            free(data);  // nothing was read: hold nothing rather than leak it
        }
        data = static_cast<unsigned char *>(shrunk);
    }
    buffer->data = data;
    buffer->size = static_cast<size_t>(count);
    return 0;
}

void free_blob(BlobBuffer *buffer)
{
    if (buffer == nullptr)
        return;
    free(buffer->data);
    buffer->data = nullptr;
    buffer->size = 0;
}
