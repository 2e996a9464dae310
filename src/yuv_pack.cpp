// The conversion of a planar YUV 4:2:0 frame into the packed frame the
// compressor takes, at full or half size, with its SSSE3 and NEON paths.
#include "yuv_pack.h"

#include "alloc.h"

#include <algorithm>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__arm__)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

int32_t yuvp_width;
int32_t yuvp_height;
uint8_t *yuvp_buf;
int yuvp_full;

uint64_t planar_frame_bytes(uint32_t width, uint32_t height)
{
    return uint64_t{width} * height + 2 * uint64_t{width / 2} * (height / 2);
}

PackedFrameSize packed_frame_size(uint32_t frame_width, uint32_t frame_height, int is_full)
{
    const uint64_t w = is_full ? frame_width : frame_width >> 1;
    const uint64_t h = is_full ? frame_height : frame_height >> 1;
    return {static_cast<int32_t>(w), static_cast<int32_t>(h), w * h * 3};
}

void make_packed_frame(uint32_t frame_width, uint32_t frame_height, int is_full)
{
    const PackedFrameSize packed = packed_frame_size(frame_width, frame_height, is_full);
    const auto bytes = static_cast<size_t>(packed.bytes);
    yuvp_width = packed.width;
    yuvp_height = packed.height;
    yuvp_full = is_full;
    yuvp_buf = static_cast<uint8_t *>(safe_malloc(bytes));
    // Written now, while the sensor exposes its first frame, rather than
    // faulted in page by page by the first conversion, which would delay the
    // first picture. Mid grey: a zero fill would let the compiler turn the
    // allocation into calloc, which touches nothing.
    memset(yuvp_buf, 128, bytes);
}

// Vector code for the conversion: 16 output pixels at a time, the rest of a
// row by the scalar loops below, with the same results. The program is
// built for the plain instruction set of its target (Debian armhf has no
// NEON in its baseline, x86-64 no SSSE3), so the vector functions are
// compiled for the extension alone and chosen at run time when the
// processor has it: NEON on Cortex-A7 class cameras.
#if defined(__x86_64__) || defined(__i386__)
#define FP_SIMD __attribute__((target("ssse3")))

static bool processor_has_simd() noexcept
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
    for (size_t j = 0; j < 3; j++) {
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

static bool processor_has_simd() noexcept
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
static bool processor_has_simd() noexcept
{
    return false;
}

static void pack_full_simd(const uint8_t *, const uint8_t *, const uint8_t *, uint8_t *, int32_t) {}
static void pack_half_simd(const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *, uint8_t *, int32_t) {}
#endif

bool yuvp_simd = processor_has_simd();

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
            const size_t left = 2 * static_cast<size_t>(x);
            const unsigned sum = top[left] + top[left + 1] + bottom[left] + bottom[left + 1];
            *out++ = static_cast<uint8_t>(sum >> 2);
            *out++ = cb[x];
            *out++ = cr[x];
        }
    }
}

void make_yuvp_from(const uint8_t *frame, int32_t w, int32_t h, int is_full)
{
    if (is_full)
        make_yuvp_full(frame, w, h);
    else
        make_yuvp_half(frame, w, h);
}
