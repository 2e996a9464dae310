// The JPEG destination that collects the compressed stream as a chunk list.
#include "jdatadst.h"

#include <stdlib.h>
#include <string.h>

#include "alloc.h"

static_assert(JPEG_LIB_VERSION == 62, "built against libjpeg API 62 only");
#if defined(__arm__)
// The camera's 32-bit ABI; a stray _TIME_BITS or _FILE_OFFSET_BITS would move these.
static_assert(sizeof(jpeg_compress_struct) == 376);
static_assert(sizeof(JpegChunk) == 4008);
#endif

// The destination's state is file-scope, unlike libjpeg's own managers: there
// is one compression at a time in this single-threaded process, and the list
// has to outlive the compressor that built it.
static unsigned char my_buffer[jpeg_chunk_bytes];
JpegChunk *jpeg_buf_head = nullptr;
static JpegChunk **jpeg_buf_append = &jpeg_buf_head;

static void append_chunk(const unsigned char *bytes, size_t count)
{
    auto *chunk = static_cast<JpegChunk *>(safe_malloc(sizeof(JpegChunk)));
    chunk->next = nullptr;
    chunk->count = static_cast<uint32_t>(count);
    memcpy(chunk->data, bytes, count);
    *jpeg_buf_append = chunk;
    jpeg_buf_append = &chunk->next;
}

// Called by jpeg_start_compress before any byte is written: the previous
// frame's list is released here, not after its output, so that at most one
// frame's list is ever held.
static void init_destination(j_compress_ptr cinfo)
{
    cinfo->dest->next_output_byte = my_buffer;
    cinfo->dest->free_in_buffer = jpeg_chunk_bytes;

    JpegChunk *chunk = jpeg_buf_head;
    while (chunk) {
        JpegChunk *next = chunk->next;
        free(chunk);
        chunk = next;
    }
    jpeg_buf_head = nullptr;
    jpeg_buf_append = &jpeg_buf_head;
}

// Called by the library whenever my_buffer is full, whatever
// next_output_byte and free_in_buffer say.
static boolean empty_output_buffer(j_compress_ptr cinfo)
{
    append_chunk(my_buffer, jpeg_chunk_bytes);
    cinfo->dest->next_output_byte = my_buffer;
    cinfo->dest->free_in_buffer = jpeg_chunk_bytes;
    return TRUE;  // never suspend: the whole frame is compressed in one go
}

// Called by jpeg_finish_compress after the last byte: stores the remainder.
static void term_destination(j_compress_ptr cinfo)
{
    size_t pending = jpeg_chunk_bytes - cinfo->dest->free_in_buffer;
    if (pending > 0)
        append_chunk(my_buffer, pending);
}

void jpeg_buf_dest(j_compress_ptr cinfo)
{
    // The manager has no fields of its own (its state is above), so one that
    // the compressor already has can be reused as it is.
    if (cinfo->dest == nullptr) {
        cinfo->dest = static_cast<jpeg_destination_mgr *>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_destination_mgr)));
    }
    cinfo->dest->init_destination = init_destination;
    cinfo->dest->empty_output_buffer = empty_output_buffer;
    cinfo->dest->term_destination = term_destination;
}
