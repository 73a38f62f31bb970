#include "platform/child.h"

#include <fcntl.h>
#include <signal.h>
extern "C" {  // this glibc declares them without C linkage
#include <sys/pidfd.h>
}
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"

namespace platform {
namespace {

constexpr std::size_t kChildStack = 64 * 1024;

// What the child path reads; everything is built before the clone.
struct Exec {
  const char* path;
  char* const* argv;
  char* const* envp;
  const ChildSpec& spec;
  pid_t parent;
  int report_fd;
};

// Between clone and exec, in the parent's memory and on a stack of its own while the parent
// waits: system calls only, nothing that allocates, locks or writes the parent's data. The
// credentials change through raw system calls, which act on this task alone. Every signal is
// blocked on entry (the starting thread blocks them all), so the parent's handlers, which would
// run here, are replaced before any signal can come.
[[noreturn]] void child_path(const Exec& e) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::setsid();
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
  }
  if (e.spec.cgroup_procs_fd >= 0) (void)!::write(e.spec.cgroup_procs_fd, "0", 1);
  int err = 0;
  if (const auto& c = e.spec.credentials; c && (::syscall(SYS_setgroups, c->groups.size(), c->groups.data()) != 0 ||
                                                ::syscall(SYS_setresgid, c->gid, c->gid, c->gid) != 0 ||
                                                ::syscall(SYS_setresuid, c->uid, c->uid, c->uid) != 0)) {
    err = errno;
  } else {
    // After the credentials: changing them clears the parent-death signal. A parent that ended
    // before the signal was set is seen here, as we are someone else's child by then.
    if (e.spec.ends_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        err = errno;
        (void)!::write(e.report_fd, &err, sizeof err);
        ::_exit(127);
      }
      if (::getppid() != e.parent) ::_exit(127);
    }
    // Everything but the report pipe (close-on-exec) ends here.
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(e.report_fd) - 1u, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(e.report_fd) + 1u, ~0u, 0u);
    ::execve(e.path, e.argv, e.envp);
    err = errno;
  }
  (void)!::write(e.report_fd, &err, sizeof err);
  ::_exit(127);
}

base::Result<Process> clone_and_exec(const ChildSpec& spec) {
  if (spec.argv.empty()) return base::Err(base::os_error_text(EINVAL));
  std::vector<std::string> args = spec.argv, env = spec.env;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Err(base::os_error_text(errno));
  base::UniqueFd report_read(report[0]), report_write(report[1]);
  const Exec e{args[0].c_str(), argv.data(), envp.data(), spec, ::getpid(), report_write.get()};
  // As posix_spawn does: the child shares our memory until its exec (no copy of a large
  // process's page tables), and this thread waits until then.
  std::vector<char> stack(kChildStack);
  auto entry = [](void* arg) -> int { child_path(*static_cast<const Exec*>(arg)); };
  pid_t pid = ::clone(entry, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<Exec*>(&e));
  const int fork_err = errno;
  report_write.reset();
  if (pid < 0) return base::Err(base::os_error_text(fork_err));
  // The pipe closes at exec; an error number arrives only when the child never got there.
  int child_err = 0;
  ssize_t n;
  do n = ::read(report_read.get(), &child_err, sizeof child_err);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    ::waitpid(pid, nullptr, 0);
    return base::Err(base::os_error_text(child_err));
  }
  // Ours and not yet reaped, so its pid cannot have been reused.
  int fd = ::pidfd_open(pid, 0);
  if (fd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::Err("pidfd_open: " + base::os_error_text(err));
  }
  return Process::adopt_child(fd, static_cast<std::uint32_t>(pid));
}

// The one thread children are forked on. It is never ended: its end would be the signal for
// every child it started.
class ForkThread {
 public:
  ForkThread() {
    // Created with every signal blocked, so that no signal meant for the process lands here.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  base::Result<Process> run(const ChildSpec& spec) {
    if (!thread_.joinable()) return base::Err("no thread to start children on");
    std::packaged_task<base::Result<Process>()> task([&spec] { return clone_and_exec(spec); });
    auto done = task.get_future();
    {
      std::lock_guard l(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  [[noreturn]] void loop() {
    pthread_setname_np(pthread_self(), "child-starter");
    for (;;) {
      std::unique_lock l(mu_);
      cv_.wait(l, [this] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<base::Result<Process>()>> jobs_;
  std::thread thread_;
};

}  // namespace

base::Result<Process> start_child(const ChildSpec& spec) {
  // Made once and kept to the process's end (never destroyed, see above).
  static ForkThread* forks = new ForkThread;
  return forks->run(spec);
}

}  // namespace platform
