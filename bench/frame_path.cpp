// The program's own frame path in one process, without the camera and
// without output: the conversion out of capture buffers that no cache
// holds, then the compression into the chunk list. The end-to-end benchmark
// runs it beside the floor; their ratio is the most the end-to-end figure
// can reach against the floor, since the program adds only system calls
// and output to this work.
// Usage: fp_frame_path RAW_FILE WIDTH HEIGHT full|half SECONDS
// Prints the frames per second and the mean JPEG size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "support/program_state.h"

#include "alloc.h"
#include "capture_state.h"
#include "jdatadst.h"
#include "stream_out.h"
#include "yuv_pack.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int capture_buffers = 4;  // as many as the program queues

[[noreturn]] void fail(const char *what)
{
    perror(what);
    exit(1);
}

// The capture buffers: page-aligned slots of a shared memory mapping, as the
// program's DMA pool, holding the first frames of the file.
uint8_t *load_buffers(const char *path, size_t frame, size_t slot)
{
    const int pool = memfd_create("frame_path", MFD_CLOEXEC);
    if (pool < 0 || ftruncate(pool, static_cast<off_t>(slot * capture_buffers)) != 0)
        fail("memfd");
    void *at = mmap(nullptr, slot * capture_buffers, PROT_READ | PROT_WRITE, MAP_SHARED, pool, 0);
    if (at == MAP_FAILED)
        fail("mmap");
    auto *buffers = static_cast<uint8_t *>(at);
    FILE *in = fopen(path, "rb");
    if (!in)
        fail(path);
    for (int i = 0; i < capture_buffers; i++)
        if (fread(buffers + i * slot, 1, frame, in) != frame)
            fail(path);
    fclose(in);
    return buffers;
}

size_t chunk_bytes()
{
    size_t n = 0;
    for (const JpegChunk *c = jpeg_buf_head; c; c = c->next)
        n += c->count;
    return n;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: fp_frame_path RAW_FILE WIDTH HEIGHT full|half SECONDS\n");
        return 2;
    }
    const int w = atoi(argv[2]), h = atoi(argv[3]);
    const bool is_full = std::string_view{argv[4]} == "full";
    const size_t packed = fp_program::set_packed_format(w, h, is_full);
    const double seconds = atof(argv[5]);

    const size_t frame = planar_frame_bytes(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    const size_t slot = (frame + dma_page_bytes - 1) / dma_page_bytes * dma_page_bytes;
    uint8_t *buffers = load_buffers(argv[1], frame, slot);
    yuvp_buf = static_cast<uint8_t *>(safe_malloc(packed));
    keep_heap_between_frames();

    long n = 0;
    double bytes = 0;
    auto one_frame = [&] {
        make_yuvp_from(buffers + (n % capture_buffers) * slot, w, h, is_full);
        encode_frame();
        n++;
    };
    while (n < 15)  // as many as the end-to-end warm-up
        one_frame();
    n = 0;
    const auto t0 = Clock::now();
    double elapsed = 0;
    while ((elapsed = std::chrono::duration<double>(Clock::now() - t0).count()) < seconds) {
        one_frame();
        bytes += static_cast<double>(chunk_bytes());
    }
    printf("%.3f %.1f\n", static_cast<double>(n) / elapsed, bytes / static_cast<double>(n));
    return 0;
}
