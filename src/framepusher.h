#pragma once
// The process entry: capture, framing and the shared allocator.

#include <cstddef>

// 1 when the query string is exactly "full": pictures at the capture size.
extern int full;

// Heap allocation that never returns null: ends the process when memory runs out.
void *safe_malloc(size_t size);
