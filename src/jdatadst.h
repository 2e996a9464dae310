// A JPEG destination that collects the compressed stream in memory, as a
// list of fixed-size chunks, so that its exact length is known before any of
// it is written out. Its chunks come from safe_malloc (alloc.h), which a
// test may supply itself.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

constexpr size_t jpeg_chunk_bytes = 4000;

// One piece of the compressed picture of the current frame. Every chunk but
// the last holds jpeg_chunk_bytes bytes; the last holds 1 to jpeg_chunk_bytes.
struct JpegChunk {
    JpegChunk *next;
    uint32_t count;
    unsigned char data[jpeg_chunk_bytes];
};

// First chunk of the current frame's stream, or null while it is empty. The
// list stays valid until the next compression through jpeg_buf_dest starts.
extern JpegChunk *jpeg_buf_head;

// Makes the compressor write into the chunk list. Call it after
// jpeg_CreateCompress and before jpeg_start_compress.
void jpeg_buf_dest(j_compress_ptr cinfo);
