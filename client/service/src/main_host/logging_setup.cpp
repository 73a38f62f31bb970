#include "main_host/logging_setup.h"

#include <system_error>

#include "platform/paths.h"

namespace main_host {

std::filesystem::path log_dir() { return platform::logs_dir(); }

logging::Filter build_log_filter() {
  auto f = logging::Filter::parse(kDefaultLogFilter);
  return f ? std::move(*f) : logging::Filter{};
}

logging::Filter select_log_filter() {
  auto f = logging::Filter::from_env();
  return f ? std::move(*f) : build_log_filter();
}

namespace {

base::Status install(std::vector<logging::SinkPtr> sinks) {
  if (!logging::install(select_log_filter(), std::move(sinks)))
    return base::Err("failed to set global default subscriber");
  return base::ok();
}

}  // namespace

base::Status init_file_logging(std::string_view prefix) {
  if (logging::installed()) return base::Err("failed to set global default subscriber");
  auto dir = log_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows when the file cannot be opened
  auto sink = logging::DailyFileSink::open(dir, std::string(prefix), false);
  if (!sink) return base::Err("initializing rolling file appender failed");
  return install({*sink});
}

base::Status init_logging(bool console) {
  if (!console) return init_file_logging(kServiceLogPrefix);
  return install({logging::console_sink(true)});
}

}  // namespace main_host
