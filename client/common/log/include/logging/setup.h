#pragma once
// Setting up the logging pipeline: the target filter, the sinks and their line layout.
// The hot path (logging::enabled) reads an immutable filter through one atomic pointer.

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "logging/log.h"

namespace logging {

// The logging facility's standard variable for the filter.
inline constexpr const char* kFilterEnv = "SPDLOG_LEVEL";

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// A list of directives "target=level" and bare "level" (the default), separated by commas.
// A directive's target matches itself and every target below it on "::" boundaries; the most
// specific matching directive decides. Levels: off, error, warn, info, debug, trace (any case)
// or 0..5. With no matching directive and no default, nothing passes.
class Filter {
 public:
  // Passes nothing.
  Filter() = default;

  static base::Result<Filter> parse(std::string_view directives);
  // The filter in SPDLOG_LEVEL; an error when the variable is unset, empty or does not parse.
  static base::Result<Filter> from_env();
  // The filter in SPDLOG_LEVEL, else `fallback` (which must parse; "info" is used if it does not).
  static Filter from_env_or(std::string_view fallback);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any target can pass; nullopt when nothing passes.
  std::optional<Level> max_level() const noexcept;

 private:
  struct Directive {
    std::string target;
    int level;  // 0 = off, else a Level value
  };
  int level_for(std::string_view target) const noexcept;

  std::vector<Directive> directives_;  // most specific (longest target) first
  int default_level_ = 0;
  int max_level_ = 0;
};

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

// The line layout: "2026-12-15T08:30:00.123456Z  INFO velmora_host::vdd: message", the UTC
// time to the microsecond, the level right-aligned in five columns, the target and the message.
// With colour the time and target are dimmed and the level is coloured (ANSI codes).
std::unique_ptr<spdlog::formatter> make_formatter(bool colour);

// Standard output; colour codes are written whenever `colour` is set, whatever the terminal.
SinkPtr console_sink(bool colour = true);
SinkPtr stderr_sink(bool colour = false);

// Appends to "<folder>/<prefix>.<YYYY-MM-DD>" for the UTC date of base::Clock::system_now(),
// switching to the next date's file at the first event at or after UTC midnight. Every event
// is written by the logging thread with one write(); old files are left alone.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (creating if missing) the file of the current UTC date; the folder must exist.
  static base::Result<std::shared_ptr<DailyFileSink>> open(std::filesystem::path folder, std::string prefix,
                                                           bool colour = false);
  ~DailyFileSink() override;

  // The file currently written.
  std::filesystem::path current_path();

  // "<prefix>.<YYYY-MM-DD>" for the UTC date of t.
  static std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point t);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  DailyFileSink(std::filesystem::path folder, std::string prefix);
  base::Status open_for(std::chrono::system_clock::time_point t);

  std::filesystem::path folder_;
  std::string prefix_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::chrono::system_clock::time_point next_midnight_{};
};

// Keeps every event that reaches it, for tests to assert on exact lines.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Event {
    Level level;
    std::string target;
    std::string message;
  };
  CaptureSink();

  // Formatted lines without the trailing newline (plain layout, no colour).
  std::vector<std::string> lines();
  // "LEVEL target: message" for each event, without the time stamp.
  std::vector<std::string> short_lines();
  std::vector<Event> events();
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::vector<Event> events_;
};

// Replaces the process's filter or sinks. Safe while other threads log.
void set_filter(Filter filter);
void set_sinks(std::vector<SinkPtr> sinks);
void add_sink(SinkPtr sink);

// Installs the process-wide pipeline once. A second call fails and changes nothing.
base::Status install(Filter filter, std::vector<SinkPtr> sinks);
bool installed() noexcept;

// The filter's most verbose level, for bridging libraries with their own level setting.
std::optional<Level> max_level() noexcept;

// Installs a filter and sinks for a scope and puts the previous ones back afterwards.
class ScopedPipeline {
 public:
  ScopedPipeline(Filter filter, std::vector<SinkPtr> sinks);
  ~ScopedPipeline();
  ScopedPipeline(const ScopedPipeline&) = delete;
  ScopedPipeline& operator=(const ScopedPipeline&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// A capture sink with the given filter for a test's scope.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter = "trace");
  CaptureSink& sink() { return *sink_; }
  std::vector<std::string> lines() { return sink_->lines(); }
  std::vector<std::string> short_lines() { return sink_->short_lines(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  ScopedPipeline pipeline_;
};

}  // namespace logging
