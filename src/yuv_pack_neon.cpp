// The conversion's NEON code, alone in its file: it is compiled with NEON
// enabled for a build whose own baseline may have none (ARMv5TE, soft
// float), and it must share no inline function with the rest of the
// program, whose copy the linker could otherwise take from here and run on a
// core without NEON. Hence no header but these.
#include "yuv_pack_neon.h"

#include <arm_neon.h>

void pack_full_neon(const uint8_t *luma, const uint8_t *cb, const uint8_t *cr, uint8_t *out, int32_t blocks)
{
    for (int32_t i = 0; i < blocks; i++, luma += 16, cb += 8, cr += 8, out += 48) {
        const uint8x8_t b = vld1_u8(cb), r = vld1_u8(cr);
        const uint8x8x2_t bb = vzip_u8(b, b), rr = vzip_u8(r, r);
        vst3q_u8(out,
                 uint8x16x3_t{{vld1q_u8(luma), vcombine_u8(bb.val[0], bb.val[1]), vcombine_u8(rr.val[0], rr.val[1])}});
    }
}

// Means of 2 x 2 blocks, rounded down, of 16 bytes of two rows.
static inline uint8x8_t mean4(const uint8_t *top, const uint8_t *bottom)
{
    return vshrn_n_u16(vpadalq_u8(vpaddlq_u8(vld1q_u8(top)), vld1q_u8(bottom)), 2);
}

void pack_half_neon(const uint8_t *top, const uint8_t *bottom, const uint8_t *cb, const uint8_t *cr, uint8_t *out,
                    int32_t blocks)
{
    for (int32_t i = 0; i < blocks; i++, top += 32, bottom += 32, cb += 16, cr += 16, out += 48) {
        const uint8x16_t y = vcombine_u8(mean4(top, bottom), mean4(top + 16, bottom + 16));
        vst3q_u8(out, uint8x16x3_t{{y, vld1q_u8(cb), vld1q_u8(cr)}});
    }
}
