#pragma once

#include <cstddef>

namespace platform {

// The bounds bound_allocator() sets.
inline constexpr int ALLOCATOR_ARENAS = 2;
inline constexpr std::size_t ALLOCATOR_MMAP_THRESHOLD = 128 * 1024;

// Bounds glibc's allocator for a process whose sessions come and go, each with threads of its
// own that allocate frame-sized buffers: at most ALLOCATOR_ARENAS arenas, and every block from
// ALLOCATOR_MMAP_THRESHOLD up mapped on its own, so that it goes back to the system when freed.
// Called at start, before the second thread; a bound the environment sets (MALLOC_ARENA_MAX,
// MALLOC_MMAP_THRESHOLD_, GLIBC_TUNABLES) is left as it is.
void bound_allocator();

// Hands the allocator's free pages back to the system: for the moment the last session ended.
void release_free_memory();

// The process's resident set in bytes (from /proc/self/statm), 0 when it cannot be read.
std::size_t resident_bytes();

}  // namespace platform
