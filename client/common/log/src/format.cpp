#include <cstdio>
#include <ctime>

#include "base/excerpt.h"

#include "logging/escape.h"
#include "logging/setup.h"
#include "spdlog/details/log_msg.h"
#include "spdlog/fmt/fmt.h"

namespace logging {

Level from_spdlog(spdlog::level::level_enum l) noexcept {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

namespace {

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

void append(spdlog::memory_buf_t& dest, std::string_view s) { dest.append(s.data(), s.data() + s.size()); }

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto since = msg.time.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto micros = duration_cast<microseconds>(since - secs).count();
    if (micros < 0) {  // instants before 1970
      micros += 1000000;
      secs -= seconds(1);
    }
    if (secs != cached_secs_) {
      std::time_t tt = static_cast<std::time_t>(secs.count());
      std::tm tm{};
      ::gmtime_r(&tt, &tm);
      cached_len_ = std::strftime(cached_, sizeof cached_, "%Y-%m-%dT%H:%M:%S", &tm);
      cached_secs_ = secs;
    }
    Level level = from_spdlog(msg.level);
    if (colour_) append(dest, kDim);
    dest.append(cached_, cached_ + cached_len_);
    fmt::format_to(std::back_inserter(dest), ".{:06}Z", micros);
    if (colour_) append(dest, kReset);
    dest.push_back(' ');
    if (colour_) append(dest, level_colour(level));
    fmt::format_to(std::back_inserter(dest), "{:>5}", level_name(level));
    if (colour_) append(dest, kReset);
    dest.push_back(' ');
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (colour_) {
      append(dest, kDim);
      append(dest, target);
      append(dest, kReset);
      append(dest, kDim);
      dest.push_back(':');
      append(dest, kReset);
    } else {
      append(dest, target);
      dest.push_back(':');
    }
    dest.push_back(' ');
    append_escaped(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

 private:
  bool colour_;
  std::chrono::seconds cached_secs_ = std::chrono::seconds::min();
  char cached_[32]{};
  std::size_t cached_len_ = 0;
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter(bool colour) { return std::make_unique<LineFormatter>(colour); }

}  // namespace logging
