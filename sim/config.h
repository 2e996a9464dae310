// Settings of the simulated camera, read from the environment once, when
// the library is loaded. A bad value ends the process with status 2.
#pragma once

#include "devices.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace camsim {

struct Config {
    std::string root;                   // CAMSIM_ROOT; empty: paths are not mapped
    uint32_t width = 1280;              // CAMSIM_WIDTH
    uint32_t height = 720;              // CAMSIM_HEIGHT
    uint32_t stride = 0;                // CAMSIM_STRIDE: the bytesperline reported
    uint32_t pixelformat = 0x32315559;  // CAMSIM_PIXELFORMAT: the code reported ("YU12")
    bool can_read = false;              // CAMSIM_CAPS
    bool can_stream = true;
    uint32_t fps = 25;       // CAMSIM_FPS; 0: a fresh frame on demand
    uint32_t frame_ms = 0;   // CAMSIM_FRAME_MS: the frame period; 0: that of CAMSIM_FPS
    uint32_t first_ms = 0;   // CAMSIM_FIRST_FRAME_MS: the first frame's delay; 0: one period
    uint32_t stop_ms = 0;    // CAMSIM_STOP_MS: how long a stop of streaming takes
    std::string source;      // CAMSIM_SOURCE; empty: the test pattern
    std::string log;         // CAMSIM_LOG; empty: no log
    std::string clock_file;  // CAMSIM_CLOCK_FILE; empty: the clock's start is not written
    // CAMSIM_DEVICES: one bit per DevKind that the library stands in for;
    // the others are the kernel's own.
    unsigned devices = device_bit(DevKind::video) | device_bit(DevKind::ion) | device_bit(DevKind::isp);
    bool caps_set = false;       // CAMSIM_CAPS was given (a real device's report is then narrowed)
    bool camera_stride = false;  // CAMSIM_REAL_STRIDE=camera

    static constexpr unsigned device_bit(DevKind k) { return 1u << static_cast<unsigned>(k); }
    bool simulates(DevKind k) const { return (devices & device_bit(k)) != 0; }
};

const Config &config();

// Ends the process at load with one line naming the variable.
[[noreturn]] void config_error(const char *var, std::string_view value, const char *expected);

}  // namespace camsim
