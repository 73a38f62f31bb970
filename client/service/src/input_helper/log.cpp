// The input helper's own log file: one open-append-close per line, so other instances can
// append to it too, and a copy of each line on standard error.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/ascii.h"
#include "input_helper/input_helper.h"

namespace input_helper {

namespace {

std::filesystem::path& path_cell() {
  static std::filesystem::path p;
  return p;
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point at, std::string_view text) {
  auto since = at.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("[{}.{:03}] [INPUT] {}\n", stamp, ms, text);
}

void write_log_line(const std::filesystem::path& path, std::string_view text) {
  std::string line = format_log_line(std::chrono::system_clock::now(), text);
  std::string err_copy = std::string(base::trim(line)) + "\n";
  (void)!::write(STDERR_FILENO, err_copy.data(), err_copy.size());
  if (path.empty()) return;
  // Never through a link, and only into a regular file (a FIFO must not block us).
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void set_log_path(std::filesystem::path path) {
  if (path_cell().empty()) path_cell() = std::move(path);
}

const std::filesystem::path& log_path() { return path_cell(); }

void log(std::string_view text) {
  if (path_cell().empty()) return;
  write_log_line(path_cell(), text);
}

}  // namespace input_helper
