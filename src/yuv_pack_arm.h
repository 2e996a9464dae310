// The half-size word loop in ARM assembly (yuv_pack_arm.S), for cores
// without NEON: the results of yuv_pack.cpp's own word loop.
#pragma once

#include <stdint.h>

// `blocks` >= 1 groups of 4 half-size pixels: 8 luma of each of two rows
// and 4 samples of each chroma row per group; every pointer on a word
// boundary.
extern "C" void pack_half_words_arm(const uint8_t *top, const uint8_t *bottom, const uint8_t *cb, const uint8_t *cr,
                                    uint8_t *out, int32_t blocks);
