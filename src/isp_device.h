#pragma once
// Temporary stand-in until the ISP tuning module lands.
int isp_apply_conf_pack(const char *path, int pack);
