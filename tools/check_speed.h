// What this camera can do, in framepusher-check's words: the processor core
// as the kernel reports it, and how many pictures per second this camera
// compresses at the capture size and at half of it, beside the sensor's
// frame rate.
#pragma once

#include <cstdint>
#include <string>

#include "check_devices.h"

namespace check {

// The core: its architecture and whether it has NEON, from the kernel's
// AT_PLATFORM and AT_HWCAP ("processor").
Line look_at_core();

// Measures, for about a second at each size, the program's own conversion
// and encoder on a picture like a sensor's, at the capture device's current
// size (the driver is only asked for its format and frame rate) and at half
// of it ("speed").
Line measure_speed();

// The figures as the check says them: the capture size (assumed where the
// device does not say it), pictures per second at full and half size (0
// where a size could not be measured), the sensor's frame rate (0 where the
// driver does not say it), and why a size could not be measured (empty
// where both were).
struct Speed {
    uint32_t width;
    uint32_t height;
    bool assumed;
    double full;
    double half;
    double sensor;
    std::string unmeasured;
};
std::string speed_text(const Speed &s);

}  // namespace check
