// The device looks of framepusher-check: the same requests the program makes
// at start-up, answered in words.
#include "check_devices.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "capture_state.h"
#include "ion_abi.h"
#include "pixel_format.h"

// The tuning check shares this program and keeps the ISP device shut by
// wrapping open (tuning_probe.cpp); the ISP look itself opens it for real.
// The linker's name for the real open under --wrap=open.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real_open(const char *path, int flags, ...);

namespace check {

namespace {

constexpr uint32_t dma_pool_bytes = 24u << 20;
constexpr uint32_t dma_align = 4096;

std::string why(const char *what)
{
    return std::string(what) + ": " + strerror(errno);
}

// The device's descriptor for the look, closed when the look ends.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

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
    const int err = errno;
    return {Mark::fault, name, std::string("cannot open ") + path + ": " + strerror(err) + open_advice(err)};
}

std::string size_text(uint32_t w, uint32_t h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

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
    v4l2_crop crop{};
    crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    crop.c = cc.defrect;
    if (ioctl(fd, VIDIOC_S_CROP, &crop) < 0)
        return {Mark::fault, "crop", why("VIDIOC_S_CROP") + "; the driver refuses its own default rectangle"};
    return {Mark::ok, "crop", "default rectangle " + size_text(cc.defrect.width, cc.defrect.height)};
}

bool get_format(int fd, v4l2_format *fmt)
{
    *fmt = v4l2_format{};
    fmt->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return ioctl(fd, VIDIOC_G_FMT, fmt) == 0;
}

Line format_line(int fd)
{
    v4l2_format fmt{};
    if (!get_format(fd, &fmt))
        return {Mark::fault, "capture format", why("VIDIOC_G_FMT")};
    const v4l2_pix_format &pix = fmt.fmt.pix;
    const std::string now =
        std::string(pixel_format_text(pix.pixelformat).data()) + " " + size_text(pix.width, pix.height);
    if (!pixel_format_is_planar_420(pix.pixelformat))
        return {Mark::fault, "capture format",
                now +
                    ", not planar YUV 4:2:0 (YU12); set it before the first viewer: framepusher-check "
                    "--set-format (or v4l2-ctl -d /dev/video0 --set-fmt-video=pixelformat=YU12)"};
    const uint64_t frame = uint64_t{pix.width} * pix.height + 2 * (uint64_t{pix.width / 2} * (pix.height / 2));
    if (uint64_t{pix.bytesperline} * pix.height < frame)
        return {Mark::fault, "capture format",
                now + " with " + std::to_string(pix.bytesperline) +
                    " bytes per line does not hold a YUV 4:2:0 frame; the driver reports its frame length wrong"};
    return {Mark::ok, "capture format", now + ", planar YUV 4:2:0"};
}

// What the driver was set to before the look, so that the look can leave
// it so: the program's requests change the crop, the field order and the
// streaming parameters, and the check is no viewer.
struct Found {
    v4l2_crop crop{};
    bool crop_known = false;
    v4l2_format fmt{};
    bool fmt_known = false;
    v4l2_streamparm parm{};
    bool parm_known = false;
};

Found find_settings(int fd)
{
    Found f;
    f.crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.crop_known = ioctl(fd, VIDIOC_G_CROP, &f.crop) == 0;
    f.fmt_known = get_format(fd, &f.fmt);
    f.parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.parm_known = ioctl(fd, VIDIOC_G_PARM, &f.parm) == 0;
    return f;
}

// In the reverse order of the program's requests. Not judged: a driver that
// took a request takes back its own answer.
void restore_settings(int fd, Found f)
{
    if (f.parm_known)
        ioctl(fd, VIDIOC_S_PARM, &f.parm);
    if (f.fmt_known)
        ioctl(fd, VIDIOC_S_FMT, &f.fmt);
    if (f.crop_known)
        ioctl(fd, VIDIOC_S_CROP, &f.crop);
}

const char program_ends_at_setup[] = "; the program would end with \"could not initialize v4l interface\"";

// The program's own format and parameter requests and its own judgement of
// the format the driver then settles on, at both of the viewer's sizes; and,
// for a device the program streams from (no read I/O), whether the driver
// takes user-pointer buffers: the request for none of them decides it and
// holds nothing.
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
    return {Mark::ok, "capture set-up",
            std::string("the program's format and streaming parameters") + (streams ? ", user-pointer buffers" : "") +
                " taken; the driver left as it was"};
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
    const Line format = format_line(fd.fd);
    say(format);
    if (device.mark != Mark::ok || format.mark != Mark::ok || !found.fmt_known)
        say({Mark::skip, "capture set-up", "the device and its format first"});
    else
        say(setup_line(fd.fd, found.fmt, caps));
    restore_settings(fd.fd, found);
}

Line set_planar_format()
{
    Fd fd(open(video_path, O_RDWR | O_CLOEXEC));
    if (fd.fd < 0)
        return open_fault("capture format", video_path);
    v4l2_format fmt{};
    if (!get_format(fd.fd, &fmt))
        return {Mark::fault, "capture format", why("VIDIOC_G_FMT")};
    const std::string before = pixel_format_text(fmt.fmt.pix.pixelformat).data();
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    // The driver works out the line length and frame size of the new layout.
    fmt.fmt.pix.bytesperline = 0;
    fmt.fmt.pix.sizeimage = 0;
    if (ioctl(fd.fd, VIDIOC_S_FMT, &fmt) < 0)
        return {Mark::fault, "capture format", why("VIDIOC_S_FMT") + " (setting YU12)"};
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
    alloc.align = dma_align;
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

Line look_at_isp()
{
    Fd fd(__real_open(isp_path, O_RDWR | O_CLOEXEC));
    if (fd.fd < 0)
        return open_fault("ISP device", isp_path);
    return {Mark::ok, "ISP device", std::string(isp_path) + " opens"};
}

}  // namespace check
