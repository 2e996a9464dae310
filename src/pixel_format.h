// The capture format's pixel layout, as the driver names it (the V4L2
// four-character code of fmt.pix.pixelformat).
#pragma once

#include <array>
#include <cstdint>

// False for every code that the V4L2 interface defines as a layout other
// than planar YUV 4:2:0 with the Cb plane first (V4L2_PIX_FMT_YUV420, "YU12"),
// which is the only layout the conversion reads. A code the interface does
// not define (0, a vendor's private code) is not refused: a camera's driver
// may name its planar frame so.
bool pixel_format_is_planar_420(uint32_t fourcc);

// The code's four characters, then "-BE" when it has the big-endian flag
// (as v4l2-ctl shows it); a character outside printable ASCII is '?'.
std::array<char, 8> pixel_format_text(uint32_t fourcc);
