#include "main_host/stale_workers.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <unordered_map>

#include "base/error.h"
#include "logging/log.h"
#include "platform/process.h"
#include "log_target.h"

namespace main_host {
namespace {

constexpr std::string_view kDeleted = " (deleted)";

std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
bool parse_num(std::string_view s, T& out, int base) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string read_link(const std::filesystem::path& p) {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// The program file a process runs; a file replaced since it started still counts as its path.
std::string process_image(const std::filesystem::path& proc_root, std::uint32_t pid) {
  std::string exe = read_link(proc_root / std::to_string(pid) / "exe");
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

}  // namespace

std::vector<TcpSocketEntry> parse_proc_net_tcp(std::string_view text) {
  std::vector<TcpSocketEntry> out;
  std::size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (header) {  // the first line names the columns
      header = false;
      continue;
    }
    auto tok = split_ws(line);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (tok.size() < 10) continue;
    auto colon = tok[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    std::uint16_t port = 0;
    std::uint64_t inode = 0;
    if (!parse_num(tok[1].substr(colon + 1), port, 16) || !parse_num(tok[9], inode, 10)) continue;
    out.push_back({port, inode});
  }
  return out;
}

std::map<std::uint32_t, std::uint16_t> gamestream_port_owners(const std::filesystem::path& proc_root) {
  std::vector<TcpSocketEntry> sockets;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    // Kernel tables report no size, so they are read to their end.
    std::ifstream in(proc_root / table);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto part = parse_proc_net_tcp(text);
      sockets.insert(sockets.end(), part.begin(), part.end());
    }
  }
  // Sockets on examined ports by inode, then their owners from the fd tables.
  std::unordered_map<std::uint64_t, std::set<std::uint16_t>> wanted;
  std::set<std::pair<std::uint16_t, std::uint32_t>> port_pid;
  for (auto& s : sockets) {
    if (s.local_port < kGameStreamBasePort || (s.local_port - kGameStreamBasePort) % 1000 != 0 ||
        (s.local_port - kGameStreamBasePort) / 1000 >= kPortBlocks)
      continue;
    if (s.inode == 0)
      port_pid.insert({s.local_port, 0});
    else
      wanted[s.inode].insert(s.local_port);
  }
  std::set<std::uint64_t> found;
  if (!wanted.empty()) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(proc_root, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
      std::uint32_t pid = 0;
      if (!parse_num(it->path().filename().string(), pid, 10)) continue;
      std::error_code fec;
      for (auto fd = std::filesystem::directory_iterator(it->path() / "fd", fec);
           !fec && fd != std::filesystem::end(fd); fd.increment(fec)) {
        std::string target = read_link(fd->path());
        if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
        std::uint64_t inode = 0;
        if (!parse_num(std::string_view(target).substr(8, target.size() - 9), inode, 10)) continue;
        auto w = wanted.find(inode);
        if (w == wanted.end()) continue;
        found.insert(inode);
        for (auto port : w->second) port_pid.insert({port, pid});
      }
    }
  }
  for (auto& [inode, ports] : wanted)
    if (!found.count(inode))
      for (auto port : ports) port_pid.insert({port, 0});
  // Ascending ports: each process keeps the lowest port it was found on.
  std::map<std::uint32_t, std::uint16_t> owners;
  for (auto& [port, pid] : port_pid) owners.emplace(pid, port);
  return owners;
}

void terminate_stale_workers(const std::string& own_exe, const std::filesystem::path& proc_root) {
  std::error_code ec;
  if (!std::filesystem::exists(proc_root / "net/tcp", ec)) {
    VLOG_WARN(kLogTarget, "Could not inspect GameStream listener ownership: {}",
              base::os_error_text(ec ? ec.value() : ENOENT));
    return;
  }
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (auto& [pid, port] : gamestream_port_owners(proc_root)) {
    if (pid == self) continue;
    // Hold the process first, so the image checked and the process killed are one process.
    auto proc = platform::Process::open(pid);
    std::string image = proc ? process_image(proc_root, pid) : std::string();
    if (!proc || image.empty() || !proc->is_running()) {
      VLOG_WARN(kLogTarget, "GameStream port {} is owned by PID {}, but its image could not be verified", port, pid);
      continue;
    }
    if (image != own_exe) {
      VLOG_WARN(kLogTarget, "GameStream port {} belongs to another application: {} (PID {})", port, image, pid);
      continue;
    }
    VLOG_WARN(kLogTarget, "Reclaiming GameStream port {} from stale host worker PID {}", port, pid);
    if (auto st = proc->terminate(); !st) {
      VLOG_ERROR(kLogTarget, "Failed to terminate stale host worker PID {}: {}", pid, st.error());
      continue;
    }
    if (proc->wait_for_exit(std::chrono::milliseconds(5000)))
      VLOG_INFO(kLogTarget, "Stale host worker PID {} exited", pid);
    else
      VLOG_ERROR(kLogTarget, "Stale host worker PID {} did not exit within 5 seconds", pid);
  }
}

}  // namespace main_host
