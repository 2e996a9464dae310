#include "akispsdk_shim.h"
