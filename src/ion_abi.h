// Request structures and codes of the legacy ION allocator (handle
// interface), as the capture code issues them and the simulated allocator
// answers them. No header of it exists on the build machines, so they are
// written out here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/ioctl.h>

// `len` and `align` are size_t as in the legacy interface, so the layout
// follows the ABI: 20 bytes on the 32-bit camera, 32 bytes on a 64-bit host.
struct ion_allocation_data {
    size_t len;
    size_t align;
    uint32_t heap_id_mask;
    uint32_t flags;
    int32_t handle;
};

struct ion_fd_data {
    int32_t handle;
    int32_t fd;
};

struct ion_handle_data {
    int32_t handle;
};

constexpr uint32_t ion_heap_mask_all = 0xffffffffu;

#define ION_IOC_MAGIC 'I'
#define ION_IOC_ALLOC _IOWR(ION_IOC_MAGIC, 0, struct ion_allocation_data)
#define ION_IOC_FREE _IOWR(ION_IOC_MAGIC, 1, struct ion_handle_data)
#define ION_IOC_MAP _IOWR(ION_IOC_MAGIC, 2, struct ion_fd_data)

#if defined(__arm__)
static_assert(sizeof(ion_allocation_data) == 20);
static_assert(offsetof(ion_allocation_data, heap_id_mask) == 8);
static_assert(offsetof(ion_allocation_data, handle) == 16);
static_assert(sizeof(ion_fd_data) == 8);
static_assert(ION_IOC_ALLOC == 0xc0144900u);
static_assert(ION_IOC_MAP == 0xc0084902u);
#endif
