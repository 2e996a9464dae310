// Applying one pack of the ISP tuning file to the driver, block by block.
#include "isp_device.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "akispsdk_shim.h"
#include "isp_blocks.h"
#include "parse_conf.h"

#if defined(__arm__)
static_assert(sizeof(SensorScriptRef) == 8 && offsetof(SensorScriptRef, script) == 4);
static_assert(sizeof(PackSelector) == 8);
#endif

namespace {

using IspSetter = int (*)(const void *);

// One sub-block of a block's payload: applied once `need` bytes from `offset`
// lie in the payload. `record_bytes` is what the driver reads from the
// pointer; a null function marks the logged capturing parameter.
struct DispatchRow {
    uint16_t id;
    uint16_t offset;
    uint16_t need;
    IspSetter function;
    uint16_t record_bytes;
};

constexpr uint16_t hist_exp_block_id = 0x14;
constexpr uint16_t mask_block_id = 0x18;
constexpr int32_t sensor_fps = 15;

// The record size comes from the catalogue entry at the same offset; a row
// without one does not compile.
consteval DispatchRow row(uint16_t id, uint16_t offset, uint16_t need, IspSetter function)
{
    for (const IspBlockInfo &b : isp_catalog::block_infos) {
        if (b.id != id)
            continue;
        for (unsigned k = 0; k < b.nsubs; ++k)
            if (b.subs[k].offset == offset)
                return {id, offset, need, function, static_cast<uint16_t>(isp_catalog::record_bytes(b.subs[k].setter))};
    }
    throw "dispatch row without a catalogue sub-block";
}

constexpr DispatchRow dispatch_rows[] = {
    row(0x00, 0, 1, ak_isp_set_blc_attr),
    row(0x01, 0, 1, ak_isp_set_lsc_attr),
    row(0x02, 0, 1, ak_isp_set_raw_lut_attr),
    row(0x03, 0, 1, ak_isp_set_nr1_attr),
    row(0x03, 1782, 1, ak_isp_set_nr2_attr),
    row(0x04, 0, 1, ak_isp_set_3d_nr_attr),
    row(0x05, 0, 1, ak_isp_set_gb_attr),
    row(0x06, 0, 1, ak_isp_set_demo_attr),
    row(0x07, 0, 1, ak_isp_set_rgb_gamma_attr),
    row(0x08, 0, 1, ak_isp_set_ccm_attr),
    row(0x09, 0, 1, ak_isp_set_fcs_attr),
    row(0x0a, 0, 1, ak_isp_set_wdr_attr),
    row(0x0b, 0, 1, ak_isp_set_sharp_attr),
    row(0x0b, 11062, 1, ak_isp_set_sharp_ex_attr),
    row(0x0c, 0, 1, ak_isp_set_saturation_attr),
    row(0x0d, 0, 1, ak_isp_set_contrast_attr),
    row(0x0e, 0, 1, ak_isp_set_rgb2yuv_attr),
    row(0x0f, 0, 1, ak_isp_set_effect_attr),
    row(0x10, 0, 1, ak_isp_set_dpc_attr),
    row(0x10, 84, 1, ak_isp_set_sdpc_attr),
    row(0x11, 0, 1, ak_isp_set_weight_attr),
    row(0x12, 0, 1, ak_isp_set_af_attr),
    row(0x13, 0, 1, ak_isp_set_wb_type),
    row(0x13, 2, 1, ak_isp_set_mwb_attr),
    row(0x13, 14, 1, ak_isp_set_awb_attr),
    row(0x13, 200, 1, ak_isp_set_awb_ex_attr),
    row(0x14, 0, 1, ak_isp_set_raw_hist_attr),
    row(0x14, 2, 1, ak_isp_set_rgb_hist_attr),
    row(0x14, 4, 1, ak_isp_set_yuv_hist_attr),
    row(0x14, 6, 1, ak_isp_set_exp_type),
    row(0x14, 8, 4, ak_isp_set_frame_rate),
    row(0x14, 32, 1, ak_isp_set_ae_attr),
    row(0x15, 0, 1, ak_isp_set_misc_attr),
    row(0x16, 0, 1, ak_isp_set_y_gamma_attr),
    row(0x17, 0, 1, ak_isp_set_hue_attr),
    row(mask_block_id, 0, 16, ak_isp_set_main_chan_mask_area),
    row(mask_block_id, 16, 16, ak_isp_set_sub_chan_mask_area),
    row(mask_block_id, 32, 4, ak_isp_set_mask_color),
    row(mask_block_id, 36, 4, nullptr),
};

// A sub-block owns the bytes up to the next sub-block's offset, which is its
// own offset plus its largest size, or up to the payload's end. A driver
// record longer than what the payload leaves is handed over as a copy,
// zero-filled behind those bytes, so the driver never reads the next block
// or past the file buffer. The largest copy is a sensor script of a block
// with the largest 16-bit size.
constexpr size_t scratch_bytes = 65536;
static_assert(isp_catalog::largest_record_bytes() <= scratch_bytes);
// Holds one record for the length of one driver call; nothing carries over.
alignas(8) uint8_t record_scratch[scratch_bytes];

const void *padded_copy(const uint8_t *bytes, size_t have, size_t record)
{
    if (have > 0)
        memcpy(record_scratch, bytes, have);
    memset(record_scratch + have, 0, record - have);
    return record_scratch;
}

const void *record_for(const ConfSection &s, const DispatchRow &r)
{
    const uint8_t *sub = s.payload + r.offset;
    size_t have = s.payload_size - r.offset;
    return have >= r.record_bytes ? sub : padded_copy(sub, have, r.record_bytes);
}

uint16_t read_u16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t read_u32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void warn_skip(unsigned id, size_t off, size_t need, size_t payload_size)
{
    size_t have = off < payload_size ? payload_size - off : 0;
    fprintf(stderr, "[skip] pack0 id=0x%02x off=0x%zx need=%zu have=%zu\n", id, off, need, have);
}

// The capturing parameter is reported, never sent to the driver.
void log_capturing(int32_t pack, const ConfSection &s)
{
    uint32_t capture = read_u32(s.payload + 36);
    uint32_t reserved = s.payload_size >= 44 ? read_u32(s.payload + 40) : 0;
    fprintf(stderr, "[isp_conf] pack=%d id=0x%02x captura=%u (reservado=0x%08x) -- omitido\n", pack,
            unsigned{mask_block_id}, capture, reserved);
}

// Results of the write commands are not examined: a rejected attribute must
// not stop the rest of the pack.
void dispatch_block(int32_t pack, const ConfSection &s)
{
    bool skipping = false;
    for (const DispatchRow &r : dispatch_rows) {
        if (r.id != s.id)
            continue;
        if (!skipping && s.payload_size >= size_t{r.offset} + r.need) {
            if (r.function != nullptr)
                r.function(record_for(s, r));
            else
                log_capturing(pack, s);
            continue;
        }
        skipping = true;
        warn_skip(r.id, r.offset, r.need, s.payload_size);
    }
    if (s.id == hist_exp_block_id)
        ak_isp_set_sensor_fps(&sensor_fps);
}

void load_sensor_script(int32_t pack, const ConfSection &s)
{
    SensorScriptRef ref{(s.payload_size + 4u) / 4u, s.payload};
    if (s.payload != nullptr && s.payload_size >= 4)
        fprintf(stderr, "[isp_conf] pack=%d id=0x%02x inner_hdr=0x%02x size=%u\n", pack, unsigned{s.id},
                unsigned{read_u16(s.payload)}, unsigned{read_u16(s.payload + 2)});
    fprintf(stderr, "[isp_conf] pack=%d id=0x%02x sensor_load_conf words=%u payload=%zu\n", pack, unsigned{s.id},
            ref.words, size_t{s.payload_size});
    // words counts the header too, so the script always holds fewer bytes
    // than words * 4: the driver gets a padded copy.
    ref.script = static_cast<const uint8_t *>(
        padded_copy(s.payload, s.payload == nullptr ? 0 : s.payload_size, size_t{ref.words} * 4));
    ak_isp_sensor_load_conf(&ref);
}

bool is_dispatched(uint16_t id)
{
    return id <= mask_block_id;
}

bool is_sensor_script(uint16_t id)
{
    return id == 0x1b || id == 0x1c;
}

void print_section(int32_t pack, const ConfSection &s)
{
    size_t payload = s.payload_size;
    fprintf(stderr, "[isp_conf] pack=%d id=0x%x len=%zu (block=%u)\n", pack, unsigned{s.id}, payload,
            unsigned{s.block_size});
    const IspBlockInfo *info = ak_isp_get_block_info(s.id);
    if (info != nullptr && payload < info->min_size)
        fprintf(stderr, "[isp_conf] warning: id=0x%02x payload=%zu smaller than known minimum %zu\n", unsigned{s.id},
                payload, info->min_size);
    if (s.block != nullptr && s.block_size >= conf_block_header_bytes)
        fprintf(stderr, "[isp_conf] pack=%d hdr id=0x%02x size=%u (block=%u payload=%zu)\n", pack,
                unsigned{read_u16(s.block)}, unsigned{read_u16(s.block + 2)}, unsigned{s.block_size}, payload);
    else
        fprintf(stderr, "[isp_conf] pack=%d id=0x%02x block=%u payload=%zu (header missing)\n", pack, unsigned{s.id},
                unsigned{s.block_size}, payload);
}

// The line number belongs to the message text that the tuning logs have
// always carried; it names no line of this file.
constexpr int param_err_line = 1548;

int32_t apply_section(int32_t pack, const ConfSection &s)
{
    print_section(pack, s);
    if (is_dispatched(s.id)) {
        dispatch_block(pack, s);
        return 0;
    }
    if (is_sensor_script(s.id)) {
        load_sensor_script(pack, s);
        return 0;
    }
    fprintf(stderr, "\n[%s:%d] param err (id=0x%02x len=%zu)\n", "isp_set_attr", param_err_line, unsigned{s.id},
            size_t{s.payload_size});
    return -1;
}

// Runs once per section of every pack; a null selector applies them all.
int32_t on_section(int32_t pack, const ConfSection *section, void *selector)
{
    auto *sel = static_cast<PackSelector *>(selector);
    if (sel != nullptr) {
        if (sel->wanted > pack)
            return 0;
        if (sel->wanted < pack)
            return 1;
    }
    if (section == nullptr)
        return -EINVAL;
    if (sel != nullptr)
        sel->found = 1;
    return apply_section(pack, *section);
}

}  // namespace

int isp_apply_conf_pack(const char *path, int pack)
{
    if (path == nullptr || pack < 0) {
        errno = EINVAL;
        return -1;
    }
    PackSelector selector{pack, 0};
    int rc = parse_isp_conf_file(path, on_section, &selector, nullptr);
    if (rc != 0)
        return rc;
    if (selector.found == 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}
