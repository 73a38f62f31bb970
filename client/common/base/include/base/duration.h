#pragma once
// Durations as the logs show them: the largest unit that is at least one, with the fraction's
// trailing zeros dropped ("4.6s", "400ms", "12µs", "7ns"); negative durations show as "0ns".

#include <chrono>
#include <string>

namespace base {

std::string format_duration(std::chrono::nanoseconds d);

}  // namespace base
