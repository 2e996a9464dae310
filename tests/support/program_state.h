// The state that the program's start-up leaves in its modules, set directly
// for the tests and benchmarks that drive them in-process, and sized by the
// program's own function, the one grab_init calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "capture.h"
#include "capture_state.h"
#include "yuv_pack.h"

namespace fp_program {

// The packed frame's size for a w x h camera at the viewer's size; returns
// its bytes. The buffer is the caller's.
inline size_t set_packed_format(int w, int h, bool is_full)
{
    const PackedFrameSize packed = packed_frame_size(static_cast<uint32_t>(w), static_cast<uint32_t>(h), is_full);
    yuvp_width = packed.width;
    yuvp_height = packed.height;
    yuvp_full = is_full;
    return static_cast<size_t>(packed.bytes);
}

// The capture state that grab_init leaves for a w x h camera and the
// viewer's size; returns the bytes of the packed frame.
inline size_t set_capture_format(int w, int h, bool is_full)
{
    grab_fmt.fmt.pix.width = static_cast<uint32_t>(w);
    grab_fmt.fmt.pix.height = static_cast<uint32_t>(h);
    return set_packed_format(w, h, is_full);
}

}  // namespace fp_program
