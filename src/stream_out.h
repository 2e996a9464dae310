// The multipart response on standard output: its header, then one part per
// frame, the packed frame compressed into the chunk list (jdatadst.h).
#pragma once

// Lets the compressor's working memory stay in the heap between frames.
// Called once at start-up, before the first frame.
void keep_heap_between_frames();

// The response header and the blank line that ends it.
void write_response_header();

// Compresses the packed frame (yuv_pack.h) into the chunk list.
void encode_frame();

// Writes the packed frame as one part of the response. Never flushes.
void write_jpeg();
