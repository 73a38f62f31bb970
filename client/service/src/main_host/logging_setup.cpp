#include "main_host/logging_setup.h"

#include <cstdio>

#include "base/error.h"
#include "logging/log.h"
#include "platform/fs.h"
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

base::Result<platform::DirMade> prepare_log_dir(const std::filesystem::path& dir) {
  using platform::DirLink;
  using platform::DirMade;
  // The product folder above it is ours too, and made ready the same way.
  DirMade parent = DirMade::existing;
  if (dir.has_parent_path()) {
    VR_TRY(parent, platform::ensure_private_dir(dir.parent_path(), 0755, DirLink::replace));
  }
  VR_TRY(DirMade made, platform::ensure_private_dir(dir, 0755, DirLink::replace));
  return parent == DirMade::replaced_link ? parent : made;
}

namespace {

base::Status install(std::vector<logging::SinkPtr> sinks) {
  if (!logging::install(select_log_filter(), std::move(sinks)))
    return base::Err("failed to set global default subscriber");
  return base::ok();
}

}  // namespace

base::Result<LogFile> open_log_file(std::string_view prefix) {
  VR_TRY(platform::DirMade made, prepare_log_dir(log_dir()));
  VR_TRY(auto sink, logging::DailyFileSink::open(log_dir(), std::string(prefix), false));
  return LogFile{std::move(sink), made == platform::DirMade::replaced_link};
}

base::Status init_file_logging(std::string_view prefix) {
  if (logging::installed()) return base::Err("failed to set global default subscriber");
  auto file = open_log_file(prefix);
  if (!file) {
    // No log is there to say why: it goes where the service's own output goes.
    std::fprintf(stderr, "WARN velmora_host: log file not opened: %s\n", file.error().c_str());
    return base::Err("initializing rolling file appender failed");
  }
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
