// The packed frame and the conversion that fills it from a planar YUV 4:2:0
// frame of the camera.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The packed frame: yuvp_width x yuvp_height pixels of Y, Cb, Cr, rows
// without gaps, at the viewer's size: the capture's own when yuvp_full is 1,
// half of it when 0.
extern int32_t yuvp_width;
extern int32_t yuvp_height;
extern uint8_t *yuvp_buf;
extern int yuvp_full;

// The planar YUV 4:2:0 frame that make_yuvp_from reads: luma, then two chroma
// planes at half width and half height.
uint64_t planar_frame_bytes(uint32_t width, uint32_t height);

// The packed frame that a width x height capture gives at the viewer's size:
// full size is the capture's own, half size both halved and rounded down.
// The bytes in 64 bits: on a 32-bit process they may not fit a size_t, which
// the capture's set-up refuses.
struct PackedFrameSize {
    int32_t width;
    int32_t height;
    uint64_t bytes;
};
PackedFrameSize packed_frame_size(uint32_t frame_width, uint32_t frame_height, int is_full);

// Sizes and allocates the packed frame for a frame_width x frame_height
// capture at the viewer's size, once at set-up. Its bytes must fit a size_t
// (the capture's set-up refuses other formats first).
void make_packed_frame(uint32_t frame_width, uint32_t frame_height, int is_full);

// Packs the w x h planar frame into yuvp_buf, which holds the packed frame of
// that size (packed_frame_size); the capture's make_yuvp calls it with the
// frame just captured. The frame is only read.
void make_yuvp_from(const uint8_t *frame, int32_t w, int32_t h, int is_full);

// The vector code is used: set once from the processor, switched off by
// tests to check the scalar loops alone.
extern bool yuvp_simd;
