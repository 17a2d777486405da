#pragma once
// Process-wide settings made once at start, before any other thread exists.
#include <cstddef>

namespace tavori {

// Raises the soft RLIMIT_NOFILE to the hard limit (the usual soft limit of 1,024 is used up by
// a few hundred local connections beside the window); gives the soft limit now in force.
size_t raise_descriptor_limit();

// The soft RLIMIT_NOFILE in force.
[[nodiscard]] size_t descriptor_limit();

// Keeps freed heap memory for reuse instead of handing it back to the kernel after every large
// free (which made each request fault its pages in again); blocks from 4 MiB up are mapped
// on their own and go back to the kernel as soon as they are freed.
void tune_allocator();

}  // namespace tavori
