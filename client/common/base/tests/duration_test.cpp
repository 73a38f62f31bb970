#include <gtest/gtest.h>

#include <chrono>

#include "base/duration.h"

TEST(Duration, LargestWholeUnitWithoutTrailingZeros) {
  using namespace std::chrono_literals;
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0ns"},      {-5s, "0ns"},        {7ns, "7ns"},     {999ns, "999ns"},           {1us, "1µs"},
      {1500ns, "1.5µs"}, {1001ns, "1.001µs"}, {12us, "12µs"},   {400ms, "400ms"},           {1000001ns, "1.000001ms"},
      {2s, "2s"},        {60s, "60s"},        {4600ms, "4.6s"}, {1s + 1ns, "1.000000001s"}, {3600s, "3600s"},
  };
  for (auto [d, text] : cases) EXPECT_EQ(base::format_duration(d), text) << d.count();
}
