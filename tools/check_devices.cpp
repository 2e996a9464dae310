// The device looks of framepusher-check: the same requests the program makes
// at start-up, answered in words.
#include "check_devices.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "capture_format.h"
#include "ion_abi.h"
#include "pixel_format.h"
#include "yuv_pack.h"

// The tuning check shares this program and keeps the ISP device shut by
// wrapping open (tuning_probe.cpp); the ISP look itself opens it for real.
// The linker's name for the real open under --wrap=open.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real_open(const char *path, int flags, ...);

namespace check {

namespace {

// Reads errno as the failed call left it, so call it straight after that call, before a close or
// another ioctl can overwrite the reason.
std::string why(const char *what)
{
    return std::string(what) + ": " + strerror(errno);
}

// The device's descriptor for the look, closed when the look ends.
struct Fd {
    // Negative when the open failed; the destructor then has nothing to close, and callers test
    // this field before using it.
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same descriptor number a second time, perhaps after the number had
    // been given to another file.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// The advice starts with "; " because open_fault appends it straight after the error text; an
// errno without advice adds nothing.
std::string open_advice(int err)
{
    if (err == ENOENT || err == ENXIO || err == ENODEV)
        return "; is the camera's driver loaded?";
    if (err == EACCES || err == EPERM)
        return "; run the check as the web server's user, or give that user the device's group";
    if (err == EBUSY)
        return "; another program holds the device";
    return "";
}

Line open_fault(const char *name, const char *path)
{
    // Saved first: building the strings below may allocate and change errno, and both the error
    // text and the advice must speak of the same failure.
    const int err = errno;
    return {Mark::fault, name, std::string("cannot open ") + path + ": " + strerror(err) + open_advice(err)};
}

std::string size_text(uint32_t w, uint32_t h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

// Expects at least one of the two bits, which capabilities_line has checked before. With neither
// set it would still answer "streaming I/O".
std::string io_text(uint32_t caps)
{
    const bool rd = caps & V4L2_CAP_READWRITE;
    const bool st = caps & V4L2_CAP_STREAMING;
    return rd && st ? "read and streaming I/O" : rd ? "read I/O" : "streaming I/O";
}

// The device's capabilities also go to *caps (0 when it gives none).
Line capabilities_line(int fd, uint32_t *caps)
{
    v4l2_capability cap{};
    *caps = 0;
    if (ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0)
        return {Mark::fault, "capture device", why("VIDIOC_QUERYCAP") + "; this is no V4L2 capture device"};
    *caps = cap.capabilities;
    if (!(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE))
        return {Mark::fault, "capture device", std::string(video_path) + " captures no video; is it the camera's?"};
    if (!(cap.capabilities & (V4L2_CAP_READWRITE | V4L2_CAP_STREAMING)))
        return {Mark::fault, "capture device",
                std::string(video_path) + " offers neither read nor streaming I/O; the program cannot get frames"};
    return {Mark::ok, "capture device",
            std::string(video_path) + " (" + reinterpret_cast<const char *>(cap.driver) + "), " +
                io_text(cap.capabilities)};
}

// The program sets the default crop rectangle at every start; so does this.
Line crop_line(int fd)
{
    v4l2_cropcap cc{};
    cc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(fd, VIDIOC_CROPCAP, &cc) < 0)
        return {Mark::fault, "crop", why("VIDIOC_CROPCAP") + "; the program needs the driver's crop requests"};
    // This changes the driver's state, not just reads it: the whole default rectangle, offset and
    // size, is written back as the current crop.
    v4l2_crop crop{};
    crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    crop.c = cc.defrect;
    if (ioctl(fd, VIDIOC_S_CROP, &crop) < 0)
        return {Mark::fault, "crop", why("VIDIOC_S_CROP") + "; the driver refuses its own default rectangle"};
    return {Mark::ok, "crop", "default rectangle " + size_text(cc.defrect.width, cc.defrect.height)};
}

// Clears the structure before asking, so a caller may pass one that still holds an earlier answer.
// On failure errno is left for why().
bool get_format(int fd, v4l2_format *fmt)
{
    *fmt = v4l2_format{};
    fmt->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return ioctl(fd, VIDIOC_G_FMT, fmt) == 0;
}

// The format as the program reads it, after the crop: a driver whose crop
// changes the size answers the program with the new one. Also to *fmt.
Line format_line(int fd, v4l2_format *fmt)
{
    if (!get_format(fd, fmt))
        return {Mark::fault, "capture format", why("VIDIOC_G_FMT")};
    const v4l2_pix_format &pix = fmt->fmt.pix;
    const std::string now =
        std::string(pixel_format_text(pix.pixelformat).data()) + " " + size_text(pix.width, pix.height);
    if (!pixel_format_is_planar_420(pix.pixelformat))
        return {Mark::fault, "capture format",
                now +
                    ", not planar YUV 4:2:0 (YU12); set it before the first viewer: framepusher-check "
                    "--set-format (or v4l2-ctl -d /dev/video0 --set-fmt-video=pixelformat=YU12)"};
    if (uint64_t{pix.bytesperline} * pix.height < planar_frame_bytes(pix.width, pix.height))
        return {Mark::fault, "capture format",
                now + " with " + std::to_string(pix.bytesperline) +
                    " bytes per line does not hold a YUV 4:2:0 frame; the driver reports its frame length wrong"};
    return {Mark::ok, "capture format", now + ", planar YUV 4:2:0"};
}

// What the driver was set to before the look, so that the look can leave
// it so: the program's requests change the crop, the field order and the
// streaming parameters, and the check is no viewer. Where the driver does
// not report one of them, why.
struct Found {
    v4l2_crop crop{};
    std::string crop_unknown;
    v4l2_format fmt{};
    std::string fmt_unknown;
    v4l2_streamparm parm{};
    std::string parm_unknown;
};

Found find_settings(int fd)
{
    Found f;
    f.crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(fd, VIDIOC_G_CROP, &f.crop) != 0)
        f.crop_unknown = why("VIDIOC_G_CROP");
    if (!get_format(fd, &f.fmt))
        f.fmt_unknown = why("VIDIOC_G_FMT");
    f.parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(fd, VIDIOC_G_PARM, &f.parm) != 0)
        f.parm_unknown = why("VIDIOC_G_PARM");
    return f;
}

// One setting set back as it was found by `request` (its name `name`);
// where it cannot be, what stays of the program's requests and why, added
// to *left.
void set_back(int fd, unsigned long request, const char *name, void *found, const std::string &unknown,
              const char *what, std::string *left)
{
    std::string reason = unknown.empty() ? "" : "the driver does not report its own: " + unknown;
    if (unknown.empty() && ioctl(fd, request, found) != 0)
        reason = "the driver refuses its own back: " + why(name);
    if (!reason.empty())
        *left += std::string(left->empty() ? "" : ", ") + "the program's " + what + " (" + reason + ")";
}

// In the reverse order of the program's requests. What the driver could not
// be set back to, in words ("" where everything was).
std::string restore_settings(int fd, Found f)
{
    std::string left;
    set_back(fd, VIDIOC_S_PARM, "VIDIOC_S_PARM", &f.parm, f.parm_unknown, "streaming parameters stay", &left);
    set_back(fd, VIDIOC_S_FMT, "VIDIOC_S_FMT", &f.fmt, f.fmt_unknown, "format stays", &left);
    set_back(fd, VIDIOC_S_CROP, "VIDIOC_S_CROP", &f.crop, f.crop_unknown, "crop stays", &left);
    return left;
}

const char program_ends_at_setup[] = "; the program would end with \"could not initialize v4l interface\"";

std::string seconds_text(int64_t ms)
{
    char buf[32];
    snprintf(buf, sizeof buf, ms % 1000 == 0 ? "%.0f s" : "%.1f s", static_cast<double>(ms) / 1000);
    return buf;
}

// The frame period the driver settled on after the program's streaming
// parameters, against the program's bound on a wait for a frame: a sensor
// slower than the bound never streams. A fault, or ok with what the program
// waits for a sensor slower than the floor (empty where the floor holds).
Line wait_line(int fd, bool streams)
{
    v4l2_streamparm settled{};
    settled.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const int64_t period_ms = ioctl(fd, VIDIOC_G_PARM, &settled) == 0 ? frame_period_ms(settled) : 0;
    const GrabWaitBounds bounds = grab_wait_bounds(period_ms);
    const std::string every = "a frame every " + seconds_text(period_ms);
    if (period_ms >= int64_t{bounds.frame_s} * 1000)
        return {Mark::fault, "capture set-up",
                "the sensor gives " + every + "; the program waits at most " + std::to_string(bounds.frame_s) +
                    " s for one and would end with \"" + (streams ? "VIDIOC_DQBUF" : "read") +
                    ": no answer from the camera in " + std::to_string(bounds.frame_s) +
                    " s\"; set a shorter exposure or a higher frame rate"};
    if (bounds.frame_s == grab_wait_floor_s)
        return {Mark::ok, "capture set-up", ""};
    return {Mark::ok, "capture set-up",
            "; " + every + ": the program waits up to " + std::to_string(bounds.frame_s) + " s for one (" +
                std::to_string(bounds.first_s) + " s for the first)"};
}

// Four page-rounded buffers of the frame in the 24 MiB pool, where the
// program streams; where they do not fit, its first frame ends it.
Line pool_fault(const v4l2_pix_format &pix)
{
    const int64_t frame = int64_t{pix.bytesperline} * pix.height;
    char need[32];
    snprintf(need, sizeof need, "%.1f",
             static_cast<double>(capture_buffer_count * capture_buffer_stride(frame)) / (1 << 20));
    return {Mark::fault, "capture set-up",
            "a frame of " + size_text(pix.width, pix.height) + " is " + std::to_string(frame) + " bytes; its " +
                std::to_string(capture_buffer_count) + " streaming buffers need " + need +
                " MiB, more than the 24 MiB DMA pool, and the program would end with \"ran out of DMA mem\" at "
                "its first frame; set a smaller capture size (frames of up to " +
                std::to_string(dma_pool_bytes / capture_buffer_count) +
                " bytes fit), or the driver's read I/O where it offers one"};
}

// The program's own format and parameter requests and its own judgement of
// the format the driver then settles on, at both of the viewer's sizes, and
// of its frame period; and, for a device the program streams from (no read
// I/O), whether its buffers fit the DMA pool and the driver takes
// user-pointer buffers: the request for none of them decides it and holds
// nothing.
Line setup_line(int fd, v4l2_format fmt, uint32_t caps)
{
    grab_format_request(&fmt);
    if (ioctl(fd, VIDIOC_S_FMT, &fmt) < 0)
        return {Mark::fault, "capture set-up",
                why("VIDIOC_S_FMT") + " for the program's format (the current one, interlaced)" +
                    program_ends_at_setup};
    v4l2_streamparm parm = grab_parm_request();
    if (ioctl(fd, VIDIOC_S_PARM, &parm) < 0)
        return {Mark::fault, "capture set-up",
                why("S_PARM") +
                    "; the driver refuses the program's streaming parameters, and the program would end "
                    "with \"" +
                    why("S_PARM") + "\""};
    for (const int is_full : {0, 1}) {
        char refusal[160];
        if (format_refused(fmt.fmt.pix, is_full, refusal, sizeof refusal))
            return {Mark::fault, "capture set-up",
                    std::string(refusal) + (is_full ? " (?full)" : " (half size)") + program_ends_at_setup};
    }
    const bool streams = (caps & V4L2_CAP_STREAMING) && !(caps & V4L2_CAP_READWRITE);
    if (streams && !capture_buffers_fit(int64_t{fmt.fmt.pix.bytesperline} * fmt.fmt.pix.height, dma_pool_bytes))
        return pool_fault(fmt.fmt.pix);
    if (streams) {
        v4l2_requestbuffers none{};
        none.count = 0;
        none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        none.memory = V4L2_MEMORY_USERPTR;
        if (ioctl(fd, VIDIOC_REQBUFS, &none) < 0) {
            const std::string refused = why("VIDIOC_REQBUFS");
            return {Mark::fault, "capture set-up",
                    refused + " for user-pointer buffers" +
                        (errno == EBUSY
                             ? "; another program holds the device's buffers"
                             : "; the program streams with user-pointer buffers only, and would end with \"" + refused +
                                   "\" at its first frame")};
        }
    }
    Line wait = wait_line(fd, streams);
    if (wait.mark == Mark::fault)
        return wait;
    return {Mark::ok, "capture set-up",
            std::string("the program's format and streaming parameters") + (streams ? ", user-pointer buffers" : "") +
                " taken" + wait.text};
}

}  // namespace

void look_at_capture(void (*say)(const Line &))
{
    Fd fd(open(video_path, O_RDWR | O_CLOEXEC));
    if (fd.fd < 0) {
        say(open_fault("capture device", video_path));
        for (const char *name : {"crop", "capture format", "capture set-up"})
            say({Mark::skip, name, "no capture device"});
        return;
    }
    const Found found = find_settings(fd.fd);
    uint32_t caps = 0;
    const Line device = capabilities_line(fd.fd, &caps);
    say(device);
    say(crop_line(fd.fd));
    v4l2_format fmt{};
    const Line format = format_line(fd.fd, &fmt);
    say(format);
    if (device.mark != Mark::ok || format.mark != Mark::ok) {
        say({Mark::skip, "capture set-up", "the device and its format first"});
        restore_settings(fd.fd, found);
        return;
    }
    Line setup = setup_line(fd.fd, fmt, caps);
    // Said once the driver is set back, so that the line is true.
    const std::string left = restore_settings(fd.fd, found);
    if (setup.mark == Mark::ok)
        setup.text += left.empty() ? "; the driver left as it was" : "; the driver set back as it was, but " + left;
    say(setup);
}

// Reads the current format, changes the pixel format alone and writes it back, which is how the
// size is kept. The descriptor is closed on return, so the later look at the capture device opens
// it afresh.
Line set_planar_format()
{
    Fd fd(open(video_path, O_RDWR | O_CLOEXEC));
    if (fd.fd < 0)
        return open_fault("capture format", video_path);
    v4l2_format fmt{};
    if (!get_format(fd.fd, &fmt))
        return {Mark::fault, "capture format", why("VIDIOC_G_FMT")};
    // Copied now, because fmt is overwritten by the set and by the read-back, and the final
    // message names the old format.
    const std::string before = pixel_format_text(fmt.fmt.pix.pixelformat).data();
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    // The driver works out the line length and frame size of the new layout.
    fmt.fmt.pix.bytesperline = 0;
    fmt.fmt.pix.sizeimage = 0;
    if (ioctl(fd.fd, VIDIOC_S_FMT, &fmt) < 0)
        return {Mark::fault, "capture format", why("VIDIOC_S_FMT") + " (setting YU12)"};
    // VIDIOC_S_FMT may succeed and still put another pixel format in place of the one asked for,
    // so success is judged by reading the format back.
    if (!get_format(fd.fd, &fmt) || fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_YUV420)
        return {Mark::fault, "capture format",
                "the driver kept " + std::string(pixel_format_text(fmt.fmt.pix.pixelformat).data()) +
                    " when asked for YU12; this camera's driver cannot deliver planar YUV 4:2:0"};
    return {Mark::ok, "capture format",
            "set to YU12 " + size_text(fmt.fmt.pix.width, fmt.fmt.pix.height) + " (was " + before + ")"};
}

Line look_at_dma_pool()
{
    Fd ion(open(ion_path, O_RDWR | O_CLOEXEC));
    if (ion.fd < 0)
        return open_fault("DMA pool", ion_path);
    ion_allocation_data alloc{};
    alloc.len = dma_pool_bytes;
    alloc.align = dma_page_bytes;
    alloc.heap_id_mask = ion_heap_mask_all;
    if (ioctl(ion.fd, ION_IOC_ALLOC, &alloc) < 0)
        return {Mark::fault, "DMA pool",
                why("ION_IOC_ALLOC") + " (24 MiB); is the camera's memory reserved for the allocator in use?"};
    ion_handle_data handle{alloc.handle};
    ion_fd_data share{alloc.handle, -1};
    Line line{Mark::ok, "DMA pool", "24 MiB allocated, mapped and freed"};
    if (ioctl(ion.fd, ION_IOC_MAP, &share) < 0) {
        line = {Mark::fault, "DMA pool", why("ION_IOC_MAP")};
    } else {
        void *p = mmap(nullptr, alloc.len, PROT_READ | PROT_WRITE, MAP_SHARED, share.fd, 0);
        if (p == MAP_FAILED)
            line = {Mark::fault, "DMA pool", why("mmap") + " of the 24 MiB pool"};
        else
            munmap(p, alloc.len);
        close(share.fd);
    }
    ioctl(ion.fd, ION_IOC_FREE, &handle);
    return line;
}

// An ordinary open here would go to the linker's wrapper, so the result would say nothing about
// the device. Nothing is asked of the driver beyond opening it.
Line look_at_isp()
{
    Fd fd(__real_open(isp_path, O_RDWR | O_CLOEXEC));
    if (fd.fd < 0)
        return open_fault("ISP device", isp_path);
    return {Mark::ok, "ISP device", std::string(isp_path) + " opens"};
}

}  // namespace check
