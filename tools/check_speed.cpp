// The processor and speed lines of framepusher-check: what the kernel says
// of the core, and pictures per second measured with the program's own
// conversion (yuv_pack) and encoder (stream_out) on a synthetic frame, so that
// the owner sees which size this camera can follow at the sensor's rate.
#include "check_speed.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#if defined(__arm__)
#include <asm/hwcap.h>
#endif

#include "clock.h"
#include "picture_limits.h"
#include "stream_out.h"
#include "yuv_pack.h"

namespace check {

namespace {

// Each size is measured for at least this long and at least twice, unless a
// single picture takes longer than the limit (a large size on a slow core).
constexpr int64_t measure_ms = 700;
constexpr int64_t measure_limit_ms = 2000;
constexpr int min_pictures = 2;
// What a small camera has memory for.
constexpr uint64_t max_packed_bytes = 64u << 20;
// Where the driver does not say its size: the size of most such sensors.
constexpr uint32_t default_width = 1280;
constexpr uint32_t default_height = 720;

// The kernel's name of the platform (ARM: "v5l", "v7l"), empty without one.
std::string platform()
{
    // getauxval hands the kernel's pointer to the string as an integer.
    const char *p = reinterpret_cast<const char *>(getauxval(AT_PLATFORM));  // NOLINT(performance-no-int-to-ptr)
    return p ? std::string(p) : std::string();
}

// The core's name from /proc/cpuinfo, where that file describes an ARM core
// ("model name", or "Processor" on older kernels); empty elsewhere (under
// an emulator of user space, the file is the host's).
std::string cpuinfo_model()
{
    FILE *f = fopen("/proc/cpuinfo", "re");
    if (!f)
        return {};
    std::string model;
    bool arm = false;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        std::string l(line);
        if (l.rfind("CPU architecture", 0) == 0)
            arm = true;
        const size_t colon = l.find(':');
        if (model.empty() && colon != std::string::npos &&
            (l.rfind("model name", 0) == 0 || l.rfind("Processor", 0) == 0)) {
            model = l.substr(colon + 1);
            while (!model.empty() && (model.front() == ' ' || model.front() == '\t'))
                model.erase(0, 1);
            while (!model.empty() && (model.back() == '\n' || model.back() == ' '))
                model.pop_back();
        }
    }
    fclose(f);
    return arm ? model : std::string();
}

#if defined(__arm__)
// "ARMv5TE", "ARMv6", "ARMv7" from the platform's number and the hardware
// capabilities that name ARMv5's variants.
std::string architecture(const std::string &plat, unsigned long hwcap)
{
    if (plat.size() < 2 || plat[0] != 'v')
        return "ARM (the kernel names no platform)";
    const int v = atoi(plat.c_str() + 1);
    std::string a = "ARMv" + std::to_string(v);
    if (v == 5)
        a += std::string(hwcap & HWCAP_THUMB ? "T" : "") + (hwcap & HWCAP_EDSP ? "E" : "");
    return a;
}
#endif

// One figure as the line gives it: tenths where it rounds below 10.
std::string figure(double pps)
{
    char buf[32];
    snprintf(buf, sizeof buf, pps < 9.95 ? "%.1f" : "%.0f", pps);
    return buf;
}

std::string size_text(uint32_t w, uint32_t h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

// The capture device's current size and frame rate, asked without changing
// anything; a size of 0 where the device does not say it.
Speed capture_facts()
{
    Speed s{0, 0, false, 0, 0, 0, {}};
    const int fd = open(video_path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return s;
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(fd, VIDIOC_G_FMT, &fmt) == 0) {
        s.width = fmt.fmt.pix.width;
        s.height = fmt.fmt.pix.height;
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(fd, VIDIOC_G_PARM, &parm) == 0 && (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
        const v4l2_fract t = parm.parm.capture.timeperframe;
        if (t.numerator > 0 && t.denominator > 0)
            s.sensor = static_cast<double>(t.denominator) / t.numerator;
    }
    close(fd);
    return s;
}

// A frame like a sensor's: smooth light over the picture, chroma that
// drifts, and noise in every sample, so that it compresses as a picture
// does, not as a flat field.
std::vector<uint8_t> sensor_like_frame(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> frame(static_cast<size_t>(planar_frame_bytes(w, h)));
    uint32_t noise = 0x9e3779b9u;
    auto next = [&noise] {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        return static_cast<int>(noise & 15) - 8;
    };
    auto sample = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    uint8_t *p = frame.data();
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            *p++ = sample(static_cast<int>(32 + 160 * x / w + 48 * y / h) + next());
    // Cb drifts down the picture, Cr across it (each loop runs only where
    // its divisor is at least 1).
    for (uint32_t y = 0; y < h / 2; y++)
        for (uint32_t x = 0; x < w / 2; x++)
            *p++ = sample(static_cast<int>(112 + 32 * y / (h / 2)) + next() / 2);
    for (uint32_t y = 0; y < h / 2; y++)
        for (uint32_t x = 0; x < w / 2; x++)
            *p++ = sample(static_cast<int>(112 + 32 * x / (w / 2)) + next() / 2);
    return frame;
}

// Why the check cannot measure one size of a w x h capture; empty where it
// can.
std::string unmeasurable(uint32_t w, uint32_t h, int is_full)
{
    const PackedFrameSize packed = packed_frame_size(w, h, is_full);
    if (planar_frame_bytes(w, h) > max_packed_bytes)
        return "a " + size_text(w, h) + " frame is more than the 64 MiB the check measures in";
    if (!picture_sides_fit(packed.width, packed.height))
        return "JPEG takes 1 to " + std::to_string(picture_side_max) + " pixels a side";
    if (packed.bytes > max_packed_bytes)
        return "a " + size_text(static_cast<uint32_t>(packed.width), static_cast<uint32_t>(packed.height)) +
               " picture is more than the 64 MiB the check measures in";
    return {};
}

// Pictures per second of the program's own conversion and compression of
// `frame` at one size (one that is not unmeasurable).
double pictures_per_second(const std::vector<uint8_t> &frame, uint32_t w, uint32_t h, int is_full)
{
    make_packed_frame(w, h, is_full);
    const int64_t start = monotonic_ms();
    int pictures = 0;
    int64_t elapsed = 0;
    do {
        make_yuvp_from(frame.data(), static_cast<int32_t>(w), static_cast<int32_t>(h), is_full);
        encode_frame();
        pictures++;
        elapsed = monotonic_ms() - start;
    } while ((elapsed < measure_ms || pictures < min_pictures) && elapsed < measure_limit_ms);
    free(yuvp_buf);
    yuvp_buf = nullptr;
    return pictures * 1000.0 / static_cast<double>(elapsed > 0 ? elapsed : 1);
}

}  // namespace

Line look_at_core()
{
    const std::string plat = platform();
    const std::string model = cpuinfo_model();
    // The core's own name where the kernel gives one, else its platform.
    const std::string seen = !model.empty() ? ", " + model : plat.empty() ? "" : " (the kernel's " + plat + ")";
#if defined(__arm__)
    const unsigned long hwcap = getauxval(AT_HWCAP);
    const bool neon = hwcap & HWCAP_NEON;
    return {Mark::ok, "processor",
            architecture(plat, hwcap) + (neon ? " with NEON" : " without NEON") + seen +
                (neon ? ": the conversion and libjpeg-turbo take NEON"
                      : ": the conversion and libjpeg-turbo run without SIMD")};
#else
    return {Mark::ok, "processor", (plat.empty() ? std::string("this") : plat) + seen + ": no 32-bit ARM core"};
#endif
}

std::string speed_text(const Speed &s)
{
    const std::string full =
        "full size " + size_text(s.width, s.height) + (s.assumed ? " (the capture device does not say its size)" : "") +
        ": " + (s.full > 0 ? "about " + figure(s.full) + " pictures/s" : "not measured") + " on this camera";
    const std::string half_size = size_text(s.width / 2, s.height / 2);
    const std::string half = s.half > 0 ? "about " + figure(s.half) : "not measured";
    // Why a size has no figure, where one has none.
    const std::string why = s.unmeasured.empty() ? "" : " (" + s.unmeasured + ")";
    if (s.sensor <= 0)
        return full + "; half size " + half_size + ": " + half + " (the driver does not say its frame rate)" + why;
    const std::string sensor = ", the sensor gives " + figure(s.sensor);
    if (s.full <= 0 && s.half <= 0)
        return full + sensor + "; half size " + half_size + ": not measured either, so whether a size keeps up is " +
               "not known" + why;
    if (s.full >= s.sensor)
        return full + sensor + (s.half > 0 ? "; both sizes keep up" : "; full size keeps up") + " (half size " +
               half_size + ": " + half + ")" + why;
    if (s.half >= s.sensor)
        return full + sensor + "; half size keeps up (" + half_size + ": " + half + ")" + why;
    return full + sensor + "; half size " + half_size + ": " + half +
           (s.full > 0 ? ": neither size keeps up" : ": half size does not keep up") +
           ", viewers see fewer pictures than the sensor gives" + why;
}

Line measure_speed()
{
    Speed s = capture_facts();
    if (s.width == 0 || s.height == 0) {
        s.width = default_width;
        s.height = default_height;
        s.assumed = true;
    }
    const std::string full_why = unmeasurable(s.width, s.height, 1);
    const std::string half_why = unmeasurable(s.width, s.height, 0);
    if (full_why.empty() || half_why.empty()) {
        const std::vector<uint8_t> frame = sensor_like_frame(s.width, s.height);
        s.full = full_why.empty() ? pictures_per_second(frame, s.width, s.height, 1) : 0;
        s.half = half_why.empty() ? pictures_per_second(frame, s.width, s.height, 0) : 0;
    }
    s.unmeasured = full_why == half_why || full_why.empty() ? half_why
                   : half_why.empty()                       ? "full size: " + full_why
                                                            : "full size: " + full_why + "; half size: " + half_why;
    return {Mark::ok, "speed", speed_text(s)};
}

}  // namespace check
