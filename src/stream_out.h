// The multipart response on standard output: its header, then one part per
// frame, the packed frame compressed into the chunk list (jdatadst.h).
#pragma once

// The response header and the blank line that ends it.
void write_response_header();

// Compresses the packed frame (yuv_pack.h) into the chunk list.
void encode_frame();

// Writes the packed frame as one part of the response. Never flushes.
void write_jpeg();
