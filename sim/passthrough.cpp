// A real "/dev/video0" (video left out of CAMSIM_DEVICES): every call goes to
// the kernel's driver, and only two answers are changed, each on request:
// the I/O that QUERYCAP reports (CAMSIM_CAPS) and the bytesperline of a
// planar YUV 4:2:0 format (CAMSIM_REAL_STRIDE=camera).
#include "passthrough.h"

#include "config.h"
#include "real.h"

#include <cerrno>
#include <linux/videodev2.h>
#include <mutex>
#include <sys/ioctl.h>

namespace camsim {

namespace {

// The driver's own bytesperline for the width it last reported, so that a
// format handed back unchanged reaches the driver as the driver gave it.
struct DriverStride {
    std::mutex mutex;
    uint32_t width = 0;
    uint32_t bytesperline = 0;
} driver_stride;

bool is_planar_420(const v4l2_format &f)
{
    return f.type == V4L2_BUF_TYPE_VIDEO_CAPTURE && f.fmt.pix.pixelformat == V4L2_PIX_FMT_YUV420;
}

void narrow_caps(v4l2_capability &cap)
{
    const Config &c = config();
    const uint32_t hidden = (c.can_read ? 0u : V4L2_CAP_READWRITE) | (c.can_stream ? 0u : V4L2_CAP_STREAMING);
    cap.capabilities &= ~hidden;
    cap.device_caps &= ~hidden;
}

void format_to_driver(v4l2_format &f)
{
    if (!is_planar_420(f) || f.fmt.pix.bytesperline != camera_bytesperline(f.fmt.pix.width))
        return;
    std::lock_guard lock{driver_stride.mutex};
    // 0 asks the driver for its own value when it has not reported this width.
    f.fmt.pix.bytesperline = driver_stride.width == f.fmt.pix.width ? driver_stride.bytesperline : 0;
}

void format_from_driver(v4l2_format &f)
{
    if (!is_planar_420(f))
        return;
    std::lock_guard lock{driver_stride.mutex};
    driver_stride.width = f.fmt.pix.width;
    driver_stride.bytesperline = f.fmt.pix.bytesperline;
    f.fmt.pix.bytesperline = camera_bytesperline(f.fmt.pix.width);
}

bool is_request(unsigned long request, unsigned long code)
{
    return static_cast<uint32_t>(request) == static_cast<uint32_t>(code);
}

}  // namespace

bool watches_real_video()
{
    const Config &c = config();
    return !c.simulates(DevKind::video) && (c.caps_set || c.camera_stride);
}

int real_video_ioctl(int fd, unsigned long request, void *arg)
{
    const Config &c = config();
    const bool format =
        is_request(request, VIDIOC_G_FMT) || is_request(request, VIDIOC_S_FMT) || is_request(request, VIDIOC_TRY_FMT);
    const bool rewrite = c.camera_stride && format && arg;
    // The caller's structure is left as it was when the driver refuses it.
    v4l2_format sent{};
    if (rewrite) {
        sent = *static_cast<v4l2_format *>(arg);
        if (!is_request(request, VIDIOC_G_FMT))
            format_to_driver(*static_cast<v4l2_format *>(arg));
    }
    const int rc = REAL(ioctl)(fd, request, arg);
    if (rc < 0) {
        if (rewrite) {
            const int err = errno;
            *static_cast<v4l2_format *>(arg) = sent;
            errno = err;
        }
        return rc;
    }
    if (rewrite)
        format_from_driver(*static_cast<v4l2_format *>(arg));
    if (c.caps_set && is_request(request, VIDIOC_QUERYCAP) && arg)
        narrow_caps(*static_cast<v4l2_capability *>(arg));
    return rc;
}

}  // namespace camsim
