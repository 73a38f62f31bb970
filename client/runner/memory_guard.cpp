#include "memory_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/paths.h"

namespace runner {
namespace {

using namespace std::chrono_literals;

// "Name:   1234 kB" of /proc/self/status.
std::optional<std::uint64_t> status_kib(const std::string& text, const std::string& name) {
  auto at = text.find("\n" + name + ":");
  if (at == std::string::npos) return std::nullopt;
  at += name.size() + 2;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  std::uint64_t value = 0;
  bool any = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
}

}  // namespace

MemoryCounters process_counters() {
  MemoryCounters c;
  c.private_bytes = []() -> std::optional<std::uint64_t> {
    std::ifstream in("/proc/self/status");
    if (!in) return std::nullopt;
    std::string text = "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    auto anon = status_kib(text, "RssAnon");
    auto swap = status_kib(text, "VmSwap");
    if (!anon) return std::nullopt;
    return (*anon + swap.value_or(0)) * 1024;
  };
  c.handles = []() -> std::optional<std::uint32_t> {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) return std::nullopt;
    std::uint32_t n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      ++n;
    }
    return n > 0 ? n - 1 : 0;  // the listing's own descriptor
  };
  return c;
}

std::atomic<bool>& memory_guard_stop() {
  static std::atomic<bool> stop{false};
  return stop;
}

std::string memory_guard_line(const std::tm& t, std::uint64_t private_bytes, std::uint32_t handles) {
  char line[256];
  std::snprintf(line, sizeof line,
                "[%04u-%02u-%02u %02u:%02u:%02u] emergency exit: private=%llu bytes handles=%lu limits=%llu/%lu\n",
                static_cast<unsigned>(t.tm_year + 1900), static_cast<unsigned>(t.tm_mon + 1),
                static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour), static_cast<unsigned>(t.tm_min),
                static_cast<unsigned>(t.tm_sec), static_cast<unsigned long long>(private_bytes),
                static_cast<unsigned long>(handles), static_cast<unsigned long long>(kPrivateBytesLimit),
                static_cast<unsigned long>(kHandleLimit));
  return line;
}

void write_memory_guard_log(std::uint64_t private_bytes, std::uint32_t handles) {
  auto dir = platform::client_logs_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return;
  ::chmod(dir->c_str(), 0700);
  int fd = ::open((*dir / "memory-guard.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = memory_guard_line(local, private_bytes, handles);
  if (::write(fd, line.data(), line.size()) >= 0) ::fsync(fd);
  ::close(fd);
}

int memory_guard(const MemoryCounters& counters, const std::function<void(int)>& terminate) {
  auto& stop = memory_guard_stop();
  while (!stop.load()) {
    auto bytes = counters.private_bytes ? counters.private_bytes() : std::nullopt;
    auto handles = counters.handles ? counters.handles() : std::nullopt;
    if ((bytes && *bytes > kPrivateBytesLimit) || (handles && *handles > kHandleLimit)) {
      write_memory_guard_log(bytes.value_or(0), handles.value_or(0));
      if (terminate)
        terminate(kBreachExitCode);
      else
        ::_exit(kBreachExitCode);
      return 0;
    }
    for (int i = 0; i < 20 && !stop.load(); ++i) std::this_thread::sleep_for(100ms);
  }
  return 0;
}

}  // namespace runner
