// ctest label: unit
// The conversion as the program runs it (vector code where the processor has
// it) against the plain pixel loop, byte for byte, on random frames of many
// sizes, and the same with the vector code switched off. The packed frame is
// sized by the program, the reference's on its own, so a frame sized wrong
// fails here too.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/convert_harness.h"
#include "support/frames.h"

namespace {

struct Size {
    int w, h;
};

// Around every multiple of the 16 and 32 pixels that the vector code takes
// at once, odd sizes, frames too small for it, frames without chroma or
// without any pixel, and the camera's own sizes.
constexpr Size sizes[] = {
    {0, 0},   {0, 4},     {4, 0},     {1, 0},      {1, 1},       {2, 1},   {1, 2},  {2, 2},   {3, 3},
    {4, 2},   {2, 4},     {3, 4},     {4, 3},      {1, 4},       {4, 1},   {1, 6},  {6, 1},   {6, 4},
    {7, 5},   {5, 7},     {15, 7},    {16, 2},     {16, 16},     {17, 3},  {31, 5}, {32, 4},  {33, 9},
    {47, 4},  {63, 2},    {64, 1},    {64, 2},     {65, 3},      {65, 33}, {66, 6}, {95, 11}, {97, 13},
    {130, 7}, {640, 480}, {641, 481}, {1280, 720}, {1920, 1080},
};

using fp_program::convert;

void expect_same_as_plain_loop()
{
    std::mt19937 rng{20240611};
    for (const Size s : sizes)
        for (const bool is_full : {true, false})
            for (const bool bright : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << s.w << "x" << s.h << (is_full ? " full" : " half") << (bright ? " bright" : " random"));
                auto frame = fp_test::random_frame(s.w, s.h, rng, bright);
                const auto before = frame;
                const auto got = convert(frame, s.w, s.h, is_full);
                const auto want = fp_test::plain_make_yuvp(frame, s.w, s.h, is_full);
                ASSERT_EQ(got.size(), want.size());
                EXPECT_TRUE(got == want);
                EXPECT_TRUE(frame == before) << "the input was changed";
            }
}

TEST(ConvertEquivalence, AsRunMatchesThePlainLoop)
{
    expect_same_as_plain_loop();
}

TEST(ConvertEquivalence, WithoutVectorCodeMatchesThePlainLoop)
{
    const bool saved = yuvp_simd;
    yuvp_simd = false;
    expect_same_as_plain_loop();
    yuvp_simd = saved;
}

#if defined(__x86_64__) || defined(__arm__)
// The processors these builds run on (x86-64 with SSSE3, qemu-arm's
// default CPU with NEON) do have the vector unit: the first test above
// really ran the vector code.
TEST(ConvertEquivalence, VectorCodeIsUsedWhereTheProcessorHasIt)
{
    EXPECT_TRUE(yuvp_simd);
}
#endif

}  // namespace
