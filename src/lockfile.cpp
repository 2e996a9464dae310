#include "lockfile.h"
