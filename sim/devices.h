// The simulated devices: their paths, request tables and entry points, as
// the call boundary (intercept.cpp) dispatches to them. Handlers return 0 or
// a count on success and -errno on failure; errno is set once, at the
// boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace camsim {

// real_video: the kernel's own "/dev/video0", watched for the rewrites of
// passthrough.h; every call still goes to the kernel.
enum class DevKind : uint8_t { none, video, ion, isp, pool, real_video };

struct RequestRow;
using Handler = int (*)(const RequestRow &row, int fd, void *arg, std::string &note);

struct RequestRow {
    uint32_t code;     // compared with the low 32 bits of the request
    const char *name;  // the request's name, for the log and for faults
    Handler fn;
};

struct DeviceDesc {
    DevKind kind;
    const char *path;      // "/dev/video0"
    const char *log_name;  // "video0"
    std::span<const RequestRow> requests;
    const char *fault_group;  // a fault name that covers every request, or null
};

std::span<const DeviceDesc> devices();
// The simulated device at `path`; null for other paths and for devices
// left to the kernel (CAMSIM_DEVICES).
const DeviceDesc *device_by_path(const char *path);
const DeviceDesc &device_of(DevKind kind);

// Descriptor bookkeeping shared by the devices and the boundary.
void track_fd(int fd, DevKind kind);
DevKind tracked_kind(int fd);

// Per-device entry points beside the request tables.
std::span<const RequestRow> video_requests();
std::span<const RequestRow> ion_requests();
std::span<const RequestRow> isp_requests();
void video_open(int fd);
void video_close(int fd);
// The end of the process: the kernel closes what the program left open, and
// a stream still running stops as at a close.
void video_exit();
// A driver fault: the buffer just dequeued answers with an index far past the
// buffers (the buffer itself stays the caller's).
void video_misnumber(void *dequeued, std::string &note);
long video_read(int fd, void *buf, size_t count, bool short_read, std::string &note);
void ion_close(int fd);
// Records a mapping of a pool descriptor so that capture buffers can be
// checked against it; forgets the mappings that an unmap covers.
void pool_mapped(int fd, void *addr, size_t len, long long offset);
void pool_unmapped(void *addr, size_t len);
// Offset inside a pool of the `len` bytes at `addr`, or -1 when they do not
// lie inside one mapping.
long long pool_offset(uintptr_t addr, size_t len);

// Every name that CAMSIM_FAIL may use.
bool is_fault_name(std::string_view name);

}  // namespace camsim
