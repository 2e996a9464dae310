// The ION allocator "/dev/ion" (legacy handle interface): an allocation is
// a memfd of the requested length; ION_IOC_MAP hands out a descriptor of it
// that maps the memory shared.
#include "devices.h"

#include "ion_abi.h"
#include "real.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <vector>

namespace camsim {

namespace {

// Large enough for any camera pool, small enough to stay a test tool.
constexpr size_t max_alloc_bytes = size_t{1} << 30;

// Owns its memfd: whichever of ION_IOC_FREE and ion_close removes the entry also closes that
// descriptor.
struct Allocation {
    int32_t handle;
    int client_fd;  // the "/dev/ion" descriptor that made it
    int memfd;
    // The length as requested, not rounded up to pages as the memfd itself is.
    size_t len;
};

// One live mapping of a pool descriptor, covering start up to but not including start + len.
struct Mapping {
    uintptr_t start;
    size_t len;
    long long offset;  // of the mapping inside the allocation
};

// Guards both vectors and next_handle.
std::mutex ion_mutex;
std::vector<Allocation> allocations;
std::vector<Mapping> mappings;
int32_t next_handle = 1;

// The caller must hold ion_mutex and keep holding it while it uses the result, which points into
// the vector and goes stale when an entry is added or erased. A handle made through another
// descriptor gives null.
Allocation *find(int client_fd, int32_t handle)
{
    for (Allocation &a : allocations)
        if (a.handle == handle && a.client_fd == client_fd)
            return &a;
    return nullptr;
}

int sim_ion_ioc_alloc(const RequestRow &, int fd, void *arg, std::string &note)
{
    auto &req = *static_cast<ion_allocation_data *>(arg);
    if (req.len == 0 || req.len > max_alloc_bytes || req.heap_id_mask == 0)
        return -EINVAL;
    // Accepts 0 and powers of two: 8 & 7 is 0, while 12 & 11 is 8 and is refused.
    if (req.align & (req.align - 1))
        return -EINVAL;
    // Rounds up to whole 4096-byte pages, so 5000 becomes 8192.
    const size_t len = (req.len + 4095) & ~size_t{4095};
    const int memfd = memfd_create("camsim-ion", MFD_CLOEXEC);
    if (memfd < 0)
        return -errno;
    if (ftruncate(memfd, static_cast<off_t>(len)) != 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        REAL(close)(memfd);
        return -err;
    }
    std::lock_guard lock{ion_mutex};
    // One counter serves all clients, so a freed number does not go to the next allocation.
    req.handle = next_handle++;
    allocations.push_back({req.handle, fd, memfd, req.len});
    note = "len=" + std::to_string(req.len) + " handle=" + std::to_string(req.handle);
    return 0;
}

int sim_ion_ioc_free(const RequestRow &, int fd, void *arg, std::string &)
{
    const auto &req = *static_cast<const ion_handle_data *>(arg);
    std::lock_guard lock{ion_mutex};
    Allocation *a = find(fd, req.handle);
    if (!a)
        return -EINVAL;
    // Descriptors from ION_IOC_MAP are duplicates, so the memory stays until they and their
    // mappings are gone too.
    REAL(close)(a->memfd);
    allocations.erase(allocations.begin() + (a - allocations.data()));
    return 0;
}

int sim_ion_ioc_map(const RequestRow &, int fd, void *arg, std::string &note)
{
    auto &req = *static_cast<ion_fd_data *>(arg);
    std::lock_guard lock{ion_mutex};
    const Allocation *a = find(fd, req.handle);
    if (!a)
        return -EINVAL;
    // Like a dma-buf descriptor: close-on-exec, and it outlives the client.
    const int pool = fcntl(a->memfd, F_DUPFD_CLOEXEC, 0);
    if (pool < 0)
        return -errno;
    track_fd(pool, DevKind::pool);
    req.fd = pool;
    note = "handle=" + std::to_string(req.handle) + " fd=" + std::to_string(pool);
    return 0;
}

constexpr RequestRow ion_rows[] = {
    {static_cast<uint32_t>(ION_IOC_ALLOC), "ION_IOC_ALLOC", sim_ion_ioc_alloc},
    {static_cast<uint32_t>(ION_IOC_FREE), "ION_IOC_FREE", sim_ion_ioc_free},
    {static_cast<uint32_t>(ION_IOC_MAP), "ION_IOC_MAP", sim_ion_ioc_map},
};

}  // namespace

std::span<const RequestRow> ion_requests()
{
    return ion_rows;
}

void ion_close(int fd)
{
    // Handles die with their client; mapped pool descriptors live on.
    std::lock_guard lock{ion_mutex};
    std::erase_if(allocations, [fd](const Allocation &a) {
        if (a.client_fd != fd)
            return false;
        REAL(close)(a.memfd);
        return true;
    });
}

void pool_mapped(int, void *addr, size_t len, long long offset)
{
    std::lock_guard lock{ion_mutex};
    mappings.push_back({reinterpret_cast<uintptr_t>(addr), len, offset});
}

void pool_unmapped(void *addr, size_t len)
{
    const uintptr_t lo = reinterpret_cast<uintptr_t>(addr);
    const uintptr_t hi = lo + len;
    std::lock_guard lock{ion_mutex};
    // An overlap of even one byte drops the whole entry; ranges that merely touch do not overlap.
    std::erase_if(mappings, [lo, hi](const Mapping &m) { return m.start < hi && lo < m.start + m.len; });
}

long long pool_offset(uintptr_t addr, size_t len)
{
    std::lock_guard lock{ion_mutex};
    // Checking len <= m.len first keeps m.len - len from wrapping. With start 0x10000, len 0x3000
    // and offset 0x1000, a request for 0x2000 bytes at 0x11000 just fits and gives 0x2000.
    for (const Mapping &m : mappings)
        if (addr >= m.start && len <= m.len && addr - m.start <= m.len - len)
            return m.offset + static_cast<long long>(addr - m.start);
    // Also the answer for a range that spans two neighbouring mappings, as one entry must hold it
    // whole.
    return -1;
}

}  // namespace camsim
