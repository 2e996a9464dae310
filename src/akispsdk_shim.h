#pragma once
// Temporary stand-in until the ISP shim lands.
int ak_isp_sdk_init();
