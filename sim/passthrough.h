// The kernel's own "/dev/video0", when the library does not stand in for it:
// its answers pass through, with the rewrites that the settings ask for.
#pragma once

#include <cstdint>

namespace camsim {

// The camera's driver reports a planar YUV 4:2:0 frame's bytesperline so
// that bytesperline x height is the whole frame.
constexpr uint32_t camera_bytesperline(uint32_t width)
{
    return (3 * width + 1) / 2;
}
static_assert(camera_bytesperline(1280) == 1920 && camera_bytesperline(641) == 962);

// Whether opens of the real "/dev/video0" need watching (some answer is rewritten).
bool watches_real_video();

// ioctl on a watched real descriptor: the kernel's answer, rewritten as the
// settings say; errno is the kernel's.
int real_video_ioctl(int fd, unsigned long request, void *arg);

}  // namespace camsim
