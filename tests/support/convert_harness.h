// The conversion run on a frame as the capture path runs it, for the conversion tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "yuv_pack.h"

namespace fp_program {

// Converts `frame` into an output with guard bytes behind it, checks the
// guard and returns the packed frame. A frame held in a block of exactly its
// own size lets the sanitizer build see any read past it; the conversion
// only reads it, which the callers may check. The frame may start
// `frame_offset` bytes and the output `out_offset` bytes past a boundary of
// 16, for code that reads or writes whole words: the frame then still ends
// its block.
inline std::vector<uint8_t> convert(const std::vector<uint8_t> &frame, int w, int h, bool is_full,
                                    size_t frame_offset = 0, size_t out_offset = 0)
{
    constexpr size_t guard_bytes = 64;
    constexpr uint8_t guard = 0xa5;
    // Sized by the program's own function, as the capture set-up sizes it.
    const auto packed =
        static_cast<size_t>(packed_frame_size(static_cast<uint32_t>(w), static_cast<uint32_t>(h), is_full).bytes);
    std::vector<uint8_t> in(frame_offset + frame.size());
    std::copy(frame.begin(), frame.end(), in.begin() + static_cast<ptrdiff_t>(frame_offset));
    std::vector<uint8_t> out(out_offset + packed + guard_bytes, guard);
    yuvp_buf = out.data() + out_offset;
    make_yuvp_from(in.data() + frame_offset, w, h, is_full);
    for (size_t i = out_offset + packed; i < out.size(); i++)
        EXPECT_EQ(out[i], guard) << "written past the packed frame at byte " << i - out_offset - packed;
    for (size_t i = 0; i < out_offset; i++)
        EXPECT_EQ(out[i], guard) << "written before the packed frame at byte " << i;
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), in.begin() + static_cast<ptrdiff_t>(frame_offset)))
        << "the input was changed";
    return {out.begin() + static_cast<ptrdiff_t>(out_offset), out.end() - guard_bytes};
}

}  // namespace fp_program
