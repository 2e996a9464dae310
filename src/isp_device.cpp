#include "isp_device.h"
