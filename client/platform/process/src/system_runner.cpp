#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/unique_fd.h"
#include "platform/command_runner.h"

extern char** environ;

namespace platform {

base::Status validate_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Err("empty command line");
  if (argv[0].empty() || argv[0][0] != '/') return base::Err("program path is not absolute: " + argv[0]);
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return base::Err("argument contains a NUL byte");
  }
  return base::ok();
}

std::string systemctl_path() {
  const char* v = std::getenv(kSystemctlEnv);
  if (v && v[0] == '/') return v;
  return "/usr/bin/systemctl";
}
namespace {

// One captured stream: keeps up to `max` bytes and drops the rest.
struct Capture {
  base::UniqueFd fd;
  std::string* text;
  bool* truncated;
  std::size_t max;

  // Reads what is available; false once the pipe reached end of file or failed.
  bool drain() {
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        std::size_t room = max > text->size() ? max - text->size() : 0;
        std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        text->append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.reset();
      return false;
    }
  }
};

// Standard input and output as the caller adds them, then: no other descriptor of ours, default
// signal handling, an empty signal mask, a process group of its own.
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  int spawn(pid_t& pid, const std::vector<std::string>& argv, char** env) {
    // Descriptors that some library opened without close-on-exec must not leak either.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), env);
  }
};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True once the child has ended; it is left unreaped.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

base::Result<CommandResult> SystemRunner::run(const std::vector<std::string>& argv, const CommandOptions& options) {
  VR_TRY_STATUS(validate_argv(argv));
  const std::string& program = argv[0];

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::last_os_error("pipe2");
  base::UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return base::last_os_error("pipe2");
  base::UniqueFd err_r(err[0]), err_w(err[1]);

  SpawnActions sp;
  posix_spawn_file_actions_addopen(&sp.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sp.fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&sp.fa, err_w.get(), 2);
  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = sp.spawn(pid, argv, env);
  out_w.reset();
  err_w.reset();
  if (rc != 0) return base::os_error("posix_spawn " + program, rc);

  base::UniqueFd pidfd(pidfd_open(pid));
  CommandResult result;
  Capture caps[2] = {{std::move(out_r), &result.stdout_text, &result.stdout_truncated, options.max_output},
                     {std::move(err_r), &result.stderr_text, &result.stderr_truncated, options.max_output}};
  for (auto& c : caps) ::fcntl(c.fd.get(), F_SETFL, ::fcntl(c.fd.get(), F_GETFL) | O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool exited = false;
  while (true) {
    if (!exited) exited = has_exited(pid);
    if (exited) {
      // What the program wrote is in the pipes by now; a grandchild holding them open
      // must not keep us waiting.
      for (auto& c : caps) {
        if (c.fd) c.drain();
      }
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(pid);
      return base::Err(program + ": timed out after " + std::to_string(options.timeout.count()) + " ms");
    }
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[4];
    int n = 0;
    for (auto& c : caps) {
      if (c.fd) fds[n++] = {c.fd.get(), POLLIN, 0};
    }
    const int cancel_at = options.cancel_fd >= 0 ? n : -1;
    if (cancel_at >= 0) fds[n++] = {options.cancel_fd, POLLIN, 0};
    if (pidfd) {
      fds[n++] = {pidfd.get(), POLLIN, 0};
    } else {
      wait_ms = std::min<long long>(wait_ms, 20);  // no pidfd: look for the exit now and then
    }
    if (n == 0) {
      ::poll(nullptr, 0, static_cast<int>(wait_ms));
      continue;
    }
    int p = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    if (p < 0 && errno != EINTR) {
      int e = errno;
      ::kill(-pid, SIGKILL);
      reap(pid);
      return base::os_error("poll", e);
    }
    if (cancel_at >= 0 && p > 0 && (fds[cancel_at].revents & POLLIN)) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(pid);
      return base::Err(program + ": cancelled");
    }
    for (auto& c : caps) {
      if (c.fd) c.drain();
    }
  }

  int status = reap(pid);
  if (status < 0) return base::last_os_error("waitpid " + program);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

base::Result<InputProgram> spawn_with_input(const std::vector<std::string>& argv) {
  VR_TRY_STATUS(validate_argv(argv));
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::last_os_error("pipe2");
  base::UniqueFd in_r(in[0]), in_w(in[1]);
  SpawnActions sp;
  posix_spawn_file_actions_adddup2(&sp.fa, in_r.get(), 0);
  posix_spawn_file_actions_addopen(&sp.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&sp.fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = sp.spawn(pid, argv, environ);
  in_r.reset();
  if (rc != 0) return base::os_error("posix_spawn " + argv[0], rc);
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);  // still our unreaped child: the number is its own
    reap(pid);
    return base::os_error("pidfd_open " + argv[0], e);
  }
  return InputProgram{Process::adopt_child(pidfd, static_cast<std::uint32_t>(pid)), std::move(in_w)};
}

}  // namespace platform
