// The SSSE3 code of the conversion (yuv_pack.cpp chooses it when the
// processor has SSSE3): 16 output pixels per block, the results of the scalar
// loops.
#pragma once

#include <stdint.h>

// `blocks` x 16 pixels of a full-size row: 16 luma and 8 samples of each
// chroma row per block.
void pack_full_ssse3(const uint8_t *luma, const uint8_t *cb, const uint8_t *cr, uint8_t *out, int32_t blocks);

// `blocks` x 16 pixels of a half-size row: 32 luma of each of two rows and 16
// samples of each chroma row per block.
void pack_half_ssse3(const uint8_t *top, const uint8_t *bottom, const uint8_t *cb, const uint8_t *cr, uint8_t *out,
                     int32_t blocks);
