#include "parse_conf.h"
