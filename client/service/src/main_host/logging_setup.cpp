#include "main_host/logging_setup.h"

#include "logging/log.h"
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

base::Result<LogFile> open_log_file(std::string_view prefix) {
  VR_TRY(platform::DirMade made, platform::ensure_logs_dir());
  VR_TRY(auto sink, logging::DailyFileSink::open(log_dir(), std::string(prefix), false));
  return LogFile{std::move(sink), made == platform::DirMade::replaced_link};
}

base::Status init_file_logging(std::string_view prefix) {
  if (logging::installed()) return base::Err("failed to set global default subscriber");
  auto file = open_log_file(prefix);
  if (!file) return base::Err("initializing rolling file appender failed");
  VR_TRY_STATUS(install({file->sink}));
  if (file->replaced_link) {
    VLOG_WARN("velmora_host", "Replaced a symbolic link at the product or logs folder with a new folder ({})",
              log_dir().string());
  }
  return base::ok();
}

base::Status init_logging(bool console) {
  if (!console) return init_file_logging(kServiceLogPrefix);
  return install({logging::console_sink(true)});
}

}  // namespace main_host
