/*
 * Keeps one global record, fake_isp, which the wrapped open, close and ioctl fill and a test reads
 * back. A test sets the failures it wants there first and then calls the shim; open hands out a
 * made-up descriptor, and close and ioctl recognise the device by that number alone. An ioctl's
 * code is looked up in documented_commands to decide how many bytes of its argument are copied
 * into calls. Queued errors are used up one per call, while events keeps the order across all
 * three functions. The record outlives a test, so fake_isp_reset has to run between tests.
 */
#pragma once
// A recording stand-in for the ISP driver behind "/dev/isp_char", reached
// through the linker's --wrap of open, ioctl and close (see CMakeLists.txt).
// Like the real driver it reads the whole record of a write command (the
// bytes of isp_catalog::driver_copy_bytes, a script's words * 4 bytes), so
// AddressSanitizer reports a record that is shorter than what it hands over.
// Every other path and descriptor goes to the real system call.

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>

#include "akispsdk_shim.h"
#include "isp_blocks.h"
#include "isp_device.h"

extern "C" {
// With --wrap the linker turns references to open into __wrap_open and resolves __real_open to the
// genuine function. It matches plain symbol names, so these declarations need C linkage; a mangled
// C++ name would not be matched.
int __real_open(const char *path, int flags, ...);
int __real_close(int fd);
int __real_ioctl(int fd, unsigned long request, ...);
int __wrap_open(const char *path, int flags, ...);
int __wrap_close(int fd);
int __wrap_ioctl(int fd, unsigned long request, ...);
}

// The documented command codes, written down independently of the shim.
struct DocumentedCommand {
    const char *name;
    uint32_t code;
    // Each row of the table sets exactly one of write and read. fake_isp_read_record takes a null
    // write to mean that the command hands nothing over.
    int (*write)(const void *);
    int (*read)(void *);
};

// Codes that start with 0x4004 carry a write function, those with 0x8004 a read function. The name
// must be spelled exactly like the function: driver_copy_bytes is asked for the record size by
// this name, and the script command is recognised by it.
inline const DocumentedCommand documented_commands[] = {
    {"ak_isp_sensor_load_conf", 0x40044969, ak_isp_sensor_load_conf, nullptr},
    {"ak_isp_sensor_set_reg", 0x4004496b, ak_isp_sensor_set_reg, nullptr},
    {"ak_isp_sensor_get_reg", 0x8004496c, nullptr, ak_isp_sensor_get_reg},
    {"ak_isp_sensor_get_id", 0x80044971, nullptr, ak_isp_sensor_get_id},
    {"ak_isp_set_flip_mirror", 0x40044979, ak_isp_set_flip_mirror, nullptr},
    {"ak_isp_set_sensor_fps", 0x4004497a, ak_isp_set_sensor_fps, nullptr},
    {"ak_isp_get_sensor_fps", 0x8004497b, nullptr, ak_isp_get_sensor_fps},
    {"ak_isp_set_user_params", 0x4004496d, ak_isp_set_user_params, nullptr},
    {"ak_isp_get_work_scene", 0x8004497c, nullptr, ak_isp_get_work_scene},
    {"ak_isp_set_raw_hist_attr", 0x40044943, ak_isp_set_raw_hist_attr, nullptr},
    {"ak_isp_get_raw_hist_attr", 0x80044944, nullptr, ak_isp_get_raw_hist_attr},
    {"ak_isp_get_raw_hist_stat_info", 0x80044945, nullptr, ak_isp_get_raw_hist_stat_info},
    {"ak_isp_set_rgb_hist_attr", 0x40044946, ak_isp_set_rgb_hist_attr, nullptr},
    {"ak_isp_get_rgb_hist_attr", 0x80044947, nullptr, ak_isp_get_rgb_hist_attr},
    {"ak_isp_get_rgb_hist_stat_info", 0x80044948, nullptr, ak_isp_get_rgb_hist_stat_info},
    {"ak_isp_set_yuv_hist_attr", 0x40044949, ak_isp_set_yuv_hist_attr, nullptr},
    {"ak_isp_get_yuv_hist_attr", 0x8004494a, nullptr, ak_isp_get_yuv_hist_attr},
    {"ak_isp_get_yuv_hist_stat_info", 0x8004494b, nullptr, ak_isp_get_yuv_hist_stat_info},
    {"ak_isp_set_exp_type", 0x4004494c, ak_isp_set_exp_type, nullptr},
    {"ak_isp_get_exp_type", 0x8004494d, nullptr, ak_isp_get_exp_type},
    {"ak_isp_set_ae_attr", 0x40044950, ak_isp_set_ae_attr, nullptr},
    {"ak_isp_get_ae_attr", 0x80044951, nullptr, ak_isp_get_ae_attr},
    {"ak_isp_get_ae_run_info", 0x80044952, nullptr, ak_isp_get_ae_run_info},
    {"ak_isp_set_frame_rate", 0x4004494e, ak_isp_set_frame_rate, nullptr},
    {"ak_isp_get_frame_rate", 0x8004494f, nullptr, ak_isp_get_frame_rate},
    {"ak_isp_set_wb_type", 0x40044953, ak_isp_set_wb_type, nullptr},
    {"ak_isp_get_wb_type", 0x80044954, nullptr, ak_isp_get_wb_type},
    {"ak_isp_set_awb_attr", 0x40044955, ak_isp_set_awb_attr, nullptr},
    {"ak_isp_get_awb_attr", 0x80044956, nullptr, ak_isp_get_awb_attr},
    {"ak_isp_set_awb_ex_attr", 0x40044973, ak_isp_set_awb_ex_attr, nullptr},
    {"ak_isp_get_awb_ex_attr", 0x80044974, nullptr, ak_isp_get_awb_ex_attr},
    {"ak_isp_get_awb_stat_info", 0x80044959, nullptr, ak_isp_get_awb_stat_info},
    {"ak_isp_set_mwb_attr", 0x40044963, ak_isp_set_mwb_attr, nullptr},
    {"ak_isp_get_mwb_attr", 0x80044964, nullptr, ak_isp_get_mwb_attr},
    {"ak_isp_set_af_attr", 0x40044960, ak_isp_set_af_attr, nullptr},
    {"ak_isp_get_af_attr", 0x80044961, nullptr, ak_isp_get_af_attr},
    {"ak_isp_get_af_stat_info", 0x80044962, nullptr, ak_isp_get_af_stat_info},
    {"ak_isp_set_blc_attr", 0x40044902, ak_isp_set_blc_attr, nullptr},
    {"ak_isp_get_blc_attr", 0x80044901, nullptr, ak_isp_get_blc_attr},
    {"ak_isp_set_lsc_attr", 0x40044904, ak_isp_set_lsc_attr, nullptr},
    {"ak_isp_get_lsc_attr", 0x80044903, nullptr, ak_isp_get_lsc_attr},
    {"ak_isp_set_dpc_attr", 0x40044910, ak_isp_set_dpc_attr, nullptr},
    {"ak_isp_get_dpc_attr", 0x8004490f, nullptr, ak_isp_get_dpc_attr},
    {"ak_isp_set_gb_attr", 0x40044906, ak_isp_set_gb_attr, nullptr},
    {"ak_isp_get_gb_attr", 0x80044905, nullptr, ak_isp_get_gb_attr},
    {"ak_isp_set_demo_attr", 0x4004490e, ak_isp_set_demo_attr, nullptr},
    {"ak_isp_get_demo_attr", 0x8004490d, nullptr, ak_isp_get_demo_attr},
    {"ak_isp_set_ccm_attr", 0x40044912, ak_isp_set_ccm_attr, nullptr},
    {"ak_isp_get_ccm_attr", 0x80044911, nullptr, ak_isp_get_ccm_attr},
    {"ak_isp_set_rgb2yuv_attr", 0x4004493f, ak_isp_set_rgb2yuv_attr, nullptr},
    {"ak_isp_get_rgb2yuv_attr", 0x80044940, nullptr, ak_isp_get_rgb2yuv_attr},
    {"ak_isp_set_contrast_attr", 0x40044939, ak_isp_set_contrast_attr, nullptr},
    {"ak_isp_get_contrast_attr", 0x8004493a, nullptr, ak_isp_get_contrast_attr},
    {"ak_isp_set_saturation_attr", 0x4004493b, ak_isp_set_saturation_attr, nullptr},
    {"ak_isp_get_saturation_attr", 0x8004493c, nullptr, ak_isp_get_saturation_attr},
    {"ak_isp_set_hue_attr", 0x40044977, ak_isp_set_hue_attr, nullptr},
    {"ak_isp_get_hue_attr", 0x80044978, nullptr, ak_isp_get_hue_attr},
    {"ak_isp_set_effect_attr", 0x40044941, ak_isp_set_effect_attr, nullptr},
    {"ak_isp_get_effect_attr", 0x80044942, nullptr, ak_isp_get_effect_attr},
    {"ak_isp_set_raw_lut_attr", 0x4004490a, ak_isp_set_raw_lut_attr, nullptr},
    {"ak_isp_get_raw_lut_attr", 0x80044909, nullptr, ak_isp_get_raw_lut_attr},
    {"ak_isp_set_rgb_gamma_attr", 0x4004491a, ak_isp_set_rgb_gamma_attr, nullptr},
    {"ak_isp_get_rgb_gamma_attr", 0x80044919, nullptr, ak_isp_get_rgb_gamma_attr},
    {"ak_isp_set_y_gamma_attr", 0x40044975, ak_isp_set_y_gamma_attr, nullptr},
    {"ak_isp_get_y_gamma_attr", 0x80044976, nullptr, ak_isp_get_y_gamma_attr},
    {"ak_isp_set_sharp_attr", 0x40044925, ak_isp_set_sharp_attr, nullptr},
    {"ak_isp_get_sharp_attr", 0x80044926, nullptr, ak_isp_get_sharp_attr},
    {"ak_isp_set_sharp_ex_attr", 0x40044927, ak_isp_set_sharp_ex_attr, nullptr},
    {"ak_isp_get_sharp_ex_attr", 0x80044928, nullptr, ak_isp_get_sharp_ex_attr},
    {"ak_isp_set_fcs_attr", 0x40044936, ak_isp_set_fcs_attr, nullptr},
    {"ak_isp_get_fcs_attr", 0x80044935, nullptr, ak_isp_get_fcs_attr},
    {"ak_isp_set_wdr_attr", 0x4004491b, ak_isp_set_wdr_attr, nullptr},
    {"ak_isp_get_wdr_attr", 0x8004491c, nullptr, ak_isp_get_wdr_attr},
    {"ak_isp_set_nr1_attr", 0x4004490c, ak_isp_set_nr1_attr, nullptr},
    {"ak_isp_get_nr1_attr", 0x8004490b, nullptr, ak_isp_get_nr1_attr},
    {"ak_isp_set_nr2_attr", 0x4004492b, ak_isp_set_nr2_attr, nullptr},
    {"ak_isp_get_nr2_attr", 0x8004492c, nullptr, ak_isp_get_nr2_attr},
    {"ak_isp_set_3d_nr_attr", 0x4004492f, ak_isp_set_3d_nr_attr, nullptr},
    {"ak_isp_get_3d_nr_attr", 0x80044930, nullptr, ak_isp_get_3d_nr_attr},
    {"ak_isp_set_3d_nr_ref_attr", 0x40044967, ak_isp_set_3d_nr_ref_attr, nullptr},
    {"ak_isp_get_3d_nr_ref_attr", 0x80044968, nullptr, ak_isp_get_3d_nr_ref_attr},
    {"ak_isp_get_3d_nr_stat_info", 0x80044970, nullptr, ak_isp_get_3d_nr_stat_info},
    {"ak_isp_set_weight_attr", 0x4004495e, ak_isp_set_weight_attr, nullptr},
    {"ak_isp_get_weight_attr", 0x8004495f, nullptr, ak_isp_get_weight_attr},
    {"ak_isp_set_main_chan_mask_area", 0x4004495a, ak_isp_set_main_chan_mask_area, nullptr},
    {"ak_isp_get_main_chan_mask_area", 0x8004495b, nullptr, ak_isp_get_main_chan_mask_area},
    {"ak_isp_set_sub_chan_mask_area", 0x40044965, ak_isp_set_sub_chan_mask_area, nullptr},
    {"ak_isp_get_sub_chan_mask_area", 0x80044966, nullptr, ak_isp_get_sub_chan_mask_area},
    {"ak_isp_set_mask_color", 0x4004495c, ak_isp_set_mask_color, nullptr},
    {"ak_isp_get_mask_color", 0x8004495d, nullptr, ak_isp_get_mask_color},
    {"ak_isp_set_misc_attr", 0x4004496e, ak_isp_set_misc_attr, nullptr},
    {"ak_isp_get_misc_attr", 0x8004496f, nullptr, ak_isp_get_misc_attr},
    {"ak_isp_set_isp_capturing", 0x40044972, ak_isp_set_isp_capturing, nullptr},
};

inline const DocumentedCommand *documented_by_code(uint32_t code)
{
    for (const DocumentedCommand &c : documented_commands)
        if (c.code == code)
            return &c;
    // An unknown code is no error for the fake: __wrap_ioctl still logs the call, with an empty
    // record.
    return nullptr;
}

inline const DocumentedCommand *documented_by_name(std::string_view name)
{
    // With a string_view on one side, == compares the characters, not the pointers, so the name
    // need not be the table's own literal.
    for (const DocumentedCommand &c : documented_commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// One ioctl that reached the opened fake. The record is a copy made during the call and stays
// valid; arg is only the caller's pointer, fit for comparison but possibly dangling once the
// caller has returned.
struct FakeIspCall {
    uint32_t code;
    const void *arg;
    std::vector<uint8_t> record;  // the bytes a write command handed over
};

struct FakeIsp {
    // Set to false, this makes open fail with ENOENT, as for a missing device node.
    bool present = true;
    int fd = 1000;  // beyond any descriptor the test process really holds
    bool open = false;
    // Counts attempts, so an open that fails because present is false is included; open_flags is
    // likewise taken from the latest attempt.
    int opens = 0;
    int open_flags = 0;
    int closes = 0;
    std::vector<int> close_errors;  // errno of each failing close, in turn
    std::vector<int> ioctl_errors;  // errno of each failing ioctl, in turn
    // What ioctl returns once ioctl_errors is empty; errno is left alone then, even if a test puts
    // a negative value here.
    int ioctl_result = 0;
    std::vector<FakeIspCall> calls;
    // Holds "open", "ioctl" and "close" in the order of the calls, failed ones included. An ioctl
    // on the closed fake appears here but not in calls.
    std::vector<std::string> events;
};

// An inline variable is a single object for the whole program, so sources that include this header
// share the same record.
inline FakeIsp fake_isp;

inline void fake_isp_reset()
{
    // The shim is shut down first, so that whatever this call does to the device lands in the old
    // record and is wiped with it. In the other order those events would show up in the next test.
    ak_isp_sdk_exit();
    fake_isp = FakeIsp{};
}

inline const uint8_t *fake_isp_script_bytes(const void *arg, size_t *bytes)
{
    // Copied out with memcpy because arg is an untyped pointer with no promise of alignment. The
    // word count is widened to size_t before the multiplication; 3 words give 12 bytes.
    SensorScriptRef ref;
    memcpy(&ref, arg, sizeof ref);
    *bytes = size_t{ref.words} * 4;
    return ref.script;
}

// The bytes the driver copies in from a command's record.
inline std::vector<uint8_t> fake_isp_read_record(const DocumentedCommand *cmd, const void *arg)
{
    // Unknown codes, read commands and null arguments yield an empty record, and arg is not
    // dereferenced for them.
    if (cmd == nullptr || cmd->write == nullptr || arg == nullptr)
        return {};
    std::string_view name = cmd->name;
    const auto *bytes = static_cast<const uint8_t *>(arg);
    if (name == "ak_isp_sensor_load_conf") {
        // The record of this command is the SensorScriptRef itself followed by the script it
        // points to, so with 3 words it is sizeof(SensorScriptRef) + 12 bytes long. A test that
        // checks the script has to skip the leading struct.
        std::vector<uint8_t> rec(bytes, bytes + sizeof(SensorScriptRef));
        size_t script_bytes = 0;
        const uint8_t *script = fake_isp_script_bytes(arg, &script_bytes);
        rec.insert(rec.end(), script, script + script_bytes);
        return rec;
    }
    // The braces pick the vector's iterator-range constructor, since pointers cannot become
    // uint8_t elements.
    return {bytes, bytes + isp_catalog::driver_copy_bytes(name)};
}

// The three wrappers are ordinary, not inline, definitions, so only one source file of a program
// may include this header; a second would define the symbols twice.
extern "C" int __wrap_open(const char *path, int flags, ...)
{
    if (strcmp(path, "/dev/isp_char") != 0) {
        int mode = 0;
        // The caller passes a mode only with these flags, and reading an absent variadic argument
        // is undefined. O_TMPFILE spans several bits, one of them shared with O_DIRECTORY, so the
        // whole mask is compared; testing for any bit would mistake a plain directory open for it.
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
            va_list ap;
            va_start(ap, flags);
            mode = va_arg(ap, int);
            va_end(ap);
        }
        return __real_open(path, flags, mode);
    }
    fake_isp.events.push_back("open");
    ++fake_isp.opens;
    fake_isp.open_flags = flags;
    if (!fake_isp.present) {
        errno = ENOENT;
        return -1;
    }
    fake_isp.open = true;
    return fake_isp.fd;
}

extern "C" int __wrap_close(int fd)
{
    if (fd != fake_isp.fd)
        return __real_close(fd);
    fake_isp.events.push_back("close");
    ++fake_isp.closes;
    // A failing close leaves open set, so later ioctls still reach the fake. With close_errors
    // {EIO, EINTR}, the first two closes fail in that order, the third succeeds and closes is 3.
    if (!fake_isp.close_errors.empty()) {
        errno = fake_isp.close_errors.front();
        fake_isp.close_errors.erase(fake_isp.close_errors.begin());
        return -1;
    }
    fake_isp.open = false;
    return 0;
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd != fake_isp.fd)
        return __real_ioctl(fd, request, arg);
    // Narrowing keeps the low 32 bits, so a code such as 0x8004496c finds its row even if it was
    // sign-extended into a 64-bit long.
    auto code = static_cast<uint32_t>(request);
    fake_isp.events.push_back("ioctl");
    if (!fake_isp.open) {
        errno = EBADF;
        return -1;
    }
    // Logged before the queued errors are looked at, so a failing ioctl also leaves its record.
    // The bytes are copied now because the caller may reuse or free its buffer after the return.
    fake_isp.calls.push_back({code, arg, fake_isp_read_record(documented_by_code(code), arg)});
    if (!fake_isp.ioctl_errors.empty()) {
        errno = fake_isp.ioctl_errors.front();
        fake_isp.ioctl_errors.erase(fake_isp.ioctl_errors.begin());
        return -1;
    }
    // Nothing has been written through arg, so a read command's buffer still holds what the caller
    // put there.
    return fake_isp.ioctl_result;
}
