#include "framepusher.h"

#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

#include "jdatadst.h"

static_assert(JPEG_LIB_VERSION == 62, "built against libjpeg API 62 only");
#if defined(__arm__)
// The size handed to jpeg_CreateCompress; the library refuses any other.
static_assert(sizeof(jpeg_compress_struct) == 376);
#endif

// ---------------------------------------------------------------------------
// Shared allocator
// ---------------------------------------------------------------------------

void *safe_malloc(size_t size)
{
    void *p = malloc(size);
    if (p == nullptr) {
        fputs("safe_malloc failed\n", stderr);
        exit(-1);
    }
    return p;
}

// ---------------------------------------------------------------------------
// Capture state, set-up, acquisition and conversion
// ---------------------------------------------------------------------------

int full;

// The packed frame: yuvp_width x yuvp_height pixels of Y, Cb, Cr, rows without gaps.
static int yuvp_width, yuvp_height;
static unsigned char *yuvp_buf;

// ---------------------------------------------------------------------------
// Framing: one part per frame
// ---------------------------------------------------------------------------

// The response header, 86 bytes on the wire: puts adds the final newline of
// the blank line that ends it.
static constexpr char response_header[] =
    "Content-Type: multipart/x-mixed-replace;boundary=ipcamera\r\n"
    "Cache-Control: no-store\r\n"
    "\r";

static constexpr int jpeg_quality = 75;

// Compresses the packed frame into the chunk list headed by jpeg_buf_head.
// A fresh compressor per frame; a library error ends the process with status 1
// through the library's standard error manager.
static void encode_frame()
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_CreateCompress(&cinfo, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
    jpeg_buf_dest(&cinfo);

    cinfo.image_width = static_cast<JDIMENSION>(yuvp_width);
    cinfo.image_height = static_cast<JDIMENSION>(yuvp_height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);  // derives its choices from the colour space set above
    cinfo.dct_method = JDCT_IFAST;  // after jpeg_set_defaults, which resets it
    jpeg_set_quality(&cinfo, jpeg_quality, TRUE);

    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = static_cast<size_t>(yuvp_width) * 3;
    for (int row = 0; row < yuvp_height; row++) {
        JSAMPROW rows[1] = {yuvp_buf + static_cast<size_t>(row) * stride};
        // The destination never suspends, so every call consumes its line.
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);  // the chunk list outlives the compressor
}

static void write_body(const JpegChunk *chunk)
{
    for (; chunk; chunk = chunk->next) {
        const unsigned char *p = chunk->data;
        size_t left = chunk->count;
        while (left > 0) {
            size_t n = fwrite(p, 1, left, stdout);
            // An error on the stream means bytes of this response were lost (a
            // viewer gone, with SIGPIPE ignored), even when this call took all:
            // a failed flush empties the stdio buffer, so a part that fits in
            // it is always taken, and the process would go on encoding for
            // nobody, holding the camera.
            if (n == 0 || ferror(stdout)) {
                perror("fwrite");
                exit(-1);
            }
            p += n;
            left -= n;
        }
    }
}

// Writes the packed frame as one part of the response. Never flushes: the
// acquisition flushes before it waits for the next frame.
[[maybe_unused]] static void write_jpeg()
{
    encode_frame();

    int length = 0;
    for (const JpegChunk *chunk = jpeg_buf_head; chunk; chunk = chunk->next)
        length += static_cast<int>(chunk->count);

    // printf and puts results go unchecked: a dead viewer shows up at the next fwrite.
    printf("--ipcamera\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n", length);
    write_body(jpeg_buf_head);
    puts("\r");
}

// ---------------------------------------------------------------------------
// Process entry
// ---------------------------------------------------------------------------

int main()
{
    return 0;
}
