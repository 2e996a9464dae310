// ctest label: unit
// framepusher-check's speed line: what it says for each relation of the
// measured figures to the sensor's frame rate, and that the core's line
// names what the kernel reports.
#include <gtest/gtest.h>

#include <string>

#include "check_speed.h"

namespace {

TEST(CheckSpeed, TheLineSaysWhichSizeKeepsUpWithTheSensor)
{
    struct Case {
        check::Speed speed;
        const char *text;
    };
    const Case cases[] = {
        {{1280, 720, false, 4.24, 31.6, 25, {}},
         "full size 1280x720: about 4.2 pictures/s on this camera, the sensor gives 25; half size keeps up "
         "(640x360: about 32)"},
        {{1280, 720, false, 31, 120, 25, {}},
         "full size 1280x720: about 31 pictures/s on this camera, the sensor gives 25; both sizes keep up "
         "(half size 640x360: about 120)"},
        {{1920, 1080, false, 1.5, 5.25, 30, {}},
         "full size 1920x1080: about 1.5 pictures/s on this camera, the sensor gives 30; half size 960x540: about "
         "5.2: neither size keeps up, viewers see fewer pictures than the sensor gives"},
        // Exactly the sensor's rate keeps up.
        {{640, 480, false, 25, 90, 25, {}},
         "full size 640x480: about 25 pictures/s on this camera, the sensor gives 25; both sizes keep up (half size "
         "320x240: about 90)"},
        {{1280, 720, true, 29, 119, 0, {}},
         "full size 1280x720 (the capture device does not say its size): about 29 pictures/s on this camera; half "
         "size 640x360: about 119 (the driver does not say its frame rate)"},
        // Found in review: with nothing measured the line said "neither size
        // keeps up". A size without a figure says why, and where neither
        // has one, no verdict is given.
        {{8192, 8192, false, 0, 0, 25, "a 8192x8192 frame is more than the 64 MiB the check measures in"},
         "full size 8192x8192: not measured on this camera, the sensor gives 25; half size 4096x4096: not measured "
         "either, so whether a size keeps up is not known (a 8192x8192 frame is more than the 64 MiB the check "
         "measures in)"},
        {{6000, 4000, false, 0, 3.5, 25,
          "full size: a 6000x4000 picture is more than the 64 MiB the check measures in"},
         "full size 6000x4000: not measured on this camera, the sensor gives 25; half size 3000x2000: about 3.5: half "
         "size does not keep up, viewers see fewer pictures than the sensor gives (full size: a 6000x4000 picture is "
         "more than the 64 MiB the check measures in)"},
        {{6000, 4000, false, 0, 30, 25, "full size: a 6000x4000 picture is more than the 64 MiB the check measures in"},
         "full size 6000x4000: not measured on this camera, the sensor gives 25; half size keeps up (3000x2000: about "
         "30) (full size: a 6000x4000 picture is more than the 64 MiB the check measures in)"},
        {{1280, 720, false, 9.96, 40, 7.5, {}},
         "full size 1280x720: about 10 pictures/s on this camera, the sensor gives 7.5; both sizes keep up (half "
         "size 640x360: about 40)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(check::speed_text(c.speed), c.text);
    }
}

TEST(CheckSpeed, TheCoreLineNamesTheProcessor)
{
    const check::Line l = check::look_at_core();
    EXPECT_EQ(l.name, "processor");
    EXPECT_EQ(l.mark, check::Mark::ok);
#if defined(__arm__)
    EXPECT_NE(l.text.find("ARMv"), std::string::npos) << l.text;
    EXPECT_TRUE(l.text.find(" with NEON") != std::string::npos || l.text.find(" without NEON") != std::string::npos)
        << l.text;
#else
    EXPECT_NE(l.text.find("no 32-bit ARM core"), std::string::npos) << l.text;
#endif
}

}  // namespace
