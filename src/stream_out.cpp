// The response on standard output: its header, then each packed frame
// compressed into the chunk list and written as one part of it.
#include "stream_out.h"

#include "jdatadst.h"
#include "output_stall.h"
#include "picture_limits.h"
#include "yuv_pack.h"

#include <stddef.h>
#include <stdio.h>

#include <jpeglib.h>

static_assert(JPEG_LIB_VERSION == 62, "built against libjpeg API 62 only");
static_assert(picture_side_max == JPEG_MAX_DIMENSION, "the set-up refuses what the compressor refuses");
#if defined(__arm__)
// The size handed to jpeg_CreateCompress; the library refuses any other.
static_assert(sizeof(jpeg_compress_struct) == 376);
#endif

// The response header, 86 bytes on the wire: puts adds the final newline of
// the blank line that ends it.
static constexpr char response_header[] =
    "Content-Type: multipart/x-mixed-replace;boundary=ipcamera\r\n"
    "Cache-Control: no-store\r\n"
    "\r";

static constexpr int jpeg_quality = 75;
// The part header: 58 fixed bytes and the length, at most 11 characters as an int.
static constexpr size_t part_header_max_bytes = 58 + 11;

void write_response_header()
{
    start_output_call(sizeof response_header);
    puts(response_header);
    check_output();
}

// Compresses the packed frame into the chunk list headed by jpeg_buf_head.
// A fresh compressor per frame; a library error ends the process with status 1
// through the library's standard error manager.
void encode_frame()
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
    jpeg_set_defaults(&cinfo);      // derives its choices from the colour space set above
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
            start_output_call(left);
            size_t n = fwrite(p, 1, left, stdout);
            if (n == 0)
                fail_output();
            check_output();
            p += n;
            left -= n;
        }
    }
}

// Writes the packed frame as one part of the response. Never flushes: the
// acquisition flushes before it waits for the next frame.
void write_jpeg()
{
    encode_frame();

    int length = 0;
    for (const JpegChunk *chunk = jpeg_buf_head; chunk; chunk = chunk->next)
        length += static_cast<int>(chunk->count);

    // The results of printf and puts go unchecked; the stream's error state tells.
    start_output_call(part_header_max_bytes);
    printf("--ipcamera\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n", length);
    check_output();
    write_body(jpeg_buf_head);
    start_output_call(2);
    puts("\r");
    check_output();
}
