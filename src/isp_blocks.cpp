#include "isp_blocks.h"
