// The program's source file compiled into a test or benchmark, its entry
// point renamed, so that its file-local capture, conversion and framing
// code can be driven directly. Include it once per program, before anything
// that declares a main of its own.
#pragma once

#define main framepusher_main
int framepusher_main();
#include "framepusher.cpp"
#undef main

namespace fp_program {

// The capture state that grab_init leaves for a w x h camera and the
// viewer's size, sized by the program's own function; returns the bytes of
// the packed frame.
inline size_t set_capture_format(int w, int h, bool is_full)
{
    grab_fmt.fmt.pix.width = static_cast<uint32_t>(w);
    grab_fmt.fmt.pix.height = static_cast<uint32_t>(h);
    full = is_full;
    const PackedFrameSize packed = packed_frame_size(grab_fmt.fmt.pix, full);
    yuvp_width = packed.width;
    yuvp_height = packed.height;
    return packed.bytes;
}

}  // namespace fp_program
