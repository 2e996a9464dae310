#include "framepusher.h"

#include "akispsdk_shim.h"
#include "isp_device.h"
#include "jdatadst.h"
#include "lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <jpeglib.h>
#include <malloc.h>
#include <stdio_ext.h>

#include <algorithm>

static_assert(JPEG_LIB_VERSION == 62, "built against libjpeg API 62 only");
#if defined(__arm__)
// The size handed to jpeg_CreateCompress; the library refuses any other.
static_assert(sizeof(jpeg_compress_struct) == 376);
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__arm__)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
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
static int32_t yuvp_width;
static int32_t yuvp_height;
static uint8_t *yuvp_buf;

static int32_t dma_len;
static uint8_t *dma_addr;

static int32_t grab_fd;
static v4l2_capability grab_cap;
static v4l2_format grab_fmt;
static int32_t grab_size;
static uint8_t *grab_buf;

namespace {

// The legacy ION allocator interface: no header of it exists on the build
// machines, so the two requests we use are declared here. len and align are
// size_t in that interface: 32-bit words on the camera, 8 bytes on a 64-bit PC.
struct ion_allocation_data {
    size_t len;
    size_t align;
    uint32_t heap_id_mask;
    uint32_t flags;
    int32_t handle;
};

struct ion_fd_data {
    int32_t handle;
    int32_t fd;
};

constexpr unsigned long ion_ioc_alloc = _IOWR('I', 0, ion_allocation_data);
constexpr unsigned long ion_ioc_map = _IOWR('I', 2, ion_fd_data);

constexpr uint32_t dma_pool_bytes = 0x1800000;  // 24 MiB: four buffers of up to 6 MiB
constexpr uint32_t dma_align_bytes = 4096;
constexpr uint32_t ion_heap_any = 0xffffffff;
constexpr int32_t dma_page_bytes = 4096;
constexpr int capture_buffer_count = 4;
// A blocking read that fails returns at once; this many failures in a row
// mean the device is gone, not busy.
constexpr int read_failures_max = 10;
// A short read waits for its frame like a whole one, so this many reads in a
// row without a whole frame are two seconds of video at 25 frames a second:
// a device that only ever delivers part of a frame, not one that lost a few.
constexpr int reads_without_frame_max = 50;

constexpr const char *video_device = "/dev/video0";
constexpr const char *isp_conf_path = "/usr/local/isp_sc1346.conf";
constexpr int isp_conf_pack = 0;

// Streaming mode: set when the four buffers are first queued, kept for the
// life of the process.
int inited;
uint8_t *bufs[capture_buffer_count];

}  // namespace

// Every size and code below is fixed by the camera's 32-bit kernel interface;
// a stray 64-bit time_t or off_t in the build changes them.
#if defined(__arm__)
static_assert(sizeof(ion_allocation_data) == 20);
static_assert(offsetof(ion_allocation_data, heap_id_mask) == 8);
static_assert(offsetof(ion_allocation_data, handle) == 16);
static_assert(sizeof(ion_fd_data) == 8);
static_assert(ion_ioc_alloc == 0xc0144900);
static_assert(ion_ioc_map == 0xc0084902);
static_assert(sizeof(v4l2_capability) == 104);
static_assert(sizeof(v4l2_cropcap) == 44);
static_assert(sizeof(v4l2_crop) == 20);
static_assert(sizeof(v4l2_format) == 204);
static_assert(sizeof(v4l2_streamparm) == 204);
static_assert(sizeof(v4l2_requestbuffers) == 20);
static_assert(sizeof(v4l2_buffer) == 68);
static_assert(VIDIOC_QUERYCAP == 0x80685600);
static_assert(VIDIOC_CROPCAP == 0xc02c563a);
static_assert(VIDIOC_S_CROP == 0x4014563c);
static_assert(VIDIOC_G_FMT == 0xc0cc5604);
static_assert(VIDIOC_S_FMT == 0xc0cc5605);
static_assert(VIDIOC_S_PARM == 0xc0cc5616);
static_assert(VIDIOC_REQBUFS == 0xc0145608);
static_assert(VIDIOC_QBUF == 0xc044560f);
static_assert(VIDIOC_STREAMON == 0x40045612);
static_assert(VIDIOC_DQBUF == 0xc0445611);
static_assert(VIDIOC_QUERYBUF == 0xc0445609);
#endif

[[noreturn]] static void die(const char *what)
{
    perror(what);
    exit(-1);
}

[[noreturn]] static void die_message(const char *message)
{
    fputs(message, stderr);
    exit(-1);
}

static bool request(unsigned long code, void *arg, const char *name)
{
    if (ioctl(grab_fd, code, arg) >= 0)
        return true;
    perror(name);
    return false;
}

static void map_dma_pool()
{
    // A failed open is reported by the first request on the descriptor.
    const int ion_fd = open("/dev/ion", O_RDWR);

    ion_allocation_data alloc{};
    alloc.len = dma_pool_bytes;
    alloc.align = dma_align_bytes;
    alloc.heap_id_mask = ion_heap_any;
    if (ioctl(ion_fd, ion_ioc_alloc, &alloc) < 0)
        die("ION_IOC_ALLOC");

    ion_fd_data map{};
    map.handle = alloc.handle;
    if (ioctl(ion_fd, ion_ioc_map, &map) < 0)
        die("ION_IOC_MAP");

    dma_len = static_cast<int32_t>(alloc.len);
    void *addr = mmap(nullptr, static_cast<size_t>(dma_len), PROT_READ | PROT_WRITE, MAP_SHARED, map.fd, 0);
    if (addr == MAP_FAILED)
        die("mmap");
    dma_addr = static_cast<uint8_t *>(addr);
    // The pool lives as long as the process; only the allocator's own
    // descriptor is no longer needed.
    close(ion_fd);
}

static bool configure_device()
{
    if (!request(VIDIOC_QUERYCAP, &grab_cap, "VIDIOC_QUERYCAP"))
        return false;

    v4l2_cropcap cropcap{};
    cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (!request(VIDIOC_CROPCAP, &cropcap, "VIDIOC_CROPCAP"))
        return false;

    v4l2_crop crop{};
    crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    crop.c = cropcap.defrect;
    if (!request(VIDIOC_S_CROP, &crop, "VIDIOC_S_CROP"))
        return false;

    grab_fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (!request(VIDIOC_G_FMT, &grab_fmt, "VIDIOC_G_FMT"))
        return false;
    grab_fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
    if (!request(VIDIOC_S_FMT, &grab_fmt, "VIDIOC_S_FMT"))
        return false;

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.capability = 1;
    parm.parm.capture.capturemode = 640;
    parm.parm.capture.timeperframe.numerator = 360;
    if (ioctl(grab_fd, VIDIOC_S_PARM, &parm) < 0)
        die("S_PARM");
    return true;
}

// The planar YUV 4:2:0 frame that make_yuvp reads: luma, then two chroma
// planes at half width and half height.
static uint64_t planar_frame_bytes(uint32_t width, uint32_t height)
{
    return uint64_t{width} * height + 2 * uint64_t{width / 2} * (height / 2);
}

// The frame buffers are bytesperline x height bytes long; a format whose
// frame does not fit in them would have the conversion read past the buffer.
static bool format_fits()
{
    const v4l2_pix_format &pix = grab_fmt.fmt.pix;
    const uint64_t buffer_bytes = uint64_t{pix.bytesperline} * pix.height;
    if (buffer_bytes >= planar_frame_bytes(pix.width, pix.height) && buffer_bytes <= INT32_MAX)
        return true;
    fprintf(stderr, "%s: format %ux%u with %u bytes per line does not hold a YUV 4:2:0 frame\n", video_device,
            pix.width, pix.height, pix.bytesperline);
    return false;
}

// The PackedFrame that a capture format gives at the viewer's size: full
// size is the format's own, half size both halved and rounded down.
struct PackedFrameSize {
    int32_t width;
    int32_t height;
    size_t bytes;
};

static PackedFrameSize packed_frame_size(const v4l2_pix_format &pix, int is_full)
{
    const auto width = static_cast<int32_t>(is_full ? pix.width : pix.width >> 1);
    const auto height = static_cast<int32_t>(is_full ? pix.height : pix.height >> 1);
    return {width, height, static_cast<size_t>(width) * static_cast<size_t>(height) * 3};
}

// Without read or streaming I/O no frame would ever arrive, and every part
// would carry a picture that nothing has written.
static bool has_frame_io()
{
    if (grab_cap.capabilities & (V4L2_CAP_READWRITE | V4L2_CAP_STREAMING))
        return true;
    fprintf(stderr, "%s: device offers neither read nor streaming I/O\n", video_device);
    return false;
}

static int grab_init()
{
    map_dma_pool();

    if (ak_isp_sdk_init() != 0)
        die_message("ak_isp_sdk_init failed\n");

    grab_fd = open(video_device, O_RDWR);
    // The ISP is tuned even without a capture device; the reason of a failed
    // open is kept across the tuning, which sets errno of its own.
    const int open_errno = errno;
    if (isp_apply_conf_pack(isp_conf_path, isp_conf_pack) != 0)
        die_message("isp_apply_conf_pack failed\n");
    if (grab_fd < 0) {
        errno = open_errno;
        perror(video_device);
        return 0;
    }

    if (!configure_device() || !format_fits() || !has_frame_io())
        return 0;

    const v4l2_pix_format &pix = grab_fmt.fmt.pix;
    grab_size = static_cast<int32_t>(pix.bytesperline * pix.height);
    if (grab_cap.capabilities & V4L2_CAP_READWRITE)
        grab_buf = static_cast<uint8_t *>(safe_malloc(static_cast<size_t>(grab_size)));

    const PackedFrameSize packed = packed_frame_size(pix, full);
    yuvp_width = packed.width;
    yuvp_height = packed.height;
    yuvp_buf = static_cast<uint8_t *>(safe_malloc(packed.bytes));
    // Written now, while the sensor exposes its first frame, rather than
    // faulted in page by page by the first conversion, which would delay the
    // first picture. Mid grey: a zero fill would let the compiler turn the
    // allocation into calloc, which touches nothing.
    memset(yuvp_buf, 128, packed.bytes);
    return 1;
}

// Vector code for the conversion: 16 output pixels at a time, the rest of a
// row by the scalar loops below, with the same results. The program is
// built for the plain instruction set of its target (Debian armhf has no
// NEON in its baseline, x86-64 no SSSE3), so the vector functions are
// compiled for the extension alone and chosen at run time when the
// processor has it: NEON on Cortex-A7 class cameras.
#if defined(__x86_64__) || defined(__i386__)
#define FP_SIMD __attribute__((target("ssse3")))

static bool processor_has_simd()
{
    return __builtin_cpu_supports("ssse3");
}

// pshufb masks that interleave three 16-byte vectors into 48 bytes, the
// way NEON's vst3q_u8 stores them: mask[s][j] places the bytes of source s
// that go into output vector j.
struct Interleave3 {
    uint8_t mask[3][3][16];
};
static constexpr Interleave3 interleave3 = [] {
    Interleave3 t{};
    for (int k = 0; k < 48; k++)
        for (int s = 0; s < 3; s++)
            t.mask[s][k / 16][k % 16] = k % 3 == s ? static_cast<uint8_t>(k / 3) : 0x80;
    return t;
}();

// Halving reads twice the bytes it writes, from a buffer the driver has just
// filled and no cache holds; asking for each row a few lines ahead keeps the
// loads from waiting on memory (a few per cent of a half-size frame on the
// benchmark machine). Chroma moves at half the pace of luma. Not on the NEON
// path, where it could only be measured under an emulator.
constexpr int32_t prefetch_ahead = 512;

static inline void prefetch_half_rows(const uint8_t *top, const uint8_t *bottom, const uint8_t *cb, const uint8_t *cr)
{
    __builtin_prefetch(top + prefetch_ahead, 0, 0);
    __builtin_prefetch(bottom + prefetch_ahead, 0, 0);
    __builtin_prefetch(cb + prefetch_ahead / 2, 0, 0);
    __builtin_prefetch(cr + prefetch_ahead / 2, 0, 0);
}

FP_SIMD static inline __m128i load16(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

FP_SIMD static inline __m128i load8(const uint8_t *p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

FP_SIMD static inline void store3(uint8_t *out, __m128i y, __m128i cb, __m128i cr)
{
    for (int j = 0; j < 3; j++) {
        const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(y, load16(interleave3.mask[0][j])),
                                                    _mm_shuffle_epi8(cb, load16(interleave3.mask[1][j]))),
                                       _mm_shuffle_epi8(cr, load16(interleave3.mask[2][j])));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * j), v);
    }
}

// 16 pixels of a full-size row: 16 luma and 8 samples of each chroma row.
FP_SIMD static void pack_full_simd(const uint8_t *luma, const uint8_t *cb, const uint8_t *cr, uint8_t *out,
                                   int32_t blocks)
{
    for (int32_t i = 0; i < blocks; i++, luma += 16, cb += 8, cr += 8, out += 48) {
        const __m128i b = load8(cb), r = load8(cr);
        store3(out, load16(luma), _mm_unpacklo_epi8(b, b), _mm_unpacklo_epi8(r, r));
    }
}

// Means of 2 x 2 blocks, rounded down, of 16 bytes of two rows: 8 lanes of 16 bits.
FP_SIMD static inline __m128i mean4(const uint8_t *top, const uint8_t *bottom)
{
    const __m128i low = _mm_set1_epi16(0xff);
    const __m128i t = load16(top), b = load16(bottom);
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(t, low), _mm_srli_epi16(t, 8)),
                                      _mm_add_epi16(_mm_and_si128(b, low), _mm_srli_epi16(b, 8)));
    return _mm_srli_epi16(sum, 2);
}

// 16 pixels of a half-size row: 32 luma of two rows, 16 samples of each chroma row.
FP_SIMD static void pack_half_simd(const uint8_t *top, const uint8_t *bottom, const uint8_t *cb, const uint8_t *cr,
                                   uint8_t *out, int32_t blocks)
{
    for (int32_t i = 0; i < blocks; i++, top += 32, bottom += 32, cb += 16, cr += 16, out += 48) {
        prefetch_half_rows(top, bottom, cb, cr);
        const __m128i y = _mm_packus_epi16(mean4(top, bottom), mean4(top + 16, bottom + 16));
        store3(out, y, load16(cb), load16(cr));
    }
}

#elif defined(__arm__)
#define FP_SIMD __attribute__((target("fpu=neon")))

static bool processor_has_simd()
{
    return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
}

FP_SIMD static void pack_full_simd(const uint8_t *luma, const uint8_t *cb, const uint8_t *cr, uint8_t *out,
                                   int32_t blocks)
{
    for (int32_t i = 0; i < blocks; i++, luma += 16, cb += 8, cr += 8, out += 48) {
        const uint8x8_t b = vld1_u8(cb), r = vld1_u8(cr);
        const uint8x8x2_t bb = vzip_u8(b, b), rr = vzip_u8(r, r);
        vst3q_u8(out,
                 uint8x16x3_t{{vld1q_u8(luma), vcombine_u8(bb.val[0], bb.val[1]), vcombine_u8(rr.val[0], rr.val[1])}});
    }
}

// Means of 2 x 2 blocks, rounded down, of 16 bytes of two rows.
FP_SIMD static inline uint8x8_t mean4(const uint8_t *top, const uint8_t *bottom)
{
    return vshrn_n_u16(vpadalq_u8(vpaddlq_u8(vld1q_u8(top)), vld1q_u8(bottom)), 2);
}

FP_SIMD static void pack_half_simd(const uint8_t *top, const uint8_t *bottom, const uint8_t *cb, const uint8_t *cr,
                                   uint8_t *out, int32_t blocks)
{
    for (int32_t i = 0; i < blocks; i++, top += 32, bottom += 32, cb += 16, cr += 16, out += 48) {
        const uint8x16_t y = vcombine_u8(mean4(top, bottom), mean4(top + 16, bottom + 16));
        vst3q_u8(out, uint8x16x3_t{{y, vld1q_u8(cb), vld1q_u8(cr)}});
    }
}

#else
static bool processor_has_simd()
{
    return false;
}

static void pack_full_simd(const uint8_t *, const uint8_t *, const uint8_t *, uint8_t *, int32_t) {}
static void pack_half_simd(const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *, uint8_t *, int32_t) {}
#endif

// Set once; tests switch it off to check the scalar loops alone.
static bool yuvp_simd = processor_has_simd();

// A frame one pixel wide or high has no chroma plane at all: grey.
static void make_yuvp_grey(const uint8_t *luma, int32_t w, int32_t h)
{
    uint8_t *out = yuvp_buf;
    for (size_t i = 0; i < static_cast<size_t>(w) * static_cast<size_t>(h); i++) {
        *out++ = luma[i];
        *out++ = 128;
        *out++ = 128;
    }
}

// Full size: every pixel takes the chroma of its 2x2 block. An odd last
// column or row has no chroma of its own and repeats its neighbour's, so
// that nothing past the planes is read.
static void make_yuvp_full(const uint8_t *frame, int32_t w, int32_t h)
{
    const int32_t cw = w / 2, ch = h / 2;
    if (cw == 0 || ch == 0) {
        make_yuvp_grey(frame, w, h);
        return;
    }
    const uint8_t *cb_plane = frame + static_cast<size_t>(w) * static_cast<size_t>(h);
    const uint8_t *cr_plane = cb_plane + static_cast<size_t>(cw) * static_cast<size_t>(ch);
    uint8_t *out = yuvp_buf;
    for (int32_t y = 0; y < h; y++) {
        const uint8_t *luma = frame + static_cast<size_t>(y) * static_cast<size_t>(w);
        const size_t chroma_row = static_cast<size_t>(std::min(y / 2, ch - 1)) * static_cast<size_t>(cw);
        const uint8_t *cb = cb_plane + chroma_row;
        const uint8_t *cr = cr_plane + chroma_row;
        int32_t x = 0;
        if (yuvp_simd) {
            x = w / 16 * 16;
            pack_full_simd(luma, cb, cr, out, w / 16);
            out += 3 * static_cast<size_t>(x);
        }
        for (; x < w; x++) {
            const int32_t cx = std::min(x / 2, cw - 1);
            *out++ = luma[x];
            *out++ = cb[cx];
            *out++ = cr[cx];
        }
    }
}

// Half size: luma is the mean of each 2x2 block, rounded down; chroma is
// already at that resolution.
static void make_yuvp_half(const uint8_t *frame, int32_t w, int32_t h)
{
    const int32_t cw = w / 2, ch = h / 2;
    const uint8_t *cb_plane = frame + static_cast<size_t>(w) * static_cast<size_t>(h);
    const uint8_t *cr_plane = cb_plane + static_cast<size_t>(cw) * static_cast<size_t>(ch);
    uint8_t *out = yuvp_buf;
    for (int32_t y = 0; y < ch; y++) {
        const uint8_t *top = frame + static_cast<size_t>(2 * y) * static_cast<size_t>(w);
        const uint8_t *bottom = top + w;
        const uint8_t *cb = cb_plane + static_cast<size_t>(y) * static_cast<size_t>(cw);
        const uint8_t *cr = cr_plane + static_cast<size_t>(y) * static_cast<size_t>(cw);
        int32_t x = 0;
        if (yuvp_simd) {
            x = cw / 16 * 16;
            pack_half_simd(top, bottom, cb, cr, out, cw / 16);
            out += 3 * static_cast<size_t>(x);
        }
        for (; x < cw; x++) {
            const unsigned sum = top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1];
            *out++ = static_cast<uint8_t>(sum >> 2);
            *out++ = cb[x];
            *out++ = cr[x];
        }
    }
}

static void make_yuvp()
{
    const auto w = static_cast<int32_t>(grab_fmt.fmt.pix.width);
    const auto h = static_cast<int32_t>(grab_fmt.fmt.pix.height);
    if (full)
        make_yuvp_full(grab_buf, w, h);
    else
        make_yuvp_half(grab_buf, w, h);
}

static void disarm_output_timer();
static void start_output_call(size_t bytes);
static void check_output();

static void grab_by_read()
{
    disarm_output_timer();
    int failures = 0;
    for (int misses = 1;; misses++) {
        const ssize_t got = read(grab_fd, grab_buf, static_cast<size_t>(grab_size));
        if (got == grab_size)
            break;
        const int read_errno = errno;
        fprintf(stderr, "read %d, expected %d\n", static_cast<int>(got), grab_size);
        if (misses >= reads_without_frame_max) {
            fprintf(stderr, "read: no whole frame in %d reads\n", misses);
            exit(-1);
        }
        if (got > 0) {
            failures = 0;
            continue;
        }
        if (++failures < read_failures_max)
            continue;
        if (got == 0)
            die_message("read: end of file\n");
        errno = read_errno;
        die("read");
    }
    make_yuvp();
}

static void queue(v4l2_buffer *buf)
{
    if (ioctl(grab_fd, VIDIOC_QBUF, buf) < 0)
        die("VIDIOC_QBUF");
}

static void start_streaming()
{
    v4l2_requestbuffers req{};
    req.count = capture_buffer_count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_USERPTR;
    if (ioctl(grab_fd, VIDIOC_REQBUFS, &req) < 0)
        die("VIDIOC_REQBUFS");

    // Buffers start on page boundaries; 64-bit arithmetic keeps the bound
    // check right for any frame length.
    const int64_t stride = (int64_t{grab_size} + dma_page_bytes - 1) / dma_page_bytes * dma_page_bytes;
    for (int i = 0; i < capture_buffer_count; i++) {
        if ((i + 1) * stride > dma_len)
            die_message("ran out of DMA mem\n");
        bufs[i] = dma_addr + i * stride;
        v4l2_buffer buf{};
        buf.index = static_cast<uint32_t>(i);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_USERPTR;
        buf.m.userptr = reinterpret_cast<unsigned long>(bufs[i]);
        buf.length = static_cast<uint32_t>(grab_size);
        queue(&buf);
    }

    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(grab_fd, VIDIOC_STREAMON, &type) < 0)
        die("VIDIOC_STREAMON");
    inited = 1;
}

// A buffer marked done holds a frame newer than the one just dequeued.
static bool newer_frame_waiting()
{
    for (int j = 0; j < capture_buffer_count; j++) {
        v4l2_buffer buf{};
        buf.index = static_cast<uint32_t>(j);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_USERPTR;
        // A buffer the driver will not describe counts as not done.
        if (ioctl(grab_fd, VIDIOC_QUERYBUF, &buf) >= 0 && (buf.flags & V4L2_BUF_FLAG_DONE))
            return true;
    }
    return false;
}

static void grab_by_streaming()
{
    if (!inited)
        start_streaming();

    fputs("calling DQBUF\n", stderr);
    // The previous part must reach the viewer before we wait for a frame.
    start_output_call(0);
    fflush(stdout);
    check_output();
    disarm_output_timer();  // the wait for a frame is no output

    v4l2_buffer done{};
    for (;;) {
        done = v4l2_buffer{};
        done.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        done.memory = V4L2_MEMORY_USERPTR;
        if (ioctl(grab_fd, VIDIOC_DQBUF, &done) < 0)
            die("VIDIOC_DQBUF");
        fprintf(stderr, "returned DQBUF %d\n", static_cast<int>(done.index));
        if (!newer_frame_waiting())
            break;
        queue(&done);
    }
    grab_buf = bufs[done.index];
    make_yuvp();
    queue(&done);
}

static void grab_one()
{
    if (grab_cap.capabilities & V4L2_CAP_READWRITE)
        grab_by_read();
    else if (grab_cap.capabilities & V4L2_CAP_STREAMING)
        grab_by_streaming();
}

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
// The part header: 58 fixed bytes and the length, at most 11 characters as an int.
static constexpr size_t part_header_max_bytes = 58 + 11;

// A viewer who keeps the connection open but reads nothing would keep the
// program blocked in a write, holding the camera, for as long as the web
// server lets a connection idle (minutes). While a call that may write
// standard output runs, a periodic timer interrupts the write in progress: one
// that has handed on nothing in the period fails, and so does the call. A
// write that moved some bytes returns them and the next one gets a whole
// period, so a slow viewer who still reads is never cut off, and a stalled
// one is let go between one and two periods after the last byte moved. Ten
// seconds: far beyond a pause of a working link, short against the wait of
// the next viewer.
static constexpr int output_stall_s = 10;

// Set by main once the timer's signal only interrupts: the timer is never
// armed without it, as its default action would end the process.
static bool output_watched;

// Only interrupts the blocked write: installed without SA_RESTART.
static void on_output_timer(int) {}

static void watch_output_stalls()
{
    struct sigaction sa {};
    sa.sa_handler = on_output_timer;
    sigemptyset(&sa.sa_mask);
    output_watched = sigaction(SIGALRM, &sa, nullptr) == 0;
}

static bool output_armed;

static void set_output_timer(int seconds)
{
    const itimerval timer{{seconds, 0}, {seconds, 0}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    output_armed = seconds != 0;
}

// Off while the program waits for a frame, which must not be interrupted.
static void disarm_output_timer()
{
    if (output_armed)
        set_output_timer(0);
}

// Before a stdio call that is to take `bytes` more (a flush: 0). Every write
// of one stdio call starts at its beginning or right after an interrupted
// write, so a timer set here gives each the whole period. A call whose bytes
// fit in what the full stdio buffer has left writes nothing and needs none,
// which spares most frames' calls a system call (a few microseconds here).
static void start_output_call(size_t bytes)
{
    if (!output_watched)
        return;
    const size_t buffered = __fbufsize(stdout);
    const bool writes =
        bytes == 0 ? __fpending(stdout) > 0 : __flbf(stdout) || buffered == 0 || __fpending(stdout) + bytes >= buffered;
    if (writes)
        set_output_timer(output_stall_s);
}

// Ends the process as when the viewer leaves: the write's error, status 255.
[[noreturn]] static void fail_output()
{
    if (errno == EINTR)
        errno = ETIMEDOUT;  // interrupted by the timer: the viewer took nothing
    perror("fwrite");
    exit(-1);
}

// An error on the stream means bytes of this response were lost (a viewer
// gone, with SIGPIPE ignored, or one who stopped reading), even when the call
// took all: a failed flush empties the stdio buffer, so a part that fits in
// it is always taken, and the process would go on encoding for nobody,
// holding the camera.
static void check_output()
{
    if (ferror(stdout))
        fail_output();
}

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
static void write_jpeg()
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

// ---------------------------------------------------------------------------
// Process entry
// ---------------------------------------------------------------------------

// Every frame's compressor allocates its working memory afresh and frees
// it again. By default the C library would hand that memory back to the
// system after each frame and fault it in anew for the next one, at a cost
// of a good part of a small frame's time; kept, it is reused.
static void keep_heap_between_frames()
{
    mallopt(M_MMAP_THRESHOLD, 4 << 20);  // the largest value the 32-bit C library takes
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// A descriptor 0, 1 or 2 that the web server left closed would be taken by the
// first file the program opens, and the ISP driver, opened once and kept,
// would then receive the response or the diagnostics. Each is held by
// /dev/null instead; without standard output there is nobody to stream to.
static void keep_standard_descriptors()
{
    bool out_closed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        out_closed |= fd == STDOUT_FILENO;
        // The lowest free descriptor: this one, as the lower ones are open.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            _exit(255);
    }
    if (out_closed)
        die_message("standard output is closed\n");
}

int main()
{
    keep_standard_descriptors();
    get_lock("/tmp/framepusher.pid", 5000);
    watch_output_stalls();

    const char *query = getenv("QUERY_STRING");
    full = strcmp(query ? query : "", "full") == 0;

    if (!grab_init()) {
        fputs("could not initialize v4l interface\n", stderr);
        return -1;
    }

    keep_heap_between_frames();
    start_output_call(sizeof response_header);
    puts(response_header);
    check_output();
    for (;;) {
        grab_one();
        write_jpeg();
    }
}
