#include "platform/processes.h"

#include <fcntl.h>
#include <signal.h>
extern "C" {  // this glibc declares them without C linkage
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/error.h"
#include "base/unique_fd.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxProcFile = 64 * 1024;
constexpr std::string_view kDeleted = " (deleted)";

// Files under /proc report no size: read to their end, within a bound.
base::Result<std::string> read_proc_file(const fs::path& p) {
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::last_os_error("open " + p.string());
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      return base::os_error("read " + p.string(), e);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > kMaxProcFile) break;
  }
  return out;
}

template <class T>
bool parse_num(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto start = s.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    auto end = s.find_first_of(" \t\n");
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end);
  }
  return out;
}

// The executable's file name; a file replaced since the start still counts by its name.
std::string exe_name(const fs::path& dir) {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink((dir / "exe").c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<std::size_t>(n));
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return fs::path(path).filename().string();
}

template <class Pred>
std::vector<ProcessInfo> scan(const fs::path& root, Pred&& keep) {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    pid_t pid = 0;
    if (!parse_num(it->path().filename().string(), pid) || pid <= 0) continue;
    auto info = read_process_info(root, pid);  // one that ended meanwhile is skipped
    if (info && keep(*info)) out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace

base::Result<ProcessInfo> read_process_info(const fs::path& proc_root, pid_t pid) {
  const fs::path dir = proc_root / std::to_string(pid);
  ProcessInfo info;
  info.pid = pid;

  VR_TRY(std::string stat, read_proc_file(dir / "stat"));
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so it ends at the
  // last ')'.
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return base::Err(dir.string() + "/stat: unexpected format");
  info.comm = stat.substr(open + 1, close - open - 1);
  auto fields = split_spaces(std::string_view(stat).substr(close + 1));
  // fields[0] is the state (field 3), fields[1] the parent (4), fields[19] the start time (22).
  if (fields.size() < 20 || !parse_num(fields[1], info.ppid) || !parse_num(fields[19], info.start_time))
    return base::Err(dir.string() + "/stat: unexpected format");

  VR_TRY(std::string status, read_proc_file(dir / "status"));
  bool have_uid = false;
  std::string_view rest = status;
  while (!rest.empty() && !have_uid) {
    auto line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (!line.starts_with("Uid:")) continue;
    auto ids = split_spaces(line.substr(4));  // real, effective, saved, file system
    have_uid = !ids.empty() && parse_num(ids[0], info.uid);
  }
  if (!have_uid) return base::Err(dir.string() + "/status: no real uid");

  info.exe_name = exe_name(dir);
  return info;
}

std::vector<ProcessInfo> ProcProcesses::find(std::string_view name, uid_t uid) {
  if (name.empty()) return {};
  return scan(root_, [&](const ProcessInfo& p) { return p.uid == uid && (p.exe_name == name || p.comm == name); });
}

std::vector<ProcessInfo> ProcProcesses::children_of(const ProcessInfo& parent) {
  return scan(root_, [&](const ProcessInfo& p) { return p.ppid == parent.pid && p.uid == parent.uid; });
}

base::Status ProcProcesses::kill(const ProcessInfo& p) {
  if (p.pid <= 0) return base::Err(base::os_error_text(ESRCH));
  // Held first: from here on the pidfd names one process, whatever happens to the number.
  base::UniqueFd fd(::pidfd_open(p.pid, 0));
  if (!fd) return base::Err(base::os_error_text(errno));
  auto now = read_process_info(root_, p.pid);
  if (!now || now->start_time != p.start_time || now->uid != p.uid || now->exe_name != p.exe_name)
    return base::Err("PID " + std::to_string(p.pid) + " no longer names the process found");
  int rc = ::pidfd_send_signal(fd.get(), SIGKILL, nullptr, 0);
  int err = errno;
  fd.reset();
  // Ended on its own since the check: there is nothing left to end.
  if (rc != 0 && err != ESRCH) return base::Err(base::os_error_text(err));
  return base::ok();
}

}  // namespace platform
