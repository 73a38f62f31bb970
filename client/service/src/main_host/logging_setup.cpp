#include "main_host/logging_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::geteuid() == 0) {
    // Whoever else owns it could plant names there for root to write to: it becomes root's,
    // through the opened folder so a link swapped in is never acted on.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      base::Status owned = base::ok();
      if (::fstat(fd, &st) != 0) owned = base::last_os_error("fstat " + dir.string());
      else if (st.st_uid != 0 && ::fchown(fd, 0, 0) != 0) owned = base::last_os_error("chown " + dir.string());
      ::close(fd);
      VR_TRY_STATUS(owned);
    }
  }
  return platform::ensure_private_dir(dir, 0755, platform::DirLink::replace);
}

namespace {

base::Status install(std::vector<logging::SinkPtr> sinks) {
  if (!logging::install(select_log_filter(), std::move(sinks)))
    return base::Err("failed to set global default subscriber");
  return base::ok();
}

}  // namespace

base::Result<LogFile> open_log_file(std::string_view prefix) {
  VR_TRY(platform::DirMade product, platform::ensure_product_dir());
  VR_TRY(platform::DirMade made, prepare_log_dir(log_dir()));
  if (product == platform::DirMade::replaced_link) made = product;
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
