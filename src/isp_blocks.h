// The catalogue of ISP parameter blocks that a tuning-file section can carry:
// per block id its payload size range and the sub-blocks that the driver
// commands take, each at a fixed offset in the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "akispsdk_shim.h"

struct IspSubBlock {
    size_t offset;
    const char *setter;
    size_t min_size;
    size_t max_size;
};

struct IspBlockInfo {
    uint16_t id;
    const char *name;
    size_t min_size;
    size_t max_size;
    const IspSubBlock *subs;
    unsigned nsubs;
    uint8_t is_script;
};

const IspBlockInfo *ak_isp_get_block_info(uint16_t id);
const IspBlockInfo *ak_isp_block_info_first();
const IspBlockInfo *ak_isp_block_info_next(const IspBlockInfo *info);

// The data itself stays in this header, constant and fixed at build time, so
// that compile-time checks (and the simulated driver) can read it; the program
// reaches it through the three functions above.
namespace isp_catalog {

inline constexpr IspSubBlock subs_00[] = {
    {0, "ak_isp_set_blc_attr", 182, 182},
};
inline constexpr IspSubBlock subs_01[] = {
    {0, "ak_isp_set_lsc_attr", 188, 188},
};
inline constexpr IspSubBlock subs_02[] = {
    {0, "ak_isp_set_raw_lut_attr", 872, 872},
};
inline constexpr IspSubBlock subs_03[] = {
    {0, "ak_isp_set_nr1_attr", 1782, 1782},
    {1782, "ak_isp_set_nr2_attr", 402, 482},
};
inline constexpr IspSubBlock subs_04[] = {
    {0, "ak_isp_set_3d_nr_attr", 514, 1084},
};
inline constexpr IspSubBlock subs_05[] = {
    {0, "ak_isp_set_gb_attr", 82, 82},
};
inline constexpr IspSubBlock subs_06[] = {
    {0, "ak_isp_set_demo_attr", 18, 18},
};
inline constexpr IspSubBlock subs_07[] = {
    {0, "ak_isp_set_rgb_gamma_attr", 872, 872},
};
inline constexpr IspSubBlock subs_08[] = {
    {0, "ak_isp_set_ccm_attr", 132, 148},
};
inline constexpr IspSubBlock subs_09[] = {
    {0, "ak_isp_set_fcs_attr", 102, 102},
};
inline constexpr IspSubBlock subs_0a[] = {
    {0, "ak_isp_set_wdr_attr", 8898, 9962},
};
inline constexpr IspSubBlock subs_0b[] = {
    {0, "ak_isp_set_sharp_attr", 194, 11062},
    {11062, "ak_isp_set_sharp_ex_attr", 30, 30},
};
inline constexpr IspSubBlock subs_0c[] = {
    {0, "ak_isp_set_saturation_attr", 202, 11092},
};
inline constexpr IspSubBlock subs_0d[] = {
    {0, "ak_isp_set_contrast_attr", 60, 122},
};
inline constexpr IspSubBlock subs_0e[] = {
    {0, "ak_isp_set_rgb2yuv_attr", 2, 60},
};
inline constexpr IspSubBlock subs_0f[] = {
    {0, "ak_isp_set_effect_attr", 2, 10},
};
inline constexpr IspSubBlock subs_10[] = {
    {0, "ak_isp_set_dpc_attr", 10, 84},
    {84, "ak_isp_set_sdpc_attr", 4100, 4100},
};
inline constexpr IspSubBlock subs_11[] = {
    {0, "ak_isp_set_weight_attr", 256, 4144},
};
inline constexpr IspSubBlock subs_12[] = {
    {0, "ak_isp_set_af_attr", 42, 256},
};
inline constexpr IspSubBlock subs_13[] = {
    {0, "ak_isp_set_wb_type", 2, 2},
    {2, "ak_isp_set_mwb_attr", 8, 12},
    {14, "ak_isp_set_awb_attr", 0, 186},
    {200, "ak_isp_set_awb_ex_attr", 324, 324},
};
inline constexpr IspSubBlock subs_14[] = {
    {0, "ak_isp_set_raw_hist_attr", 2, 2}, {2, "ak_isp_set_rgb_hist_attr", 2, 2}, {4, "ak_isp_set_yuv_hist_attr", 2, 2},
    {6, "ak_isp_set_exp_type", 2, 2},      {8, "ak_isp_set_frame_rate", 24, 24},  {32, "ak_isp_set_ae_attr", 148, 204},
};
inline constexpr IspSubBlock subs_15[] = {
    {0, "ak_isp_set_misc_attr", 26, 240},
};
inline constexpr IspSubBlock subs_16[] = {
    {0, "ak_isp_set_y_gamma_attr", 18, 302},
};
inline constexpr IspSubBlock subs_17[] = {
    {0, "ak_isp_set_hue_attr", 992, 992},
};
inline constexpr IspSubBlock subs_18[] = {
    {0, "ak_isp_set_main_chan_mask_area", 16, 16},
    {16, "ak_isp_set_sub_chan_mask_area", 16, 16},
    {32, "ak_isp_set_mask_color", 4, 4},
    {36, "ak_isp_set_capturing_param (logged)", 0, 0},
};
inline constexpr IspSubBlock subs_1b[] = {
    {0, "ak_isp_sensor_load_conf", 144, 568},
};
inline constexpr IspSubBlock subs_1c[] = {
    {0, "ak_isp_sensor_load_conf", 144, 504},
};

inline constexpr IspBlockInfo block_infos[] = {
    {0x00, "Black level correction", 182, 182, subs_00, 1, 0},
    {0x01, "Lens shading correction", 188, 188, subs_01, 1, 0},
    {0x02, "RAW LUT", 872, 872, subs_02, 1, 0},
    {0x03, "Noise reduction stage 1/2", 2184, 2264, subs_03, 2, 0},
    {0x04, "3D noise reduction", 514, 1084, subs_04, 1, 0},
    {0x05, "Green balance", 82, 82, subs_05, 1, 0},
    {0x06, "Demosaic", 18, 18, subs_06, 1, 0},
    {0x07, "RGB gamma", 872, 872, subs_07, 1, 0},
    {0x08, "Color correction matrix", 132, 148, subs_08, 1, 0},
    {0x09, "False color suppression", 102, 102, subs_09, 1, 0},
    {0x0a, "Wide dynamic range", 8898, 9962, subs_0a, 1, 0},
    {0x0b, "Sharpness", 194, 11092, subs_0b, 2, 0},
    {0x0c, "Saturation", 202, 11092, subs_0c, 1, 0},
    {0x0d, "Contrast", 60, 122, subs_0d, 1, 0},
    {0x0e, "RGB to YUV", 2, 60, subs_0e, 1, 0},
    {0x0f, "Special effects", 2, 10, subs_0f, 1, 0},
    {0x10, "Defect pixel correction", 10, 4184, subs_10, 2, 0},
    {0x11, "AE weighting", 256, 4144, subs_11, 1, 0},
    {0x12, "Auto focus", 42, 256, subs_12, 1, 0},
    {0x13, "White balance", 10, 524, subs_13, 4, 0},
    {0x14, "Histogram & exposure", 180, 236, subs_14, 6, 0},
    {0x15, "Misc", 26, 240, subs_15, 1, 0},
    {0x16, "Y gamma", 18, 302, subs_16, 1, 0},
    {0x17, "Hue", 992, 992, subs_17, 1, 0},
    {0x18, "Mask areas", 32, 36, subs_18, 4, 0},
    {0x1b, "Sensor load script (type B)", 144, 568, subs_1b, 1, 1},
    {0x1c, "Sensor load script (type C)", 144, 504, subs_1c, 1, 1},
};

constexpr size_t block_count = sizeof(block_infos) / sizeof(block_infos[0]);

// The number of record bytes that the driver reads for a write command fed
// from the tuning file: the largest size of any sub-block naming it as its
// setter; 0 for a command that no sub-block names.
constexpr size_t record_bytes(std::string_view setter)
{
    size_t bytes = 0;
    for (const IspBlockInfo &b : block_infos)
        for (unsigned k = 0; k < b.nsubs; ++k)
            if (b.subs[k].setter == setter && b.subs[k].max_size > bytes)
                bytes = b.subs[k].max_size;
    return bytes;
}

// The bytes a driver copies in from the record of any command: none for a
// read command, which the driver fills; for a write command the catalogue's
// size when a sub-block names it, else the code's own size field, one 32-bit
// word (ak_isp_set_sensor_fps takes one frame rate). The sensor load script
// is the exception both drivers make: its record is a SensorScriptRef, and
// the driver copies the words it names from the script it points at.
constexpr size_t driver_copy_bytes(std::string_view command)
{
    if (command.find("_get_") != std::string_view::npos)
        return 0;
    const size_t bytes = record_bytes(command);
    return bytes ? bytes : isp_code_size_bytes;
}

// The largest record of the whole catalogue.
constexpr size_t largest_record_bytes()
{
    size_t bytes = 0;
    for (const IspBlockInfo &b : block_infos)
        for (unsigned k = 0; k < b.nsubs; ++k)
            if (b.subs[k].max_size > bytes)
                bytes = b.subs[k].max_size;
    return bytes;
}

}  // namespace isp_catalog
