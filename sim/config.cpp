/*
 * Turns the CAMSIM_ environment variables into one Config, and ends the process with status 2 at
 * the first value that does not fit. Each reader handles one setting or a small group; a variable
 * that is absent or empty leaves the default. load() runs the readers in an order that matters,
 * since the default stride needs the width and the stride check needs the device set. The result
 * is built once and handed out by config() as a const reference.
 */
#include "config.h"

#include "real.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace camsim {

void die_missing_symbol(const char *name)
{
    fprintf(stderr, "camsim: the C library has no %s\n", name);
    _exit(2);
}

// The value may be a view without a terminating null, so its length goes to printf as the
// precision. _exit skips exit handlers and stdio flushing; the message still gets out because
// stderr is unbuffered.
void config_error(const char *var, std::string_view value, const char *expected)
{
    fprintf(stderr, "camsim: bad %s=\"%.*s\": %s\n", var, static_cast<int>(value.size()), value.data(), expected);
    _exit(2);
}

namespace {

const char *env(const char *name)
{
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

// The whole text must be one decimal number: from_chars takes no leading space or sign, reports
// overflow through ec, and the end check refuses "25x". The fallback is returned without a range
// check.
uint32_t env_uint(const char *name, uint32_t fallback, uint32_t lo, uint32_t hi, const char *expected)
{
    const char *v = env(name);
    if (!v)
        return fallback;
    const std::string_view s{v};
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc{} || end != s.data() + s.size() || n < lo || n > hi)
        config_error(name, s, expected);
    return n;
}

// Four printable characters, as V4L2 codes are written ("YU12", "YUYV").
void read_pixelformat(Config &c)
{
    const char *v = env("CAMSIM_PIXELFORMAT");
    if (!v)
        return;
    const std::string_view s{v};
    if (s.size() != 4 || std::any_of(s.begin(), s.end(), [](char ch) { return ch < 0x20 || ch > 0x7e; }))
        config_error("CAMSIM_PIXELFORMAT", s, "expected a four-character code such as YU12 or YUYV");
    // The first character goes into the lowest byte, so "YU12" becomes 0x32315559. Clearing first
    // keeps bits of the previous code out of the OR.
    c.pixelformat = 0;
    for (size_t i = 0; i < 4; ++i)
        c.pixelformat |= uint32_t{static_cast<uint8_t>(s[i])} << (8 * i);
}

void read_caps(Config &c)
{
    const char *v = env("CAMSIM_CAPS");
    // Records that the variable was given, which tells an explicit "stream" from the same value
    // taken by default.
    c.caps_set = v != nullptr;
    const std::string_view s = v ? v : "stream";
    if (s == "stream" || s == "both" || s == "read" || s == "none") {
        c.can_stream = s == "stream" || s == "both";
        c.can_read = s == "read" || s == "both";
        return;
    }
    config_error("CAMSIM_CAPS", s, "expected stream, read, both or none");
}

void read_root(Config &c)
{
    const char *v = env("CAMSIM_ROOT");
    if (!v)
        return;
    std::string root{v};
    // Stopping at one character keeps "/" from becoming empty, which front() below relies on.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    struct stat st {};
    if (root.front() != '/' || REAL(stat)(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        config_error("CAMSIM_ROOT", v, "expected the absolute path of a directory");
    c.root = root == "/" ? std::string{} : root;
}

constexpr struct {
    std::string_view name;
    DevKind kind;
} device_names[] = {{"video", DevKind::video}, {"ion", DevKind::ion}, {"isp", DevKind::isp}};

void read_devices(Config &c)
{
    const char *v = env("CAMSIM_DEVICES");
    if (!v)
        return;
    constexpr const char *expected = "expected none or a comma-separated list of video, ion and isp";
    // A list replaces the default set instead of adding to it. Repeated names are harmless, but an
    // empty item, as in "video,", matches no device and is an error, as is "none" within a list.
    c.devices = 0;
    const std::string_view all{v};
    if (all == "none")
        return;
    std::string_view rest = all;
    while (true) {
        const size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        bool known = false;
        for (const auto &d : device_names)
            if (d.name == name) {
                c.devices |= Config::device_bit(d.kind);
                known = true;
            }
        if (!known)
            config_error("CAMSIM_DEVICES", all, expected);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
}

void read_real_stride(Config &c)
{
    const char *v = env("CAMSIM_REAL_STRIDE");
    const std::string_view s = v ? v : "driver";
    if (s != "driver" && s != "camera")
        config_error("CAMSIM_REAL_STRIDE", s, "expected driver or camera");
    c.camera_stride = s == "camera";
    // The simulated driver's report is CAMSIM_STRIDE; this one rewrites a real driver's.
    if (c.camera_stride && c.simulates(DevKind::video))
        config_error("CAMSIM_REAL_STRIDE", s, "camera needs video left out of CAMSIM_DEVICES");
}

Config load()
{
    Config c;
    read_root(c);
    // Read before the stride, whose default derives from it: 1280 gives 1920 bytes per line, and
    // 1920 x 720 is the full 1382400-byte planar frame.
    c.width = env_uint("CAMSIM_WIDTH", 1280, 2, 8192, "expected a width of 2 to 8192 pixels");
    c.height = env_uint("CAMSIM_HEIGHT", 720, 2, 8192, "expected a height of 2 to 8192 pixels");
    // By default bytesperline x height covers the whole planar frame, which
    // is how this camera's driver reports its frame length.
    c.stride = env_uint("CAMSIM_STRIDE", (3 * c.width + 1) / 2, 1, 3 * 8192, "expected a bytesperline of 1 to 24576");
    read_caps(c);
    read_pixelformat(c);
    c.fps = env_uint("CAMSIM_FPS", 25, 0, 1000, "expected 0 to 1000 frames per second");
    c.frame_ms = env_uint("CAMSIM_FRAME_MS", 0, 0, 600000, "expected a frame period of 0 to 600000 milliseconds");
    c.first_ms = env_uint("CAMSIM_FIRST_FRAME_MS", 0, 0, 600000, "expected 0 to 600000 milliseconds");
    c.stop_ms = env_uint("CAMSIM_STOP_MS", 0, 0, 60000, "expected 0 to 60000 milliseconds");
    if (const char *v = env("CAMSIM_SOURCE"); v && std::string_view{v} != "pattern")
        c.source = v;
    if (const char *v = env("CAMSIM_LOG"))
        c.log = v;
    if (const char *v = env("CAMSIM_CLOCK_FILE"))
        c.clock_file = v;
    read_devices(c);
    read_real_stride(c);
    return c;
}

}  // namespace

// The first call reads the environment, so later changes to it have no effect. Nothing under
// load() may call config(), because re-entering the initialisation of a static is undefined.
const Config &config()
{
    static const Config c = load();
    return c;
}

}  // namespace camsim
