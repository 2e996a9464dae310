/*
 * Bounds-checks one container block in a buffer before handing out its offset, id and size.
 */
#include "conf_block.h"

#if defined(__arm__)
static_assert(sizeof(BlockEntry) == 8);
#endif

namespace {

uint16_t read_u16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

bool well_formed_at(const uint8_t *buf, size_t len, size_t off, BlockEntry *out)
{
    // Testing off against len first keeps len - off from wrapping.
    if (off > len || len - off < conf_block_header_bytes)
        return false;
    uint16_t size = read_u16(buf + off + 2);
    if (size == 0 || size > len - off)
        return false;
    *out = BlockEntry{static_cast<uint32_t>(off), read_u16(buf + off), size};
    return true;
}
