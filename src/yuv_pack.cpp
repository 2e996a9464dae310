// The conversion of a planar YUV 4:2:0 frame into the packed frame the
// compressor takes, at full or half size, with its SSSE3 and NEON paths.
#include "yuv_pack.h"

#include "alloc.h"

#include <algorithm>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include "yuv_pack_ssse3.h"
#elif defined(__arm__)
#include "yuv_pack_arm.h"
#include "yuv_pack_neon.h"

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
// built for the plain instruction set of its target (ARMv5TE and Debian
// armhf have no NEON in their baseline, x86-64 no SSSE3), so the vector
// functions are compiled for the extension alone and chosen at run time when
// the processor has it: NEON on Cortex-A7 class cameras.
#if defined(__x86_64__) || defined(__i386__)
// The SSSE3 code has a file of its own (yuv_pack_ssse3.cpp), each function
// compiled for SSSE3 alone.
static bool processor_has_simd() noexcept
{
    return __builtin_cpu_supports("ssse3");
}

static void pack_full_simd(const uint8_t *luma, const uint8_t *cb, const uint8_t *cr, uint8_t *out, int32_t blocks)
{
    pack_full_ssse3(luma, cb, cr, out, blocks);
}

static void pack_half_simd(const uint8_t *top, const uint8_t *bottom, const uint8_t *cb, const uint8_t *cr,
                           uint8_t *out, int32_t blocks)
{
    pack_half_ssse3(top, bottom, cb, cr, out, blocks);
}

#elif defined(__arm__)
// The NEON code has a file of its own (yuv_pack_neon.cpp), compiled with
// NEON for a build whose baseline (ARMv5TE, soft float) has none.
static bool processor_has_simd() noexcept
{
    return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
}

static void pack_full_simd(const uint8_t *luma, const uint8_t *cb, const uint8_t *cr, uint8_t *out, int32_t blocks)
{
    pack_full_neon(luma, cb, cr, out, blocks);
}

static void pack_half_simd(const uint8_t *top, const uint8_t *bottom, const uint8_t *cb, const uint8_t *cr,
                           uint8_t *out, int32_t blocks)
{
    pack_half_neon(top, bottom, cb, cr, out, blocks);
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

// The plain conversion a word at a time, for cores without a vector unit
// (ARMv5TE and up): 32-bit loads and stores, shifts and masks, lanes of 16
// bits for the halving sums. Four bytes are taken as a little-endian word,
// which every camera core is; elsewhere the byte loops do all. ARMv5 has no
// unaligned loads, so each row starts with a few pixels byte by byte until
// the output and every input are on a word boundary together; a row where
// they never are (some rows of odd widths) is done byte by byte.
constexpr bool words_are_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Bytes 0 and 2 of a word: two 16-bit lanes.
constexpr uint32_t even_bytes = 0x00ff00ffu;

static inline bool word_aligned(const void *p)
{
    return (reinterpret_cast<uintptr_t>(p) & 3) == 0;
}

static inline uint32_t load_word(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, __builtin_assume_aligned(p, 4), sizeof v);
    return v;
}

static inline void store_word(uint8_t *p, uint32_t v)
{
    memcpy(__builtin_assume_aligned(p, 4), &v, sizeof v);
}

// Pixels [from, to) of a full-size row, byte by byte; the last chroma
// sample stands in for a missing one (odd widths).
static inline void pack_full_bytes(const uint8_t *luma, const uint8_t *cb, const uint8_t *cr, uint8_t *out,
                                   int32_t from, int32_t to, int32_t cw)
{
    out += 3 * static_cast<size_t>(from);
    for (int32_t x = from; x < to; x++) {
        const int32_t cx = std::min(x / 2, cw - 1);
        *out++ = luma[x];
        *out++ = cb[cx];
        *out++ = cr[cx];
    }
}

// Eight full-size pixels: 8 luma, 4 samples of each chroma row, 6 words out.
//   out: Y0 b0 r0 Y1 | b0 r0 Y2 b1 | r1 Y3 b1 r1 | Y4 b2 r2 Y5 | b2 r2 Y6 b3 | r3 Y7 b3 r3
static inline void pack_full_eight(const uint8_t *luma, const uint8_t *cb, const uint8_t *cr, uint8_t *out)
{
    const uint32_t l0 = load_word(luma), l1 = load_word(luma + 4);
    // Chroma a byte at a time: each load leaves its byte alone in a register.
    const uint32_t b0 = cb[0], b1 = cb[1], b2 = cb[2], b3 = cb[3];
    const uint32_t r0 = cr[0], r1 = cr[1], r2 = cr[2], r3 = cr[3];
    const uint32_t c0 = b0 | r0 << 8, c1 = b1 | r1 << 8, c2 = b2 | r2 << 8, c3 = b3 | r3 << 8;
    store_word(out, (l0 & 0xff) | c0 << 8 | (l0 >> 8) << 24);
    store_word(out + 4, (l0 & 0xff0000) | c0 | b1 << 24);
    store_word(out + 8, r1 | c1 << 16 | (l0 >> 24) << 8);
    store_word(out + 12, (l1 & 0xff) | c2 << 8 | (l1 >> 8) << 24);
    store_word(out + 16, (l1 & 0xff0000) | c2 | b3 << 24);
    store_word(out + 20, r3 | c3 << 16 | (l1 >> 24) << 8);
}

// Groups of eight full-size pixels, four to a turn of the loop: the loop's
// own instructions (pointers, test, branch) are then about a thirtieth of
// the work.
static void pack_full_words(const uint8_t *luma, const uint8_t *cb, const uint8_t *cr, uint8_t *out, int32_t blocks)
{
    for (const uint8_t *const end = luma + 32 * static_cast<size_t>(blocks / 4); luma != end;
         luma += 32, cb += 16, cr += 16, out += 96)
        for (size_t k = 0; k < 4; k++)
            pack_full_eight(luma + 8 * k, cb + 4 * k, cr + 4 * k, out + 24 * k);
    for (size_t k = 0; k < static_cast<size_t>(blocks % 4); k++)
        pack_full_eight(luma + 8 * k, cb + 4 * k, cr + 4 * k, out + 24 * k);
}

// A full-size row without vector code: the words where every pointer is on
// a word boundary, the pixels before and after them byte by byte. Pixels
// past the last whole chroma pair (an odd width's last) stay bytes.
static void pack_full_row_plain(const uint8_t *luma, const uint8_t *cb, const uint8_t *cr, uint8_t *out, int32_t w,
                                int32_t cw)
{
    int32_t head = 2 * cw;
    // Luma and output move by 4 and 12 bytes, chroma by 4 per 8 pixels:
    // the starts repeat every 8 pixels.
    for (size_t x = 0; words_are_little_endian && x < 8; x += 2)
        if (word_aligned(luma + x) && word_aligned(out + 3 * x) && word_aligned(cb + x / 2) &&
            word_aligned(cr + x / 2)) {
            head = std::min(static_cast<int32_t>(x), 2 * cw);
            break;
        }
    const int32_t blocks = (2 * cw - head) / 8;
    const int32_t tail = head + 8 * blocks;
    pack_full_bytes(luma, cb, cr, out, 0, head, cw);
    pack_full_words(luma + head, cb + head / 2, cr + head / 2, out + 3 * static_cast<size_t>(head), blocks);
    pack_full_bytes(luma, cb, cr, out, tail, w, cw);
}

// Output pixels [from, to) of a half-size row, byte by byte.
static inline void pack_half_bytes(const uint8_t *top, const uint8_t *bottom, const uint8_t *cb, const uint8_t *cr,
                                   uint8_t *out, int32_t from, int32_t to)
{
    out += 3 * static_cast<size_t>(from);
    for (int32_t x = from; x < to; x++) {
        const size_t left = 2 * static_cast<size_t>(x);
        const unsigned sum = top[left] + top[left + 1] + bottom[left] + bottom[left + 1];
        *out++ = static_cast<uint8_t>(sum >> 2);
        *out++ = cb[x];
        *out++ = cr[x];
    }
}

// The sums of the 2x2 blocks of one word of each of two rows, in 16-bit
// lanes: bytes 0+1 of both in the low lane, 2+3 in the high one. Each lane
// of a word is e + 256 o (its even and odd byte), so e + o = lane - 255 o;
// the lanes of top + bottom may carry into each other, but the result, at
// most 1020 a lane, is exact modulo 2^32 and so exact.
static inline uint32_t block_sums(uint32_t top, uint32_t bottom)
{
    const uint32_t odd = (top >> 8 & even_bytes) + (bottom >> 8 & even_bytes);
    return top + bottom - 255 * odd;
}

// Four half-size pixels: 8 luma of each of two rows, 4 samples of each
// chroma row, 3 words out.
//   out: y0 b0 r0 y1 | b1 r1 y2 b2 | r2 y3 b3 r3
static inline void pack_half_four(const uint8_t *top, const uint8_t *bottom, const uint8_t *cb, const uint8_t *cr,
                                  uint8_t *out)
{
    // Bits 2 to 9 of each lane are its mean, rounded down: the low lane's
    // taken by shifting the rest out (or masked where it moves up), the high
    // lane's by shifting it down (nothing lies above it).
    const uint32_t s01 = block_sums(load_word(top), load_word(bottom));
    const uint32_t s23 = block_sums(load_word(top + 4), load_word(bottom + 4));
    // Chroma a byte at a time: each load leaves its byte alone in a register.
    const uint32_t u0 = cb[0], u1 = cb[1], u2 = cb[2], u3 = cb[3];
    const uint32_t v0 = cr[0], v1 = cr[1], v2 = cr[2], v3 = cr[3];
    store_word(out, (s01 << 22) >> 24 | u0 << 8 | v0 << 16 | (s01 >> 18) << 24);
    store_word(out + 4, u1 | v1 << 8 | (s23 & 0x3fcu) << 14 | u2 << 24);
    store_word(out + 8, v2 | (s23 >> 18) << 8 | u3 << 16 | v3 << 24);
}

// Groups of four half-size pixels, four to a turn of the loop, as at full
// size. On ARM the same loop in assembly, a fifth fewer instructions.
static void pack_half_words(const uint8_t *top, const uint8_t *bottom, const uint8_t *cb, const uint8_t *cr,
                            uint8_t *out, int32_t blocks)
{
#if defined(__arm__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (blocks > 0)
        pack_half_words_arm(top, bottom, cb, cr, out, blocks);
#else
    for (const uint8_t *const end = cb + 16 * static_cast<size_t>(blocks / 4); cb != end;
         top += 32, bottom += 32, cb += 16, cr += 16, out += 48)
        for (size_t k = 0; k < 4; k++)
            pack_half_four(top + 8 * k, bottom + 8 * k, cb + 4 * k, cr + 4 * k, out + 12 * k);
    for (size_t k = 0; k < static_cast<size_t>(blocks % 4); k++)
        pack_half_four(top + 8 * k, bottom + 8 * k, cb + 4 * k, cr + 4 * k, out + 12 * k);
#endif
}

// A half-size row without vector code, as the full-size one.
static void pack_half_row_plain(const uint8_t *top, const uint8_t *bottom, const uint8_t *cb, const uint8_t *cr,
                                uint8_t *out, int32_t cw)
{
    int32_t head = cw;
    // Luma moves by 8 bytes, chroma by 4 and output by 12 per 4 pixels.
    for (size_t x = 0; words_are_little_endian && x < 4; x++)
        if (word_aligned(top + 2 * x) && word_aligned(bottom + 2 * x) && word_aligned(cb + x) && word_aligned(cr + x) &&
            word_aligned(out + 3 * x)) {
            head = std::min(static_cast<int32_t>(x), cw);
            break;
        }
    const int32_t blocks = (cw - head) / 4;
    const int32_t tail = head + 4 * blocks;
    pack_half_bytes(top, bottom, cb, cr, out, 0, head);
    pack_half_words(top + 2 * static_cast<size_t>(head), bottom + 2 * static_cast<size_t>(head), cb + head, cr + head,
                    out + 3 * static_cast<size_t>(head), blocks);
    pack_half_bytes(top, bottom, cb, cr, out, tail, cw);
}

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
        if (yuvp_simd) {
            const int32_t x = w / 16 * 16;
            pack_full_simd(luma, cb, cr, out, w / 16);
            pack_full_bytes(luma, cb, cr, out, x, w, cw);
        } else {
            pack_full_row_plain(luma, cb, cr, out, w, cw);
        }
        out += 3 * static_cast<size_t>(w);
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
        if (yuvp_simd) {
            const int32_t x = cw / 16 * 16;
            pack_half_simd(top, bottom, cb, cr, out, cw / 16);
            pack_half_bytes(top, bottom, cb, cr, out, x, cw);
        } else {
            pack_half_row_plain(top, bottom, cb, cr, out, cw);
        }
        out += 3 * static_cast<size_t>(cw);
    }
}

void make_yuvp_from(const uint8_t *frame, int32_t w, int32_t h, int is_full)
{
    if (is_full)
        make_yuvp_full(frame, w, h);
    else
        make_yuvp_half(frame, w, h);
}
