// ctest label: unit
// The chunk-list destination, driven by hand and through libjpeg.
//
// This program is linked with --wrap=free, and supplies safe_malloc itself,
// so that every chunk allocation and every free of the module is logged in
// order.

#include "jdatadst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "alloc.h"
#include "support/chunk_list.h"
#include "support/jpeg.h"

namespace {

// Checks the chunk list that hangs off the global jpeg_buf_head: its chunk sizes, its bytes, and
// when its memory is freed. Two drivers fill it: emit_by_hand calls the manager's callbacks
// directly, and encode_to_list runs a real compression. concatenated_list and chunk_counts then
// read the global back, so they must run before the next frame replaces the list. The list is read
// after encode_to_list's local compressor is gone, so it must not depend on that object. The
// allocation hooks write to event_log only while recording is set.
enum class Event { alloc, free };
struct LogEntry {
    Event event;
    void *ptr;
};

// Fixed storage: the hooks must not allocate.
constexpr size_t log_capacity = 4096;
LogEntry event_log[log_capacity];
size_t event_count;
bool recording;

// Events past log_capacity are dropped, so event_count stays a valid bound for reading the log.
void record(Event e, void *p)
{
    if (recording && event_count < log_capacity)
        event_log[event_count++] = {e, p};
}

void start_log()
{
    // Only the count is reset; entries at or beyond event_count are stale.
    event_count = 0;
    recording = true;
}

using fp_test::chunks_of_list;

std::vector<unsigned char> concatenated_list()
{
    std::vector<unsigned char> bytes;
    for (const JpegChunk *c = jpeg_buf_head; c; c = c->next)
        bytes.insert(bytes.end(), c->data, c->data + c->count);
    return bytes;
}

std::vector<uint32_t> chunk_counts()
{
    std::vector<uint32_t> counts;
    for (const JpegChunk *c : chunks_of_list())
        counts.push_back(c->count);
    return counts;
}

// Compresses frame through jpeg_buf_dest with the stream's settings.
void encode_to_list(const std::vector<unsigned char> &frame, int width, int height)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error manager has to be in place before jpeg_create_compress, which reports its own
    // failures through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    // Comes after jpeg_create_compress, which clears cinfo.dest, and before compression starts,
    // which calls init_destination.
    jpeg_buf_dest(&cinfo);
    fp_test::compress_with_stream_settings(cinfo, frame.data(), width, height);
}

// Plays the library's part by hand: one byte at a time, emptying the buffer
// as soon as it is full, as libjpeg's emit_byte does.
void emit_by_hand(jpeg_compress_struct &cinfo, const std::vector<unsigned char> &stream)
{
    jpeg_destination_mgr *dest = cinfo.dest;
    dest->init_destination(&cinfo);
    for (unsigned char b : stream) {
        *dest->next_output_byte++ = b;
        // The buffer is emptied right after the byte that fills it, not before the next one. A
        // 4000-byte stream therefore reaches term_destination with nothing pending, and must not
        // gain a zero-length chunk.
        if (--dest->free_in_buffer == 0) {
            // A failed ASSERT returns from this helper only; the calling test carries on with its
            // own checks.
            ASSERT_TRUE(dest->empty_output_buffer(&cinfo));
        }
    }
    dest->term_destination(&cinfo);
}

// The i / 251 term keeps the bytes from repeating every 256, so swapped or repeated chunks show
// up. Offsets 0, 4000 and 8000, where chunks start, give 0, 111 and 223.
std::vector<unsigned char> pattern(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return v;
}

}  // namespace

void *safe_malloc(size_t size)
{
    void *p = malloc(size);
    if (p == nullptr)
        abort();
    // Recorded after the null check, so an alloc entry always carries a real chunk address.
    record(Event::alloc, p);
    return p;
}

// The linker matches these by their unmangled names, hence the C linkage; __real_free reaches the
// original free.
extern "C" void __real_free(void *p);
extern "C" void __wrap_free(void *p);
extern "C" void __wrap_free(void *p)
{
    record(Event::free, p);
    __real_free(p);
}

TEST(JpegBufDest, ChunkBoundariesFollowTheStreamLength)
{
    struct Case {
        const char *name;
        size_t length;
        std::vector<uint32_t> counts;
    };
    const Case cases[] = {
        {"empty stream", 0, {}},
        {"one byte", 1, {1}},
        {"one short of a chunk", 3999, {3999}},
        {"exactly one chunk", 4000, {4000}},
        {"one byte over", 4001, {4000, 1}},
        {"exactly two chunks", 8000, {4000, 4000}},
        {"several with a tail", 12345, {4000, 4000, 4000, 345}},
    };
    // No jpeg_create_compress is needed, because a manager is already supplied and nothing has to
    // come from the compressor's pool. The same pair serves all cases, so each init_destination
    // must start a fresh list or earlier bytes would show up in the comparison.
    jpeg_compress_struct cinfo{};
    jpeg_destination_mgr mgr{};
    cinfo.dest = &mgr;
    jpeg_buf_dest(&cinfo);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> stream = pattern(c.length);
        emit_by_hand(cinfo, stream);
        EXPECT_EQ(chunk_counts(), c.counts);
        EXPECT_EQ(concatenated_list(), stream);
        // The empty stream leaves no chunk, and back() on an empty vector is undefined.
        if (jpeg_buf_head == nullptr)
            continue;
        const JpegChunk *last = chunks_of_list().back();
        EXPECT_EQ(last->next, nullptr);
    }
}

TEST(JpegBufDest, KeepsAnExistingManagerAndSetsOnlyTheCallbacks)
{
    jpeg_compress_struct cinfo{};
    jpeg_destination_mgr mgr{};
    unsigned char marker[8];
    // Recognisable values that must survive the call: setting up the buffer is left to
    // init_destination.
    mgr.next_output_byte = marker;
    mgr.free_in_buffer = 7;
    cinfo.dest = &mgr;

    jpeg_buf_dest(&cinfo);

    EXPECT_EQ(cinfo.dest, &mgr);
    EXPECT_EQ(mgr.next_output_byte, marker);
    EXPECT_EQ(mgr.free_in_buffer, 7u);
    EXPECT_NE(mgr.init_destination, nullptr);
    EXPECT_NE(mgr.empty_output_buffer, nullptr);
    EXPECT_NE(mgr.term_destination, nullptr);
}

TEST(JpegBufDest, AllocatesAManagerFromTheCompressorWhenThereIsNone)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    ASSERT_EQ(cinfo.dest, nullptr);
    jpeg_buf_dest(&cinfo);
    ASSERT_NE(cinfo.dest, nullptr);
    jpeg_destination_mgr *first = cinfo.dest;
    jpeg_buf_dest(&cinfo);  // a second call reuses it
    EXPECT_EQ(cinfo.dest, first);
    jpeg_destroy_compress(&cinfo);  // releases the manager with the pool (ASan checks)
}

TEST(JpegBufDest, ListHoldsTheSameStreamAsLibjpegsMemoryDestination)
{
    struct Case {
        const char *name;
        int width, height;
        unsigned noise;
    };
    const Case cases[] = {
        {"1x1", 1, 1, 0},
        {"odd size, one chunk", 17, 9, 4},
        {"several chunks", 160, 120, 32},
        {"many chunks", 320, 240, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = fp_test::make_frame(c.width, c.height, c.noise);
        encode_to_list(frame, c.width, c.height);
        const std::vector<unsigned char> stream = concatenated_list();

        EXPECT_EQ(stream, fp_test::encode_with_mem_dest(frame, c.width, c.height));
        const std::vector<uint32_t> counts = chunk_counts();
        ASSERT_FALSE(counts.empty());
        // Every chunk but the last must be full; the last may hold from 1 to jpeg_chunk_bytes
        // bytes.
        for (size_t i = 0; i + 1 < counts.size(); i++)
            EXPECT_EQ(counts[i], jpeg_chunk_bytes) << "chunk " << i;
        EXPECT_GE(counts.back(), 1u);
        EXPECT_LE(counts.back(), jpeg_chunk_bytes);

        // Keeps the size() - 2 index below from wrapping round on a short stream.
        ASSERT_GE(stream.size(), 4u);
        EXPECT_EQ(stream[0], 0xFF);
        EXPECT_EQ(stream[1], 0xD8);  // start of image
        EXPECT_EQ(stream[stream.size() - 2], 0xFF);
        EXPECT_EQ(stream[stream.size() - 1], 0xD9);  // end of image
        const fp_test::Decoded d = fp_test::decode(stream);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        // JPEG is lossy, so the decoded picture is compared by mean difference, not byte for byte.
        EXPECT_LT(fp_test::mean_abs_diff(d.ycbcr, frame), 6.0);
    }
}

TEST(JpegBufDest, NextFrameFreesThePreviousListBeforeItsFirstChunk)
{
    const auto big = fp_test::make_frame(320, 240, 64);
    encode_to_list(big, 320, 240);
    // These pointers dangle once the second frame is encoded; from then on only their addresses
    // are compared.
    const std::vector<const JpegChunk *> old_chunks = chunks_of_list();
    ASSERT_GT(old_chunks.size(), 2u);

    start_log();
    encode_to_list(fp_test::make_frame(64, 48, 8), 64, 48);
    recording = false;

    // In list order, each old chunk exactly once, all before the first new chunk.
    std::vector<const void *> freed_before_alloc;
    // Starts at event_count to mean "no allocation seen", which the ASSERT_LT below rejects.
    size_t first_alloc = event_count;
    for (size_t i = 0; i < event_count; i++) {
        if (event_log[i].event == Event::alloc) {
            first_alloc = i;
            break;
        }
        freed_before_alloc.push_back(event_log[i].ptr);
    }
    ASSERT_LT(first_alloc, event_count) << "the second frame stored no chunk";
    std::vector<const void *> expected(old_chunks.begin(), old_chunks.end());
    EXPECT_EQ(freed_before_alloc, expected);
    for (size_t i = first_alloc; i < event_count; i++) {
        if (event_log[i].event == Event::free) {
            // Catches an old chunk freed late or twice. malloc may hand an old address to a new
            // chunk, so the check also relies on the new list not being freed while recording.
            EXPECT_EQ(std::count(expected.begin(), expected.end(), event_log[i].ptr), 0);
        }
    }
}
