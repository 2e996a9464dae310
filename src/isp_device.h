// Applies one pack of the ISP tuning file to the driver, block by block.
#pragma once

#include <cstdint>

// Lets only the wanted pack's sections through to the driver.
struct PackSelector {
    int32_t wanted;
    uint8_t found;
};

// What the driver takes for a sensor load script: the block's length in
// whole 32-bit words, header included, and the script bytes.
struct SensorScriptRef {
    uint32_t words;
    const uint8_t *script;
};

// 0 when a section of the pack was reached; -1 with EINVAL or ENOENT, or the
// parser's code when the file cannot be read.
int isp_apply_conf_pack(const char *path, int pack);
