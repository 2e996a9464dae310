// The catalogue of ISP parameter blocks and the driver commands of their sub-blocks.
#include "isp_blocks.h"

#include "akispsdk_shim.h"

#if defined(__arm__)
static_assert(sizeof(IspSubBlock) == 16 && sizeof(IspBlockInfo) == 28);
#endif

namespace {

using isp_catalog::block_count;
using isp_catalog::block_infos;

// Matched by exact text in names_write_command, without a lookup in isp_commands, so it must equal
// the setter name in block 0x18.
constexpr std::string_view logged_setter = "ak_isp_set_capturing_param (logged)";

// Index of the sub-block whose end at its minimum size is the block's minimum:
// later sub-blocks of these blocks are optional.
constexpr unsigned min_defining_sub(uint16_t id)
{
    // For 0x14, sub-block 5 starts at 32 and needs at least 148 bytes, which gives the block's
    // minimum of 180.
    switch (id) {
    case 0x03:
    case 0x13:
    case 0x18: return 1;
    case 0x14: return 5;
    default: return 0;
    }
}

constexpr bool names_write_command(std::string_view setter)
{
    if (setter == "ak_isp_set_sdpc_attr" || setter == logged_setter)
        return true;
    for (const IspCommand &c : isp_commands)
        if (c.dir == IspDir::write && setter == c.name)
            return true;
    return false;
}

constexpr bool subs_hold(const IspBlockInfo &b)
{
    // An empty list must fail here, since nsubs - 1 below would wrap to a huge index.
    if (b.nsubs < 1 || b.nsubs > 6 || b.subs[0].offset != 0)
        return false;
    for (unsigned k = 0; k < b.nsubs; ++k) {
        const IspSubBlock &s = b.subs[k];
        if (s.min_size > s.max_size || !names_write_command(s.setter))
            return false;
        // Sub-blocks follow each other without gap or overlap at their largest sizes: in 0x13 the
        // second starts at 2 and takes up to 12, so the third starts at 14.
        if (k > 0 && s.offset != b.subs[k - 1].offset + b.subs[k - 1].max_size)
            return false;
    }
    const IspSubBlock &last = b.subs[b.nsubs - 1];
    const IspSubBlock &min_sub = b.subs[min_defining_sub(b.id)];
    return b.max_size == last.offset + last.max_size && b.min_size == min_sub.offset + min_sub.min_size;
}

constexpr bool catalog_holds()
{
    unsigned total_subs = 0;
    for (size_t i = 0; i < block_count; ++i) {
        const IspBlockInfo &b = block_infos[i];
        if (i > 0 && b.id <= block_infos[i - 1].id)
            return false;
        if (b.id == 0x19 || b.id == 0x1a || b.id > 0x1c)
            return false;
        if (b.is_script != (b.id == 0x1b || b.id == 0x1c))
            return false;
        if (!subs_hold(b))
            return false;
        total_subs += b.nsubs;
    }
    // A sub-block added to or dropped from the catalogue stops the build until this total is
    // updated.
    return total_subs == 41;
}

constexpr bool saturation_spans_sharpness()
{
    // Indexing by id works only because the ids up to 0x18 have no gaps; the id tests below
    // confirm it for these two.
    const IspBlockInfo &sharp = block_infos[0x0b];
    const IspBlockInfo &sat = block_infos[0x0c];
    return sharp.id == 0x0b && sat.id == 0x0c && sat.max_size == 11092 && sharp.max_size == sat.max_size &&
           sat.nsubs == 1 && sat.subs[0].min_size == 202 && sat.subs[0].max_size == 11092;
}

static_assert(block_count == 27);
static_assert(catalog_holds());
static_assert(saturation_spans_sharpness());
static_assert(block_infos[0].id == 0x00 && block_infos[block_count - 1].id == 0x1c);

}  // namespace

const IspBlockInfo *ak_isp_get_block_info(uint16_t id)
{
    for (const IspBlockInfo &b : block_infos)
        if (b.id == id)
            return &b;
    return nullptr;
}

const IspBlockInfo *ak_isp_block_info_first()
{
    return &block_infos[0];
}

const IspBlockInfo *ak_isp_block_info_next(const IspBlockInfo *info)
{
    if (info == nullptr)
        return nullptr;
    // The index comes from pointer distance, so info must point into block_infos itself, not at a
    // copy; the last entry yields null.
    size_t pos = static_cast<size_t>(info - block_infos);
    return pos + 1 < block_count ? &block_infos[pos + 1] : nullptr;
}
