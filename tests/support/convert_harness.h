// The conversion run on a frame as the capture path runs it, for the conversion tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "yuv_pack.h"

namespace fp_program {

// Converts `frame` into an output with guard bytes behind it, checks the
// guard and returns the packed frame. A frame held in a block of exactly its
// own size lets the sanitizer build see any read past it; the conversion
// only reads it, which the callers may check.
inline std::vector<uint8_t> convert(const std::vector<uint8_t> &frame, int w, int h, bool is_full)
{
    constexpr size_t guard_bytes = 64;
    constexpr uint8_t guard = 0xa5;
    // Sized by the program's own function, as the capture set-up sizes it.
    const auto packed =
        static_cast<size_t>(packed_frame_size(static_cast<uint32_t>(w), static_cast<uint32_t>(h), is_full).bytes);
    std::vector<uint8_t> out(packed + guard_bytes, guard);
    yuvp_buf = out.data();
    make_yuvp_from(frame.data(), w, h, is_full);
    for (size_t i = packed; i < out.size(); i++)
        EXPECT_EQ(out[i], guard) << "written past the packed frame at byte " << i - packed;
    out.resize(packed);
    return out;
}

}  // namespace fp_program
