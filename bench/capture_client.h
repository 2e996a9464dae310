// The benchmarks' capture client: the camera opened as framepusher opens it
// in streaming mode (an ION pool, four user-pointer buffers in it, all
// queued, streaming on), so that what they measure is what the program pays.
#pragma once

#include "src/ion_abi.h"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

namespace fp_bench {

constexpr size_t pool_bytes = 24u << 20;
constexpr uint32_t capture_buffers = 4;  // as many as the program queues

struct Capture {
    uint8_t *pool = nullptr;  // buffer i at pool + i * stride
    size_t stride = 0;
    size_t frame_bytes = 0;  // what the camera writes into a buffer
    int video = -1;
    int width = 0, height = 0;
};

// Null, or the name of the call that failed (errno says why).
inline const char *map_pool(Capture &c)
{
    const int ion = open("/dev/ion", O_RDWR);
    if (ion < 0)
        return "/dev/ion";
    ion_allocation_data alloc{pool_bytes, 4096, ion_heap_mask_all, 0, 0};
    if (ioctl(ion, ION_IOC_ALLOC, &alloc) != 0)
        return "ION_IOC_ALLOC";
    ion_fd_data map{alloc.handle, -1};
    if (ioctl(ion, ION_IOC_MAP, &map) != 0)
        return "ION_IOC_MAP";
    void *at = mmap(nullptr, pool_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, map.fd, 0);
    if (at == MAP_FAILED)
        return "mmap";
    c.pool = static_cast<uint8_t *>(at);
    return nullptr;
}

inline const char *queue_buffers(Capture &c)
{
    v4l2_requestbuffers req{};
    req.count = capture_buffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_USERPTR;
    if (ioctl(c.video, VIDIOC_REQBUFS, &req) != 0)
        return "VIDIOC_REQBUFS";
    for (uint32_t i = 0; i < capture_buffers; i++) {
        v4l2_buffer b{};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_USERPTR;
        b.m.userptr = reinterpret_cast<unsigned long>(c.pool + i * c.stride);
        b.length = static_cast<uint32_t>(c.frame_bytes);
        if (ioctl(c.video, VIDIOC_QBUF, &b) != 0)
            return "VIDIOC_QBUF";
    }
    return nullptr;
}

// Opens the camera, queues its buffers and starts streaming. Null, or the
// name of the call that failed.
inline const char *start_capture(Capture &c)
{
    if (const char *failed = map_pool(c))
        return failed;
    c.video = open("/dev/video0", O_RDWR);
    if (c.video < 0)
        return "/dev/video0";
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(c.video, VIDIOC_G_FMT, &fmt) != 0)
        return "VIDIOC_G_FMT";
    c.width = int(fmt.fmt.pix.width);
    c.height = int(fmt.fmt.pix.height);
    c.frame_bytes = size_t(fmt.fmt.pix.bytesperline) * fmt.fmt.pix.height;
    c.stride = (c.frame_bytes + 4095) & ~size_t{4095};
    if (const char *failed = queue_buffers(c))
        return failed;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(c.video, VIDIOC_STREAMON, &type) != 0)
        return "VIDIOC_STREAMON";
    return nullptr;
}

}  // namespace fp_bench
