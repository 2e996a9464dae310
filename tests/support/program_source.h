// The program's source file compiled into a test or benchmark, its entry
// point renamed, so that its file-local capture, conversion and framing
// code can be driven directly. Include it once per program, before anything
// that declares a main of its own.
#pragma once

#define main framepusher_main
int framepusher_main();
#include "../../src/framepusher.cpp"
#undef main

namespace fp_program {

// The capture state that grab_init leaves for a w x h camera and the
// viewer's size: the format, the size flag and the packed frame's size.
inline void set_capture_format(int w, int h, bool is_full)
{
    grab_fmt.fmt.pix.width = static_cast<uint32_t>(w);
    grab_fmt.fmt.pix.height = static_cast<uint32_t>(h);
    full = is_full;
    yuvp_width = is_full ? w : w / 2;
    yuvp_height = is_full ? h : h / 2;
}

// Bytes of the packed frame for the format set above.
inline size_t packed_frame_bytes()
{
    return static_cast<size_t>(yuvp_width) * static_cast<size_t>(yuvp_height) * 3;
}

} // namespace fp_program
