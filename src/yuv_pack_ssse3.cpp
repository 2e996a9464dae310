// The conversion's SSSE3 code (yuv_pack.cpp chooses it when the processor
// has SSSE3), in a file of its own like the NEON code: every function here is
// compiled for SSSE3 alone, as the program's baseline (x86-64) has none.
#include "yuv_pack_ssse3.h"

#include <stddef.h>

#include <immintrin.h>

#define FP_SIMD __attribute__((target("ssse3")))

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
FP_SIMD void pack_full_ssse3(const uint8_t *luma, const uint8_t *cb, const uint8_t *cr, uint8_t *out, int32_t blocks)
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
FP_SIMD void pack_half_ssse3(const uint8_t *top, const uint8_t *bottom, const uint8_t *cb, const uint8_t *cr,
                             uint8_t *out, int32_t blocks)
{
    for (int32_t i = 0; i < blocks; i++, top += 32, bottom += 32, cb += 16, cr += 16, out += 48) {
        prefetch_half_rows(top, bottom, cb, cr);
        const __m128i y = _mm_packus_epi16(mean4(top, bottom), mean4(top + 16, bottom + 16));
        store3(out, y, load16(cb), load16(cr));
    }
}
