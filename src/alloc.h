// The program's heap allocation, shared by the capture set-up and the JPEG destination.
#pragma once

#include <stddef.h>

// Heap allocation that never returns null: ends the process when memory runs out.
void *safe_malloc(size_t size);
