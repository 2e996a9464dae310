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

// The plain code without vector instructions (a core without NEON) as
// well as with them, whatever this processor has.
class PlainCode {
public:
    PlainCode() { yuvp_simd = false; }
    ~PlainCode() { yuvp_simd = saved_; }
    PlainCode(const PlainCode &) = delete;
    PlainCode &operator=(const PlainCode &) = delete;

private:
    bool saved_ = yuvp_simd;
};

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
    const PlainCode plain;
    expect_same_as_plain_loop();
}

// The plain code takes whole words where the output and every input row
// start on a word boundary together, after a few pixels byte by byte, and
// the rest of a row byte by byte. Every width from 2 to 41 (each start and
// tail of 8 pixels at full size, 4 at half size, odd ones with their last
// column), with the frame and the output at each offset from a word
// boundary, against the plain pixel loop.
TEST(ConvertEquivalence, PlainCodeMatchesThePlainLoopAtEveryAlignmentAndTail)
{
    const PlainCode plain;
    std::mt19937 rng{20270103};
    for (int w = 2; w <= 41; w++)
        for (const int h : {2, 5})
            for (const bool is_full : {true, false}) {
                const auto frame = fp_test::random_frame(w, h, rng);
                const auto want = fp_test::plain_make_yuvp(frame, w, h, is_full);
                for (size_t frame_offset = 0; frame_offset < 4; frame_offset++)
                    for (size_t out_offset = 0; out_offset < 4; out_offset++) {
                        SCOPED_TRACE(testing::Message()
                                     << w << "x" << h << (is_full ? " full" : " half") << ", frame at +" << frame_offset
                                     << ", output at +" << out_offset);
                        EXPECT_TRUE(convert(frame, w, h, is_full, frame_offset, out_offset) == want);
                    }
            }
}

// The plain code and the vector code give the same packed frame, byte for
// byte, at every size of the table.
TEST(ConvertEquivalence, PlainCodeMatchesTheVectorCode)
{
    std::mt19937 rng{7};
    for (const Size s : sizes)
        for (const bool is_full : {true, false}) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << (is_full ? " full" : " half"));
            const auto frame = fp_test::random_frame(s.w, s.h, rng);
            const auto vector = convert(frame, s.w, s.h, is_full);
            const PlainCode plain;
            EXPECT_TRUE(convert(frame, s.w, s.h, is_full) == vector);
        }
}

// Blocks whose sums sit just below, at and above each multiple of 4, and at
// the top of the range, where a sum rounded up or to nearest, or a carry
// from one 16-bit lane into the next, changes the picture: 2x2 blocks of
// (a, b, c, d) repeated over a frame wide enough for whole words and vector
// blocks.
TEST(ConvertEquivalence, HalfSizeRoundsEveryBlockDownInEveryPath)
{
    struct Block {
        uint8_t top[2], bottom[2];
        uint8_t mean;
    };
    constexpr Block blocks[] = {
        {{10, 11}, {12, 13}, 11},    {{0, 0}, {0, 1}, 0},           {{0, 1}, {1, 1}, 0},
        {{1, 1}, {1, 1}, 1},         {{255, 255}, {255, 255}, 255}, {{255, 255}, {255, 254}, 254},
        {{254, 255}, {255, 0}, 191}, {{128, 128}, {128, 127}, 127}, {{3, 0}, {0, 0}, 0},
    };
    constexpr int w = 80, h = 4, cw = w / 2;
    std::vector<uint8_t> frame(fp_test::planar_frame_bytes(w, h));
    std::vector<uint8_t> want;
    // Each block in turn, so that each lands in every lane and word position.
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < cw; x++) {
            const Block &b = blocks[static_cast<size_t>(y * cw + x) % std::size(blocks)];
            const size_t at = static_cast<size_t>(2 * y * w + 2 * x);
            frame[at] = b.top[0];
            frame[at + 1] = b.top[1];
            frame[at + w] = b.bottom[0];
            frame[at + w + 1] = b.bottom[1];
            const size_t c = static_cast<size_t>(y * cw + x);
            frame[static_cast<size_t>(w * h) + c] = static_cast<uint8_t>(c);
            frame[static_cast<size_t>(w * h + cw * (h / 2)) + c] = static_cast<uint8_t>(255 - c);
            want.insert(want.end(), {b.mean, static_cast<uint8_t>(c), static_cast<uint8_t>(255 - c)});
        }
    EXPECT_EQ(convert(frame, w, h, false), want) << "as run";
    const PlainCode plain;
    EXPECT_EQ(convert(frame, w, h, false), want) << "plain code";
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
