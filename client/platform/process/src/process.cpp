#include "platform/process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
extern "C" {  // this glibc declares them without C linkage
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"

namespace platform {
namespace {

// Children let go before they ended: one thread waits on their pidfds and reaps each as it
// ends, so that none stays a zombie under a long-lived parent.
class Reaper {
 public:
  // Never destroyed: a child may be let go while the process exits.
  static Reaper& instance() {
    static Reaper* r = new Reaper;
    return *r;
  }

  // Takes over the pidfd of a child that may still run.
  void hand_over(int pidfd) {
    std::lock_guard l(mu_);
    if (!started_ && !start()) {
      // Without the thread the reap waits here; a child that was sent SIGKILL ends at once.
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
      }
      ::close(pidfd);
      return;
    }
    waiting_.push_back(pidfd);
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // The children it has still to reap (tests).
  std::size_t waiting() {
    std::lock_guard l(mu_);
    return waiting_.size();
  }

 private:
  bool start() {
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    // Created with every signal blocked, as the fork thread is: no signal meant for the process
    // lands on it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool made = true;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      made = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    started_ = made;
    return made;
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      {
        std::lock_guard l(mu_);
        for (int fd : waiting_) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        std::uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
      std::lock_guard l(mu_);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        siginfo_t info{};
        (void)::waitid(P_PIDFD, static_cast<id_t>(fds[i].fd), &info, WEXITED | WNOHANG);
        ::close(fds[i].fd);
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), fds[i].fd));
      }
    }
  }

  std::mutex mu_;
  std::vector<int> waiting_;
  int wake_ = -1;
  bool started_ = false;
};

}  // namespace

std::size_t children_left_to_reap() { return Reaper::instance().waiting(); }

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
    // A child still running (or just killed) is reaped when it ends, never left a zombie.
    if (child_ && !reaped_) {
      Reaper::instance().hand_over(fd_);
    } else {
      ::close(fd_);
    }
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
