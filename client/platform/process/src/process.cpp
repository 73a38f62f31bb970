#include "platform/process.h"

#include <poll.h>
#include <signal.h>
extern "C" {  // this glibc declares them without C linkage
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "base/error.h"

namespace platform {

base::Result<std::string> current_exe() {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return base::last_os_error("readlink /proc/self/exe");
  std::string path(buf.data(), static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

Process::~Process() { reset(); }

Process::Process(Process&& other) noexcept
    : fd_(other.fd_), pid_(other.pid_), child_(other.child_), reaped_(other.reaped_), exit_status_(other.exit_status_) {
  other.fd_ = -1;
  other.pid_ = 0;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    pid_ = other.pid_;
    child_ = other.child_;
    reaped_ = other.reaped_;
    exit_status_ = other.exit_status_;
    other.fd_ = -1;
    other.pid_ = 0;
  }
  return *this;
}

void Process::reset() {
  if (fd_ >= 0) {
    reap();
    ::close(fd_);
  }
  fd_ = -1;
  pid_ = 0;
}

base::Result<Process> Process::open(std::uint32_t pid) {
  if (pid == 0) return base::Err(base::os_error_text(ESRCH));
  int fd = ::pidfd_open(static_cast<pid_t>(pid), 0);
  if (fd < 0) return base::Err(base::os_error_text(errno));
  return Process(fd, pid, false);
}

Process Process::adopt_child(int pidfd, std::uint32_t pid) { return Process(pidfd, pid, true); }

void Process::reap() {
  if (!child_ || reaped_ || fd_ < 0) return;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
    reaped_ = true;
    exit_status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  }
}

bool Process::is_running() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  reap();
  return false;
}

base::Status Process::terminate() {
  if (fd_ < 0) return base::Err(base::os_error_text(EBADF));
  if (::pidfd_send_signal(fd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return base::Err(base::os_error_text(errno));
  return base::ok();
}

bool Process::wait_for_exit(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) {
      reap();
      return true;
    }
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace platform
