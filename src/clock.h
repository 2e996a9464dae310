// The monotonic clock in milliseconds, for deadlines and bounds that a
// change of the wall clock must not move.
#pragma once

#include <stdint.h>

int64_t monotonic_ms();
