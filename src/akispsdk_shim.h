// The ISP command API: one function per driver command of "/dev/isp_char".
// Every command hands the caller's attribute record to the driver unchanged
// and returns the driver's result (negative on failure); the record's layout
// is the driver's matter, so the pointer is opaque here.
#pragma once

#include <cstdint>

enum class IspDir : uint8_t { write = 1, read = 2 };

// The Linux ioctl encoding, as _IOW/_IOR build it: direction, size, type,
// number. The size field is 4 in every code, whatever the record's size.
constexpr uint32_t isp_type = 'I';
constexpr uint32_t isp_code_size_bytes = 4;

constexpr uint32_t isp_ioc(IspDir dir, uint32_t number)
{
    return static_cast<uint32_t>(dir) << 30 | isp_code_size_bytes << 16 | isp_type << 8 | number;
}

// The whole command family, in order of definition: full function name,
// direction, command number. The numbers appear nowhere else.
#define AK_ISP_COMMANDS(X)                         \
    X(ak_isp_sensor_load_conf, write, 0x69)        \
    X(ak_isp_sensor_set_reg, write, 0x6b)          \
    X(ak_isp_sensor_get_reg, read, 0x6c)           \
    X(ak_isp_sensor_get_id, read, 0x71)            \
    X(ak_isp_set_flip_mirror, write, 0x79)         \
    X(ak_isp_set_sensor_fps, write, 0x7a)          \
    X(ak_isp_get_sensor_fps, read, 0x7b)           \
    X(ak_isp_set_user_params, write, 0x6d)         \
    X(ak_isp_get_work_scene, read, 0x7c)           \
    X(ak_isp_set_raw_hist_attr, write, 0x43)       \
    X(ak_isp_get_raw_hist_attr, read, 0x44)        \
    X(ak_isp_get_raw_hist_stat_info, read, 0x45)   \
    X(ak_isp_set_rgb_hist_attr, write, 0x46)       \
    X(ak_isp_get_rgb_hist_attr, read, 0x47)        \
    X(ak_isp_get_rgb_hist_stat_info, read, 0x48)   \
    X(ak_isp_set_yuv_hist_attr, write, 0x49)       \
    X(ak_isp_get_yuv_hist_attr, read, 0x4a)        \
    X(ak_isp_get_yuv_hist_stat_info, read, 0x4b)   \
    X(ak_isp_set_exp_type, write, 0x4c)            \
    X(ak_isp_get_exp_type, read, 0x4d)             \
    X(ak_isp_set_ae_attr, write, 0x50)             \
    X(ak_isp_get_ae_attr, read, 0x51)              \
    X(ak_isp_get_ae_run_info, read, 0x52)          \
    X(ak_isp_set_frame_rate, write, 0x4e)          \
    X(ak_isp_get_frame_rate, read, 0x4f)           \
    X(ak_isp_set_wb_type, write, 0x53)             \
    X(ak_isp_get_wb_type, read, 0x54)              \
    X(ak_isp_set_awb_attr, write, 0x55)            \
    X(ak_isp_get_awb_attr, read, 0x56)             \
    X(ak_isp_set_awb_ex_attr, write, 0x73)         \
    X(ak_isp_get_awb_ex_attr, read, 0x74)          \
    X(ak_isp_get_awb_stat_info, read, 0x59)        \
    X(ak_isp_set_mwb_attr, write, 0x63)            \
    X(ak_isp_get_mwb_attr, read, 0x64)             \
    X(ak_isp_set_af_attr, write, 0x60)             \
    X(ak_isp_get_af_attr, read, 0x61)              \
    X(ak_isp_get_af_stat_info, read, 0x62)         \
    X(ak_isp_set_blc_attr, write, 0x02)            \
    X(ak_isp_get_blc_attr, read, 0x01)             \
    X(ak_isp_set_lsc_attr, write, 0x04)            \
    X(ak_isp_get_lsc_attr, read, 0x03)             \
    X(ak_isp_set_dpc_attr, write, 0x10)            \
    X(ak_isp_get_dpc_attr, read, 0x0f)             \
    X(ak_isp_set_gb_attr, write, 0x06)             \
    X(ak_isp_get_gb_attr, read, 0x05)              \
    X(ak_isp_set_demo_attr, write, 0x0e)           \
    X(ak_isp_get_demo_attr, read, 0x0d)            \
    X(ak_isp_set_ccm_attr, write, 0x12)            \
    X(ak_isp_get_ccm_attr, read, 0x11)             \
    X(ak_isp_set_rgb2yuv_attr, write, 0x3f)        \
    X(ak_isp_get_rgb2yuv_attr, read, 0x40)         \
    X(ak_isp_set_contrast_attr, write, 0x39)       \
    X(ak_isp_get_contrast_attr, read, 0x3a)        \
    X(ak_isp_set_saturation_attr, write, 0x3b)     \
    X(ak_isp_get_saturation_attr, read, 0x3c)      \
    X(ak_isp_set_hue_attr, write, 0x77)            \
    X(ak_isp_get_hue_attr, read, 0x78)             \
    X(ak_isp_set_effect_attr, write, 0x41)         \
    X(ak_isp_get_effect_attr, read, 0x42)          \
    X(ak_isp_set_raw_lut_attr, write, 0x0a)        \
    X(ak_isp_get_raw_lut_attr, read, 0x09)         \
    X(ak_isp_set_rgb_gamma_attr, write, 0x1a)      \
    X(ak_isp_get_rgb_gamma_attr, read, 0x19)       \
    X(ak_isp_set_y_gamma_attr, write, 0x75)        \
    X(ak_isp_get_y_gamma_attr, read, 0x76)         \
    X(ak_isp_set_sharp_attr, write, 0x25)          \
    X(ak_isp_get_sharp_attr, read, 0x26)           \
    X(ak_isp_set_sharp_ex_attr, write, 0x27)       \
    X(ak_isp_get_sharp_ex_attr, read, 0x28)        \
    X(ak_isp_set_fcs_attr, write, 0x36)            \
    X(ak_isp_get_fcs_attr, read, 0x35)             \
    X(ak_isp_set_wdr_attr, write, 0x1b)            \
    X(ak_isp_get_wdr_attr, read, 0x1c)             \
    X(ak_isp_set_nr1_attr, write, 0x0c)            \
    X(ak_isp_get_nr1_attr, read, 0x0b)             \
    X(ak_isp_set_nr2_attr, write, 0x2b)            \
    X(ak_isp_get_nr2_attr, read, 0x2c)             \
    X(ak_isp_set_3d_nr_attr, write, 0x2f)          \
    X(ak_isp_get_3d_nr_attr, read, 0x30)           \
    X(ak_isp_set_3d_nr_ref_attr, write, 0x67)      \
    X(ak_isp_get_3d_nr_ref_attr, read, 0x68)       \
    X(ak_isp_get_3d_nr_stat_info, read, 0x70)      \
    X(ak_isp_set_weight_attr, write, 0x5e)         \
    X(ak_isp_get_weight_attr, read, 0x5f)          \
    X(ak_isp_set_main_chan_mask_area, write, 0x5a) \
    X(ak_isp_get_main_chan_mask_area, read, 0x5b)  \
    X(ak_isp_set_sub_chan_mask_area, write, 0x65)  \
    X(ak_isp_get_sub_chan_mask_area, read, 0x66)   \
    X(ak_isp_set_mask_color, write, 0x5c)          \
    X(ak_isp_get_mask_color, read, 0x5d)           \
    X(ak_isp_set_misc_attr, write, 0x6e)           \
    X(ak_isp_get_misc_attr, read, 0x6f)            \
    X(ak_isp_set_isp_capturing, write, 0x72)

// The driver reads the record of a write command and fills that of a read.
#define AK_ISP_RECORD_write const void *
#define AK_ISP_RECORD_read void *
#define AK_ISP_DECLARE(name, dir, number) int name(AK_ISP_RECORD_##dir attr);
AK_ISP_COMMANDS(AK_ISP_DECLARE)
#undef AK_ISP_DECLARE

// Commands of the defect pixel pair that the driver does not take: they only
// make sure that the device is open.
int ak_isp_set_sdpc_attr(const void *attr);
int ak_isp_get_sdpc_attr(void *attr);

int ak_isp_sdk_init();
int ak_isp_fd();
int ak_isp_sdk_exit();

struct IspCommand {
    const char *name;
    uint32_t code;
    IspDir dir;
};

#define AK_ISP_ROW(name, dir, number) {#name, isp_ioc(IspDir::dir, number), IspDir::dir},
inline constexpr IspCommand isp_commands[] = {AK_ISP_COMMANDS(AK_ISP_ROW)};
#undef AK_ISP_ROW

constexpr uint32_t isp_command_count = sizeof(isp_commands) / sizeof(isp_commands[0]);
