// The program's heap: allocation that never fails, shared by the capture
// set-up and the JPEG destination, and how the heap is kept between frames.
#pragma once

#include <stddef.h>

// Heap allocation that never returns null: ends the process when memory runs out.
void *safe_malloc(size_t size);

// Lets the compressor's working memory stay in the heap between frames.
// Called once at start-up, before the first frame. False when the C library
// refused a setting; it then keeps its own adjustment of the heap.
bool keep_heap_between_frames();
