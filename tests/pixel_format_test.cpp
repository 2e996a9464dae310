// ctest label: unit
// The capture format's layout by its V4L2 code: only planar YUV 4:2:0 with
// the Cb plane first is what the conversion reads; every other layout the
// interface defines is refused, codes it does not define are not.
#include "pixel_format.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <string>

namespace {

TEST(PixelFormat, OnlyPlanar420AmongTheDefinedLayouts)
{
    const struct {
        uint32_t code;
        bool planar_420;
        const char *text;
    } cases[] = {
        {V4L2_PIX_FMT_YUV420, true, "YU12"},
        // What a real driver offers by default, its lines long enough for
        // the planar frame: found streaming garbage.
        {V4L2_PIX_FMT_YUYV, false, "YUYV"},
        {V4L2_PIX_FMT_UYVY, false, "UYVY"},
        {V4L2_PIX_FMT_NV12, false, "NV12"},
        {V4L2_PIX_FMT_NV21, false, "NV21"},
        {V4L2_PIX_FMT_YVU420, false, "YV12"},   // the chroma planes swapped
        {V4L2_PIX_FMT_YUV420M, false, "YM12"},  // planes in separate buffers
        {V4L2_PIX_FMT_YUV422P, false, "422P"},  // 4:2:2
        {V4L2_PIX_FMT_GREY, false, "GREY"},
        {V4L2_PIX_FMT_SBGGR8, false, "BA81"},       // Bayer
        {V4L2_PIX_FMT_MJPEG, false, "MJPG"},        // compressed
        {V4L2_PIX_FMT_XRGB555X, false, "XR15-BE"},  // the big-endian flag shown as v4l2-ctl does
        {V4L2_PIX_FMT_HI240, false, "HI24"},
        // Not defined by the interface: a vendor's code, none at all.
        {v4l2_fourcc('Z', 'Z', '4', '2'), true, "ZZ42"},
        {0, true, "????"},
        {V4L2_PIX_FMT_PRIV_MAGIC, true, "???~-BE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pixel_format_is_planar_420(c.code), c.planar_420);
        EXPECT_EQ(std::string{pixel_format_text(c.code).data()}, c.text);
    }
}

}  // namespace
