// The runner's memory guard: a thread that watches the process's own private memory and open
// handles and, past either limit, writes one line to memory-guard.log and ends the process at
// once with its own exit code.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace runner {

inline constexpr std::uint64_t kPrivateBytesLimit = 1'073'741'824;  // passed only when greater
inline constexpr std::uint32_t kHandleLimit = 20000;
// 0xE0000001 does not fit an exit status; 225 (0xE1) stands for it (README).
inline constexpr int kBreachExitCode = 225;

// What the guard measures; each query may fail on its own (nullopt).
struct MemoryCounters {
  std::function<std::optional<std::uint64_t>()> private_bytes;
  std::function<std::optional<std::uint32_t>()> handles;
};

// RssAnon + VmSwap of /proc/self/status in bytes; the entries of /proc/self/fd.
MemoryCounters process_counters();

// Set once after the event loop; the guard returns at its next check.
std::atomic<bool>& memory_guard_stop();

// The thread body: checks, then 20 pauses of 100 ms testing the stop flag, until stopped or a
// limit is passed; then the log line and `terminate` (by default _exit, no clean-up).
int memory_guard(const MemoryCounters& counters, const std::function<void(int)>& terminate = {});

// "[YYYY-MM-DD hh:mm:ss] emergency exit: private=... bytes handles=... limits=1073741824/20000\n"
std::string memory_guard_line(const std::tm& local, std::uint64_t private_bytes, std::uint32_t handles);
// Appends the line to memory-guard.log in the client's log folder; every failure is silent.
void write_memory_guard_log(std::uint64_t private_bytes, std::uint32_t handles);

}  // namespace runner
