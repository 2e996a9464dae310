// Settings of the simulated camera, read from the environment once, when
// the library is loaded. A bad value ends the process with status 2.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace camsim {

struct Config {
    std::string root;       // CAMSIM_ROOT; empty: paths are not mapped
    uint32_t width = 1280;  // CAMSIM_WIDTH
    uint32_t height = 720;  // CAMSIM_HEIGHT
    uint32_t stride = 0;    // CAMSIM_STRIDE: the bytesperline reported
    bool can_read = false;  // CAMSIM_CAPS
    bool can_stream = true;
    uint32_t fps = 25;   // CAMSIM_FPS; 0: a fresh frame on demand
    std::string source;  // CAMSIM_SOURCE; empty: the test pattern
    std::string log;     // CAMSIM_LOG; empty: no log
};

const Config &config();

// Ends the process at load with one line naming the variable.
[[noreturn]] void config_error(const char *var, std::string_view value, const char *expected);

}  // namespace camsim
