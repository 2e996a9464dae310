// ctest label: unit
// The conversion's known answers: the exact packed bytes of small frames,
// run on the conversion alone as the capture path runs it.
#include "support/convert_harness.h"
#include "support/frames.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using fp_program::convert;
using fp_test::random_frame;

TEST(MakeYuvp, HalfSizeAveragesLumaRoundingDown)
{
    struct Case {
        const char *name;
        uint8_t luma[4];
        uint8_t expected;
    };
    // 10+11+12+13 is 46, and 46/4 = 11.5 must give 11, where rounding to nearest would give 12.
    // Four times 255 is 1020, more than a byte holds: a sum kept in 8 bits would wrap to 252 and
    // give 63.
    constexpr Case cases[] = {
        {"10 11 12 13", {10, 11, 12, 13}, 11},
        {"all 255", {255, 255, 255, 255}, 255},
        {"all 0", {0, 0, 0, 0}, 0},
        {"sum 1023 short of 1024", {255, 255, 255, 254}, 254},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = convert({c.luma[0], c.luma[1], c.luma[2], c.luma[3], 77, 99}, 2, 2, false);
        EXPECT_EQ(out, (std::vector<uint8_t>{c.expected, 77, 99}));
    }
}

TEST(MakeYuvp, FourByTwoFrameAtBothSizes)
{
    // 8 luma bytes, then Cb 100 101, then Cr 200 201.
    const std::vector<uint8_t> frame = {0, 4, 8, 12, 16, 20, 24, 28, 100, 101, 200, 201};
    // The left block averages to 40/4 = 10 and the right one to 72/4 = 18. Chroma already has one
    // sample per 2x2 block, so it is copied, not averaged.
    EXPECT_EQ(convert(frame, 4, 2, false),
              (std::vector<uint8_t>{(0 + 4 + 16 + 20) / 4, 100, 200, (8 + 12 + 24 + 28) / 4, 101, 201}));
    EXPECT_EQ(convert(frame, 4, 2, true),
              (std::vector<uint8_t>{0,  100, 200, 4,  100, 200, 8,  101, 201, 12, 101, 201,
                                    16, 100, 200, 20, 100, 200, 24, 101, 201, 28, 101, 201}));
}

TEST(MakeYuvp, FullSizeSharesChromaOverEachBlockCbBeforeCr)
{
    auto frame = random_frame(6, 4, 1);
    // The planes lie end to end: 24 luma bytes, 3x2 = 6 Cb bytes from 24, then 6 Cr bytes from 30.
    const size_t cb0 = 6 * 4, cr0 = cb0 + 3 * 2;
    const auto out = convert(frame, 6, 4, true);
    auto pixel = [&](int x, int y) {
        const size_t at = static_cast<size_t>(3 * (y * 6 + x));
        return std::vector<uint8_t>(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at) + 3);
    };
    for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}})
        EXPECT_EQ(pixel(x, y), (std::vector<uint8_t>{frame[static_cast<size_t>(y * 6 + x)], frame[cb0], frame[cr0]}));
    EXPECT_EQ(pixel(2, 0)[1], frame[cb0 + 1]);
    EXPECT_EQ(pixel(2, 0)[2], frame[cr0 + 1]);
    // A chroma row is 3 samples wide, so luma row 2 begins at chroma index (2/2)*3 = 3.
    EXPECT_EQ(pixel(0, 2)[1], frame[cb0 + 3]);
    EXPECT_EQ(pixel(0, 2)[2], frame[cr0 + 3]);
}

TEST(MakeYuvp, OddHalfSizeLeavesLastColumnAndRowOut)
{
    // Luma 3x3: the last column and row must not reach the one output pixel.
    std::vector<uint8_t> frame = {10, 20, 250, 30, 40, 250, 250, 250, 250, 5, 6};
    // The block is (10+20+30+40)/4 = 25; taking rows as 2 bytes wide instead of 3 would pull in a
    // 250. Each chroma plane shrinks to 3/2 = 1 sample, here 5 and 6.
    EXPECT_EQ(convert(frame, 3, 3, false), (std::vector<uint8_t>{25, 5, 6}));
}

}  // namespace
