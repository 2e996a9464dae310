// What the capture's set-up asks of the device and what it refuses: the
// program's format and streaming-parameter requests, the frame period of the
// driver's answer, and the checks of the format the driver settles on.
#include "capture_format.h"

#include "capture_state.h"
#include "picture_limits.h"
#include "pixel_format.h"
#include "yuv_pack.h"

#include <stdio.h>

void grab_format_request(v4l2_format *fmt)
{
    fmt->fmt.pix.field = V4L2_FIELD_INTERLACED;
}

v4l2_streamparm grab_parm_request()
{
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.capability = 1;
    parm.parm.capture.capturemode = 640;
    parm.parm.capture.timeperframe.numerator = 360;
    return parm;
}

int64_t frame_period_ms(const v4l2_streamparm &parm)
{
    const v4l2_fract t = parm.parm.capture.timeperframe;
    if (!(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) || t.numerator == 0 || t.denominator == 0)
        return 0;
    return (int64_t{t.numerator} * 1000 + t.denominator - 1) / t.denominator;
}

// The frame buffers are bytesperline x height bytes long; a format whose
// frame does not fit in them would have the conversion read past the buffer.
// Every size is computed in 64 bits: on the camera's 32-bit process a packed
// frame of a format that passes the other checks can be larger than anything
// the process can address, and its size would wrap. The compressor ends the
// process at the first frame of a picture whose sides it refuses, after the
// response header has gone out.
bool format_refused(const v4l2_pix_format &pix, int is_full, char *why, size_t why_bytes)
{
    const uint64_t buffer_bytes = uint64_t{pix.bytesperline} * pix.height;
    const PackedFrameSize packed = packed_frame_size(pix.width, pix.height, is_full);
    if (buffer_bytes < planar_frame_bytes(pix.width, pix.height)) {
        snprintf(why, why_bytes, "format %ux%u with %u bytes per line does not hold a YUV 4:2:0 frame", pix.width,
                 pix.height, pix.bytesperline);
        return true;
    }
    if (buffer_bytes > INT32_MAX || pix.width > INT32_MAX || pix.height > INT32_MAX || packed.bytes > PTRDIFF_MAX) {
        snprintf(why, why_bytes,
                 "format %ux%u is larger than this process can address (%llu bytes a frame, %llu a picture)", pix.width,
                 pix.height, static_cast<unsigned long long>(buffer_bytes),
                 static_cast<unsigned long long>(packed.bytes));
        return true;
    }
    if (!picture_sides_fit(packed.width, packed.height)) {
        snprintf(why, why_bytes, "format %ux%u gives a %dx%d picture; JPEG takes 1 to %d pixels a side", pix.width,
                 pix.height, packed.width, packed.height, picture_side_max);
        return true;
    }
    return false;
}

static bool format_fits(int is_full)
{
    char why[160];
    if (!format_refused(grab_fmt.fmt.pix, is_full, why, sizeof why))
        return true;
    fprintf(stderr, "%s: %s\n", video_device, why);
    return false;
}

// The conversion reads planar YUV 4:2:0 whatever the driver delivers; a
// format the driver names as another layout (YUYV, say, whose lines are
// long enough to pass the size check) would stream as garbage.
static bool layout_is_planar_420()
{
    const uint32_t fourcc = grab_fmt.fmt.pix.pixelformat;
    if (pixel_format_is_planar_420(fourcc))
        return true;
    fprintf(stderr, "%s: pixel format %s is not planar YUV 4:2:0\n", video_device, pixel_format_text(fourcc).data());
    return false;
}

// Without read or streaming I/O no frame would ever arrive, and every part
// would carry a picture that nothing has written.
static bool has_frame_io()
{
    if (grab_cap.capabilities & (V4L2_CAP_READWRITE | V4L2_CAP_STREAMING))
        return true;
    fprintf(stderr, "%s: device offers neither read nor streaming I/O\n", video_device);
    return false;
}

bool grab_format_usable(int is_full)
{
    return layout_is_planar_420() && format_fits(is_full) && has_frame_io();
}
