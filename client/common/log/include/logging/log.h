#pragma once
// Structured logging: every event has a level and a target ("velmora_host::streaming").
// A filter of directives decides which events pass; sinks write what passes.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Writes one event (already formatted) to every installed sink, if the filter passes it.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
inline void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

// Text a C library logs in segments, cut into lines: each complete line (without its line feed,
// empty ones skipped) goes to `emit`; a run of more than 4096 bytes without one goes as it is.
class LineGather {
 public:
  template <class Emit>
  void add(std::string_view segment, Emit&& emit) {
    pending_ += segment;
    std::size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      if (nl > 0) emit(std::string_view(pending_).substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    if (pending_.size() > 4096) {
      emit(std::string_view(pending_));
      pending_.clear();
    }
  }

 private:
  std::string pending_;
};

}  // namespace logging

// Formatting happens only when the event passes the filter.
#define VLOG_ERROR(target, ...) ::logging::log(::logging::Level::Error, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) ::logging::log(::logging::Level::Warn, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) ::logging::log(::logging::Level::Info, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) ::logging::log(::logging::Level::Debug, target, __VA_ARGS__)
#define VLOG_TRACE(target, ...) ::logging::log(::logging::Level::Trace, target, __VA_ARGS__)
