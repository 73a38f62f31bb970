#pragma once
// A UTC time point from its calendar fields, for tests that set or compare the system clock.

#include <chrono>

namespace test_support {

inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + milliseconds{ms};
}

}  // namespace test_support
