// The camera's three devices as framepusher-check looks at them: each look
// opens the device, asks what the program will ask and lets go again.
#pragma once

#include <string>

namespace check {

// One line of the check: ok, a fault (what is wrong and what to do), or a
// requirement left unchecked (why: busy while a viewer watches).
enum class Mark { ok, fault, busy, skip };

struct Line {
    Mark mark;
    std::string name;
    std::string text;
};

constexpr const char video_path[] = "/dev/video0";
constexpr const char ion_path[] = "/dev/ion";
constexpr const char isp_path[] = "/dev/isp_char";
constexpr const char tuning_path[] = "/usr/local/isp_sc1346.conf";
constexpr const char lock_path[] = "/tmp/framepusher.pid";

// The capture device: its capabilities, its crop, its current format and
// the program's own set-up requests and format check, in four lines
// ("capture device", "crop", "capture format", "capture set-up"); the
// driver is left set as it was found.
void look_at_capture(void (*say)(const Line &));
// Makes YU12 the driver's format at its current size, as v4l2-ctl
// --set-fmt-video=pixelformat=YU12 does; one line "capture format".
Line set_planar_format();
// Allocates and maps the 24 MiB DMA pool, then frees it ("DMA pool").
Line look_at_dma_pool();
// Opens the ISP device the way the program does ("ISP device").
Line look_at_isp();

}  // namespace check
