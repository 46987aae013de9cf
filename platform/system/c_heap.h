// The C library heap's thresholds, set once at the start of a process.
//
// By default glibc hands large blocks to mmap and gives the top of the heap
// back to the kernel as soon as enough of it is free, so a program that
// frees and allocates the same large blocks each frame (the OpenGL driver's
// staging memory, a bench's buffers) pays for fresh pages from the kernel
// every time. Raising both thresholds keeps such blocks in the heap.
#pragma once

#include <malloc.h>

namespace plat {

// Blocks below this many bytes come from the heap, not from mmap.
constexpr int c_heap_mmap_threshold = 256 << 20;
// Free memory at the top of the heap is given back only above this.
constexpr int c_heap_trim_threshold = 512 << 20;

// Sets the thresholds above; safe to call more than once.
inline void keep_large_blocks_in_c_heap()
{
    mallopt(M_MMAP_THRESHOLD, c_heap_mmap_threshold);
    mallopt(M_TRIM_THRESHOLD, c_heap_trim_threshold);
}

} // namespace plat
