#include "platform/allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

bool set_in_environment(const char* name, const char* tunable) {
  if (std::getenv(name) != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, tunable) != nullptr;
}

}  // namespace

void bound_allocator() {
  // Each thread that allocates takes an arena of its own (up to eight per core), and a session's
  // capture, encoder and streaming threads are made anew for every session, their arenas keeping
  // their free pages. With the fixed threshold below, the soak bench (bench/memory) grew by 1.8 MB
  // over six sessions with two arenas and by 3.9 MB with glibc's 120; one arena was no better
  // overall and puts every thread on one lock. The frame path's CPU did not move (bench/memory).
  if (!set_in_environment("MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS);
  // glibc raises its mmap threshold to the size of each mapped block freed, so after the first
  // session's frame buffers (megabytes each) every later one is carved from an arena and kept
  // there when freed. A fixed threshold maps them on their own and gives them back on free; it
  // also fixes the trim threshold, so an arena's free top goes back too.
  if (!set_in_environment("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"))
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(ALLOCATOR_MMAP_THRESHOLD));
}

void release_free_memory() { malloc_trim(0); }

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (read != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace platform
