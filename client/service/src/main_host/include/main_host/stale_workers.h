#pragma once
// Reclaiming the GameStream HTTPS ports from workers left over by an earlier run of the service.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace main_host {

inline constexpr std::uint16_t kGameStreamBasePort = 47989;
inline constexpr int kPortBlocks = 16;

struct TcpSocketEntry {
  std::uint16_t local_port = 0;
  std::uint64_t inode = 0;  // 0: no owning socket (e.g. TIME_WAIT)
};

// The entries of a /proc/net/tcp or tcp6 table; malformed lines are skipped.
std::vector<TcpSocketEntry> parse_proc_net_tcp(std::string_view text);

// Process id → the lowest examined port it holds. A socket whose owner cannot be found counts
// for process id 0.
std::map<std::uint32_t, std::uint16_t> gamestream_port_owners(const std::filesystem::path& proc_root);

// Terminates every owner of a GameStream HTTPS port that runs `own_exe`, reports the others.
void terminate_stale_workers(const std::string& own_exe, const std::filesystem::path& proc_root = "/proc");

}  // namespace main_host
