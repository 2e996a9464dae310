// The program's own frame path in one process, without the camera and
// without output: the conversion out of capture buffers that no cache
// holds, then the compression into the chunk list. The end-to-end benchmark
// runs it beside the floor; their ratio is the most the end-to-end figure
// can reach against the floor, since the program adds only system calls
// and output to this work.
// Usage: fp_frame_path RAW_FILE WIDTH HEIGHT full|half SECONDS
//   Prints the frames per second and the mean JPEG size.
// Or:    fp_frame_path --count WARM_UP FRAMES RAW_FILE WIDTH HEIGHT full|half
//   For an emulator whose clock counts instructions (scripts/bench.sh target):
//   every frame of the file gets a capture buffer of its own, so that exactly
//   those frames are compressed; prints the clock's nanoseconds per frame,
//   the mean JPEG size, and per conversion alone (over at least 50 ms) the
//   nanoseconds of the program's conversion and of the plain pixel loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/frames.h"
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
uint8_t *load_buffers(const char *path, size_t frame, size_t slot, int count)
{
    const int pool = memfd_create("frame_path", MFD_CLOEXEC);
    if (pool < 0 || ftruncate(pool, static_cast<off_t>(slot * size_t(count))) != 0)
        fail("memfd");
    void *at = mmap(nullptr, slot * size_t(count), PROT_READ | PROT_WRITE, MAP_SHARED, pool, 0);
    if (at == MAP_FAILED)
        fail("mmap");
    auto *buffers = static_cast<uint8_t *>(at);
    FILE *in = fopen(path, "rb");
    if (!in)
        fail(path);
    for (int i = 0; i < count; i++)
        if (fread(buffers + size_t(i) * slot, 1, frame, in) != frame)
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

// The clock of --count: instructions under qemu -icount shift=0.
int64_t clock_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whole frames in the file, at least one.
int frames_in_file(const char *path, size_t frame)
{
    struct stat st {};
    if (stat(path, &st) != 0)
        fail(path);
    const size_t n = static_cast<size_t>(st.st_size) / frame;
    if (n < 1 || n > 1000) {
        fprintf(stderr, "fp_frame_path: %s holds %zu frames of %zu bytes\n", path, n, frame);
        exit(1);
    }
    return static_cast<int>(n);
}

}  // namespace

int main(int argc, char **argv)
{
    const bool counting = argc == 8 && std::string_view{argv[1]} == "--count";
    if (argc != 6 && !counting) {
        fprintf(stderr,
                "usage: fp_frame_path RAW_FILE WIDTH HEIGHT full|half SECONDS\n"
                "       fp_frame_path --count WARM_UP FRAMES RAW_FILE WIDTH HEIGHT full|half\n");
        return 2;
    }
    char **a = counting ? argv + 3 : argv;
    const int w = atoi(a[2]), h = atoi(a[3]);
    const bool is_full = std::string_view{a[4]} == "full";
    const size_t packed = fp_program::set_packed_format(w, h, is_full);
    const double seconds = counting ? 0 : atof(a[5]);
    const long warm_up = counting ? atol(argv[2]) : 15;  // as many as the end-to-end warm-up
    const long frames = counting ? atol(argv[3]) : 0;

    const size_t frame = planar_frame_bytes(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    const size_t slot = (frame + dma_page_bytes - 1) / dma_page_bytes * dma_page_bytes;
    const int buffer_count = counting ? frames_in_file(a[1], frame) : capture_buffers;
    uint8_t *buffers = load_buffers(a[1], frame, slot, buffer_count);
    yuvp_buf = static_cast<uint8_t *>(safe_malloc(packed));
    keep_heap_between_frames();

    long n = 0;
    double bytes = 0;
    const auto buffer = [&](long i) { return buffers + size_t(i % buffer_count) * slot; };
    auto one_frame = [&] {
        make_yuvp(buffer(n), w, h, is_full);
        encode_frame();
        n++;
    };
    while (n < warm_up)
        one_frame();
    n = 0;
    if (counting) {
        const int64_t t0 = clock_ns();
        while (n < frames) {
            one_frame();
            bytes += static_cast<double>(chunk_bytes());
        }
        const int64_t t1 = clock_ns();
        const auto per_frame = [&](int64_t ns) { return static_cast<double>(ns) / static_cast<double>(frames); };
        // The conversion alone, in whole passes over the frames until the
        // window is long enough that a timer tick more or less is lost in it.
        const auto per_conversion = [&](auto convert) {
            constexpr int64_t least_window_ns = 50'000'000;
            long done = 0;
            const int64_t start = clock_ns();
            int64_t now = start;
            while (now - start < least_window_ns) {
                for (long i = 0; i < frames; i++)
                    convert(buffer(i));
                done += frames;
                now = clock_ns();
            }
            return static_cast<double>(now - start) / static_cast<double>(done);
        };
        const double vector = per_conversion([&](const uint8_t *in) { make_yuvp(in, w, h, is_full); });
        const double plain =
            per_conversion([&](const uint8_t *in) { fp_test::plain_make_yuvp(in, w, h, is_full, yuvp_buf); });
        printf("%.0f %.1f %.0f %.0f\n", per_frame(t1 - t0), bytes / static_cast<double>(frames), vector, plain);
        return 0;
    }
    const auto t0 = Clock::now();
    double elapsed = 0;
    while ((elapsed = std::chrono::duration<double>(Clock::now() - t0).count()) < seconds) {
        one_frame();
        bytes += static_cast<double>(chunk_bytes());
    }
    printf("%.3f %.1f\n", static_cast<double>(n) / elapsed, bytes / static_cast<double>(n));
    return 0;
}
