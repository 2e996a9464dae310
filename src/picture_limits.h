// The sides of a picture the program can stream: the capture's set-up refuses
// a format beyond them before the response starts, and the compressor is the
// one that cannot take them. Neither owns the other, so the limit lives here.
#pragma once

#include <stdint.h>

// The compressor's longest side, JPEG_MAX_DIMENSION of libjpeg API 62
// (stream_out.cpp holds the two equal).
constexpr int32_t picture_side_max = 65500;

// Whether the compressor takes a width x height picture: 1 to
// picture_side_max pixels a side. Any other ends it with an error at the
// first frame.
constexpr bool picture_sides_fit(int32_t width, int32_t height)
{
    return width >= 1 && height >= 1 && width <= picture_side_max && height <= picture_side_max;
}
