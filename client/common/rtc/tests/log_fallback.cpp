#include <cstdio>
#include <cstdlib>

#include "logging/log.h"

namespace logging {
bool enabled(Level level, std::string_view) {
  static const int max = std::getenv("VELMORA_RTC_LOG") ? 5 : 2;
  return static_cast<int>(level) <= max;
}
void emit(Level level, std::string_view target, std::string_view message) {
  std::fprintf(stderr, "[%d %.*s] %.*s\n", static_cast<int>(level), static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}
}  // namespace logging
