#pragma once
// The root children a process started, one file each in a folder of their own, so that the
// next instance can end those a dead one left behind (a child of ours ends with us, but one of
// an earlier build, or one whose parent was stopped and never resumed, may not). A record names
// a child by pid, start time, program name and uid; only a process that still matches all four
// is ended, so a pid the system gave to another process since is never touched.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/processes.h"

namespace session_launcher {

class ChildRecords {
 public:
  // `dir` must exist and be ours alone; `proc_root` is /proc but for tests of the parsing.
  explicit ChildRecords(std::filesystem::path dir, std::filesystem::path proc_root = "/proc");

  // Records a running child; the records of children that have ended are dropped first.
  base::Status add(std::uint32_t pid);
  // Ends every recorded process that still matches its record, waiting up to `wait` for each
  // to be gone (so its sockets and locks are free after), and forgets all records. Returns the
  // processes it ended.
  std::vector<platform::ProcessInfo> end_left_over(std::chrono::milliseconds wait);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_, proc_root_;
  std::mutex mu_;
};

// Where this process keeps its records: <runtime folder>/children/<role>, made root-only when
// missing. The previous instance's left-overs there are ended first; from then on every child
// launch_in_session starts is recorded. Without a usable folder nothing is recorded (logged).
void keep_child_records(const std::string& role);
// Records a child in this process's records; nothing before keep_child_records.
void record_child(std::uint32_t pid);

}  // namespace session_launcher
