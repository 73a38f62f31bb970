#include "test_support/allocations.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace test_support {

void start_counting_allocations() noexcept {
  t_allocations = 0;
  t_counting = true;
}

std::size_t stop_counting_allocations() noexcept {
  t_counting = false;
  return t_allocations;
}

}  // namespace test_support
