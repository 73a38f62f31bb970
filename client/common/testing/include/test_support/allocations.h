#pragma once
// Counts the allocations the calling thread makes while a test asks it to. Linking
// velmora_testing_allocations replaces the program's global operator new, so a program that
// counts links it and nothing else that replaces it.

#include <cstddef>
#include <utility>

namespace test_support {

void start_counting_allocations() noexcept;
// The allocations this thread made since the start.
std::size_t stop_counting_allocations() noexcept;

template <class F>
std::size_t allocations_in(F&& f) {
  start_counting_allocations();
  std::forward<F>(f)();
  return stop_counting_allocations();
}

}  // namespace test_support
