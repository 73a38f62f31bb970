#pragma once
// Finding running programs of one user and ending them. A process is named by its pid together
// with its start time; it is ended through a pidfd opened before its identity is checked again,
// so a pid that has been recycled since it was listed is never signalled.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;                 // the real uid
  std::string exe_name;          // file name of the executable; empty when it cannot be read
  std::string comm;              // the kernel's command name
  std::uint64_t start_time = 0;  // clock ticks after boot
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Processes of real uid `uid` whose executable's file name, or command name, is `name`.
  virtual std::vector<ProcessInfo> find(std::string_view name, uid_t uid) = 0;
  // Direct children of `parent` with the parent's real uid.
  virtual std::vector<ProcessInfo> children_of(const ProcessInfo& parent) = 0;
  // Sends SIGKILL to the process `p` names, and to no other; does not wait for its end.
  virtual base::Status kill(const ProcessInfo& p) = 0;
};

// The real table, read from /proc (another root for tests of the parsing only).
class ProcProcesses final : public Processes {
 public:
  explicit ProcProcesses(std::filesystem::path proc_root = "/proc") : root_(std::move(proc_root)) {}
  std::vector<ProcessInfo> find(std::string_view name, uid_t uid) override;
  std::vector<ProcessInfo> children_of(const ProcessInfo& parent) override;
  base::Status kill(const ProcessInfo& p) override;

 private:
  std::filesystem::path root_;
};

// One process's entry, read from <proc_root>/<pid>; an error when it has gone or cannot be read.
base::Result<ProcessInfo> read_process_info(const std::filesystem::path& proc_root, pid_t pid);

}  // namespace platform
