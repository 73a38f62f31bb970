#include "main_host/logging_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.h"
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

base::Status prepare_log_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  bool created = ::mkdir(dir.c_str(), 0755) == 0;
  if (!created && errno != EEXIST) return base::last_os_error("mkdir " + dir.string());
  // Checked and repaired through the opened folder, so a link swapped in is never acted on.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return base::Err(dir.string() + ": not a folder");
    return base::last_os_error("open " + dir.string());
  }
  base::Status result = base::ok();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result = base::last_os_error("fstat " + dir.string());
  } else if (::geteuid() == 0) {
    // Whoever else owns or may write into it could plant names there for root to write to.
    if (st.st_uid != 0 && ::fchown(fd, 0, 0) != 0) result = base::last_os_error("chown " + dir.string());
    if (result && (created || (st.st_mode & 07777 & ~0755) != 0) && ::fchmod(fd, 0755) != 0)
      result = base::last_os_error("chmod " + dir.string());
  } else if (created && ::fchmod(fd, 0755) != 0) {
    result = base::last_os_error("chmod " + dir.string());
  }
  ::close(fd);
  return result;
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
  // A folder that cannot be made, is a link or cannot be made ours is not written into.
  if (!prepare_log_dir(dir)) return base::Err("initializing rolling file appender failed");
  auto sink = logging::DailyFileSink::open(dir, std::string(prefix), false);
  if (!sink) return base::Err("initializing rolling file appender failed");
  return install({*sink});
}

base::Status init_logging(bool console) {
  if (!console) return init_file_logging(kServiceLogPrefix);
  return install({logging::console_sink(true)});
}

}  // namespace main_host
