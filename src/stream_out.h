// The multipart response on standard output: its header, then one part per
// frame, the packed frame compressed into the chunk list (jdatadst.h).
#pragma once

#include <stdint.h>

// Whether the compressor takes a width x height picture: 1 to
// JPEG_MAX_DIMENSION pixels a side. Any other ends it with an error at the
// first frame.
bool picture_sides_fit(int32_t width, int32_t height);

// The response header and the blank line that ends it.
void write_response_header();

// Compresses the packed frame (yuv_pack.h) into the chunk list.
void encode_frame();

// Writes the packed frame as one part of the response. Never flushes.
void write_jpeg();
