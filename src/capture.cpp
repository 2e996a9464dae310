// The camera's capture: the ION pool, the V4L2 device's set-up (its requests
// and checks in capture_format.cpp), acquisition by read or by streaming with
// the newest-frame scan, each frame handed to the conversion (yuv_pack.h),
// and the release of it all at the end.
#include "capture.h"

#include "akispsdk_shim.h"
#include "alloc.h"
#include "capture_state.h"
#include "clock.h"
#include "fatal.h"
#include "ion_abi.h"
#include "isp_device.h"
#include "yuv_pack.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

void (*grab_wait_hook)(bool streamed, int bound_s);

int32_t grab_fd = -1;
v4l2_capability grab_cap;
v4l2_format grab_fmt;
int32_t grab_size;
uint8_t *grab_buf;

static int32_t dma_len;
static uint8_t *dma_addr;
// The descriptor that maps the pool: kept until the pool is released. The
// allocator's own holds the allocation's handle while the pool is being set
// up, and a failed set-up must let go of it too.
static int dma_fd = -1;
static int dma_client_fd = -1;

namespace {

constexpr const char *isp_conf_path = "/usr/local/isp_sc1346.conf";
constexpr int isp_conf_pack = 0;

// Streaming mode: set when the four buffers are first queued, kept for the
// life of the process.
int inited;
uint8_t *bufs[capture_buffer_count];

// The bounds on the waits for the camera, from the frame period the driver
// settled on at set-up; until the first frame has come, its own.
GrabWaitBounds wait_bounds = grab_wait_bounds(0);
bool frame_taken;

}  // namespace

// Every size and code below is fixed by the camera's 32-bit kernel interface
// (ION's are in ion_abi.h); a stray 64-bit time_t or off_t in the build
// changes them.
#if defined(__arm__)
static_assert(sizeof(v4l2_capability) == 104);
static_assert(sizeof(v4l2_cropcap) == 44);
static_assert(sizeof(v4l2_crop) == 20);
static_assert(sizeof(v4l2_format) == 204);
static_assert(sizeof(v4l2_streamparm) == 204);
static_assert(sizeof(v4l2_requestbuffers) == 20);
static_assert(sizeof(v4l2_buffer) == 68);
static_assert(VIDIOC_QUERYCAP == 0x80685600);
static_assert(VIDIOC_CROPCAP == 0xc02c563a);
static_assert(VIDIOC_S_CROP == 0x4014563c);
static_assert(VIDIOC_G_FMT == 0xc0cc5604);
static_assert(VIDIOC_S_FMT == 0xc0cc5605);
static_assert(VIDIOC_S_PARM == 0xc0cc5616);
static_assert(VIDIOC_G_PARM == 0xc0cc5615);
static_assert(VIDIOC_REQBUFS == 0xc0145608);
static_assert(VIDIOC_QBUF == 0xc044560f);
static_assert(VIDIOC_STREAMON == 0x40045612);
static_assert(VIDIOC_DQBUF == 0xc0445611);
static_assert(VIDIOC_QUERYBUF == 0xc0445609);
#endif

static bool request(unsigned long code, void *arg, const char *name)
{
    if (ioctl(grab_fd, code, arg) >= 0)
        return true;
    perror(name);
    return false;
}

static void map_dma_pool()
{
    // A failed open is reported by the first request on the descriptor.
    const int ion_fd = open("/dev/ion", O_RDWR);
    dma_client_fd = ion_fd;

    ion_allocation_data alloc{};
    alloc.len = dma_pool_bytes;
    alloc.align = dma_page_bytes;
    alloc.heap_id_mask = ion_heap_mask_all;
    if (ioctl(ion_fd, ION_IOC_ALLOC, &alloc) < 0)
        die("ION_IOC_ALLOC");

    ion_fd_data map{};
    map.handle = alloc.handle;
    if (ioctl(ion_fd, ION_IOC_MAP, &map) < 0)
        die("ION_IOC_MAP");

    dma_fd = map.fd;
    dma_len = static_cast<int32_t>(alloc.len);
    void *addr = mmap(nullptr, static_cast<size_t>(dma_len), PROT_READ | PROT_WRITE, MAP_SHARED, map.fd, 0);
    if (addr == MAP_FAILED)
        die("mmap");
    dma_addr = static_cast<uint8_t *>(addr);
    // The pool lives until grab_release; the allocator's own descriptor is
    // no longer needed.
    close(ion_fd);
    dma_client_fd = -1;
}

static bool configure_device()
{
    if (!request(VIDIOC_QUERYCAP, &grab_cap, "VIDIOC_QUERYCAP"))
        return false;

    v4l2_cropcap cropcap{};
    cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (!request(VIDIOC_CROPCAP, &cropcap, "VIDIOC_CROPCAP"))
        return false;

    v4l2_crop crop{};
    crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    crop.c = cropcap.defrect;
    if (!request(VIDIOC_S_CROP, &crop, "VIDIOC_S_CROP"))
        return false;

    grab_fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (!request(VIDIOC_G_FMT, &grab_fmt, "VIDIOC_G_FMT"))
        return false;
    grab_format_request(&grab_fmt);
    if (!request(VIDIOC_S_FMT, &grab_fmt, "VIDIOC_S_FMT"))
        return false;

    v4l2_streamparm parm = grab_parm_request();
    if (ioctl(grab_fd, VIDIOC_S_PARM, &parm) < 0)
        die("S_PARM");
    // A sensor slower than the floor's frame (a long exposure at night)
    // must not be let go as one that stopped: the waits follow the period
    // the driver settled on. A driver that does not say it gets the floor.
    v4l2_streamparm settled{};
    settled.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    wait_bounds = grab_wait_bounds(ioctl(grab_fd, VIDIOC_G_PARM, &settled) == 0 ? frame_period_ms(settled) : 0);
    return true;
}

int grab_init(int is_full)
{
    map_dma_pool();

    if (ak_isp_sdk_init() != 0)
        die_message("ak_isp_sdk_init failed\n");

    grab_fd = open(video_device, O_RDWR);
    // The ISP is tuned even without a capture device; the reason of a failed
    // open is kept across the tuning, which sets errno of its own.
    const int open_errno = errno;
    if (isp_apply_conf_pack(isp_conf_path, isp_conf_pack) != 0)
        die_message("isp_apply_conf_pack failed\n");
    if (grab_fd < 0) {
        errno = open_errno;
        perror(video_device);
        return 0;
    }

    if (!configure_device() || !grab_format_usable(is_full))
        return 0;

    const v4l2_pix_format &pix = grab_fmt.fmt.pix;
    grab_size = static_cast<int32_t>(pix.bytesperline * pix.height);
    if (grab_cap.capabilities & V4L2_CAP_READWRITE)
        grab_buf = static_cast<uint8_t *>(safe_malloc(static_cast<size_t>(grab_size)));

    make_packed_frame(pix.width, pix.height, is_full);
    return 1;
}

// The frame at grab_buf, packed at the viewer's size into the packed frame.
static void make_yuvp()
{
    make_yuvp_from(grab_buf, static_cast<int32_t>(grab_fmt.fmt.pix.width),
                   static_cast<int32_t>(grab_fmt.fmt.pix.height), yuvp_full);
}

// When the wait in progress began, on the monotonic clock, and its bound.
static int64_t wait_began_ms;
static int wait_bound_s;

static void before_wait(bool streamed, int bound_s)
{
    // Read before the hook arms the bound, so that a wait the bound ended
    // always counts as long enough.
    wait_began_ms = monotonic_ms();
    wait_bound_s = bound_s;
    if (grab_wait_hook != nullptr)
        grab_wait_hook(streamed, bound_s);
}

static void before_frame_wait(bool streamed)
{
    before_wait(streamed, frame_taken ? wait_bounds.frame_s : wait_bounds.first_s);
}

static void after_wait()
{
    if (grab_wait_hook != nullptr)
        grab_wait_hook(false, 0);
}

static void after_frame_wait()
{
    after_wait();
    frame_taken = true;
}

// A request or read that the bound interrupted: the camera gave nothing for
// the bound of the wait. (An interruption sooner is some other signal's,
// reported as the failure it is.)
static void end_if_bound_passed(const char *what)
{
    if (errno != EINTR)
        return;
    if (monotonic_ms() - wait_began_ms >= int64_t{wait_bound_s} * 1000)
        die_format("%s: no answer from the camera in %d s\n", what, wait_bound_s);
}

static void grab_by_read()
{
    before_frame_wait(false);
    int failures = 0;
    for (int misses = 1;; misses++) {
        const ssize_t got = read(grab_fd, grab_buf, static_cast<size_t>(grab_size));
        if (got == grab_size)
            break;
        const int read_errno = errno;
        fprintf(stderr, "read %d, expected %d\n", static_cast<int>(got), grab_size);
        errno = read_errno;
        if (got < 0)
            end_if_bound_passed("read");
        if (misses >= reads_without_frame_max)
            die_format("read: no whole frame in %d reads\n", misses);
        if (got > 0) {
            failures = 0;
            continue;
        }
        if (++failures < read_failures_max)
            continue;
        if (got == 0)
            die_message("read: end of file\n");
        errno = read_errno;
        die("read");
    }
    after_frame_wait();
    make_yuvp();
}

// A request of the streaming path; every failure is fatal.
static void stream_request(unsigned long code, void *arg, const char *name)
{
    if (ioctl(grab_fd, code, arg) >= 0)
        return;
    end_if_bound_passed(name);
    die(name);
}

static void queue(v4l2_buffer *buf)
{
    stream_request(VIDIOC_QBUF, buf, "VIDIOC_QBUF");
}

static void start_streaming()
{
    v4l2_requestbuffers req{};
    req.count = capture_buffer_count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_USERPTR;
    stream_request(VIDIOC_REQBUFS, &req, "VIDIOC_REQBUFS");

    // Buffers start on page boundaries.
    const int64_t stride = capture_buffer_stride(grab_size);
    for (int i = 0; i < capture_buffer_count; i++) {
        if ((i + 1) * stride > dma_len)
            die_message("ran out of DMA mem\n");
        bufs[i] = dma_addr + i * stride;
        v4l2_buffer buf{};
        buf.index = static_cast<uint32_t>(i);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_USERPTR;
        buf.m.userptr = reinterpret_cast<unsigned long>(bufs[i]);
        buf.length = static_cast<uint32_t>(grab_size);
        queue(&buf);
    }

    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    stream_request(VIDIOC_STREAMON, &type, "VIDIOC_STREAMON");
    inited = 1;
}

// A buffer marked done holds a frame newer than the one just dequeued.
static bool newer_frame_waiting()
{
    for (int j = 0; j < capture_buffer_count; j++) {
        v4l2_buffer buf{};
        buf.index = static_cast<uint32_t>(j);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_USERPTR;
        // A buffer the driver will not describe counts as not done.
        if (ioctl(grab_fd, VIDIOC_QUERYBUF, &buf) >= 0 && (buf.flags & V4L2_BUF_FLAG_DONE))
            return true;
    }
    return false;
}

static void grab_by_streaming()
{
    if (!inited) {
        // The set-up's requests are not retried on EINTR either.
        before_wait(false, wait_bounds.frame_s);
        start_streaming();
        after_wait();
    }

    fputs("calling DQBUF\n", stderr);
    // The previous part must reach the viewer before we wait for a frame.
    before_frame_wait(true);

    v4l2_buffer done{};
    for (;;) {
        done = v4l2_buffer{};
        done.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        done.memory = V4L2_MEMORY_USERPTR;
        stream_request(VIDIOC_DQBUF, &done, "VIDIOC_DQBUF");
        fprintf(stderr, "returned DQBUF %d\n", static_cast<int>(done.index));
        // Only a driver fault gives another index; it would point outside
        // the four buffers, and nothing can be handed back under it.
        if (done.index >= capture_buffer_count)
            die_format("VIDIOC_DQBUF: buffer index %u is not one of the %d queued\n", done.index, capture_buffer_count);
        if (!newer_frame_waiting())
            break;
        queue(&done);
    }
    after_frame_wait();
    grab_buf = bufs[done.index];
    make_yuvp();
    queue(&done);
}

// Stopping the stream first: a driver may take a frame to stop its DMA, and
// the descriptor's close waits for it. Every step is safe on a set-up that
// ended halfway.
void grab_release()
{
    if (inited) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ioctl(grab_fd, VIDIOC_STREAMOFF, &type);
        inited = 0;
    }
    frame_taken = false;
    if (grab_fd >= 0)
        close(grab_fd);
    grab_fd = -1;
    if (dma_addr != nullptr)
        munmap(dma_addr, static_cast<size_t>(dma_len));
    dma_addr = nullptr;
    if (dma_fd >= 0)
        close(dma_fd);
    dma_fd = -1;
    if (dma_client_fd >= 0)
        close(dma_client_fd);
    dma_client_fd = -1;
    ak_isp_sdk_exit();
}

void grab_one()
{
    if (grab_cap.capabilities & V4L2_CAP_READWRITE)
        grab_by_read();
    else if (grab_cap.capabilities & V4L2_CAP_STREAMING)
        grab_by_streaming();
}
