#include "test_support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace test_support {

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions opts) : opts_(opts) {
  if (argv.empty()) return;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (opts_.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return;
  if (opts_.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) {
    if (in[0] >= 0) ::close(in[0]), ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts_.pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (opts_.pipe_stdout)
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else if (opts_.quiet_stdout)
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!opts_.stderr_file.empty())
    posix_spawn_file_actions_addopen(&fa, 2, opts_.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  else if (opts_.quiet_stderr)
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (opts_.own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (opts_.pipe_stdin) ::close(in[0]);
  if (opts_.pipe_stdout) ::close(out[1]);
  pid_ = pid;
  to_child_ = in[1];
  from_child_ = out[0];
}

ChildProcess::~ChildProcess() {
  stop();
  if (from_child_ >= 0) ::close(from_child_);
}

bool ChildProcess::write_line(const std::string& line) {
  std::lock_guard lk(write_mu_);
  if (to_child_ < 0) return false;
  std::string s = line + "\n";
  // A program that has ended makes the write fail with EPIPE; its SIGPIPE would end the test.
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  bool ok = true;
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(to_child_, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno == EPIPE && !sigismember(&before, SIGPIPE)) {
        const timespec now{};
        while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
        }
      }
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ok;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (from_child_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_child_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char tmp[4096];
    ssize_t n = ::read(from_child_, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ChildProcess::expect(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = status;
      pid_ = -1;  // never signal a number that may name another process now
      return status;
    }
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> ChildProcess::stop() {
  {
    std::lock_guard lk(write_mu_);
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }
  if (pid_ <= 0) return reaped_;
  const pid_t target = opts_.own_group ? -pid_ : pid_;
  if (opts_.terminate) ::kill(target, SIGTERM);
  std::optional<int> status = wait(opts_.grace);
  if (!status) {
    ::kill(target, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status = reaped_ = st;
  } else if (opts_.own_group) {
    ::kill(target, SIGKILL);  // helpers the program left behind in its group
  }
  pid_ = -1;
  return status;
}

}  // namespace test_support
