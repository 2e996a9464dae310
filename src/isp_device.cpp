#include "isp_device.h"

// Temporary stand-in until the ISP tuning module lands.
int isp_apply_conf_pack(const char *, int) { return 0; }
