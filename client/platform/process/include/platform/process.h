#pragma once
// A process known by a pidfd. The pid alone is never trusted: once the process has ended and
// been reaped its number can name another process, the pidfd cannot.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace platform {

class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Opens a pidfd for a running process; fails when there is no such process.
  static base::Result<Process> open(std::uint32_t pid);
  // Takes over a pidfd of our own child (reaped when it ends).
  static Process adopt_child(int pidfd, std::uint32_t pid);

  bool valid() const { return fd_ >= 0; }
  std::uint32_t pid() const { return pid_; }
  int fd() const { return fd_; }

  // True while the process has not ended.
  bool is_running();
  // Kills the process (SIGKILL: it ends without a chance to refuse). Does not wait: a child
  // let go before it has ended is reaped by a thread of its own once it ends.
  base::Status terminate();
  // True when the process has ended within the time-out.
  bool wait_for_exit(std::chrono::milliseconds timeout);
  // The exit status once ended and reaped as our child: the exit code, or 128 + signal.
  int exit_status() const { return exit_status_; }

 private:
  Process(int fd, std::uint32_t pid, bool child) : fd_(fd), pid_(pid), child_(child) {}
  void reap();
  void reset();

  int fd_ = -1;
  std::uint32_t pid_ = 0;
  bool child_ = false;
  bool reaped_ = false;
  int exit_status_ = -1;
};

// How many children let go before their end are still to be reaped.
std::size_t children_left_to_reap();

// The running program's own file (/proc/self/exe). A file replaced while running reads as
// "path (deleted)"; the path is what counts, so that suffix is dropped.
base::Result<std::string> current_exe();

}  // namespace platform
