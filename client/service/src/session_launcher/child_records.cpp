#include "session_launcher/child_records.h"

#include <charconv>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "logging/log.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "session_launcher/session_launcher.h"

namespace session_launcher {
namespace fs = std::filesystem;
namespace {

// "<start time> <uid> <program name>"
std::string record_text(const platform::ProcessInfo& p) {
  return fmt::format("{} {} {}\n", p.start_time, p.uid, p.exe_name);
}

std::optional<platform::ProcessInfo> parse_record(const fs::path& file) {
  pid_t pid = 0;
  const std::string name = file.filename().string();
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  auto text = platform::read_regular_file(file, 4096);
  if (!text) return std::nullopt;
  platform::ProcessInfo p;
  p.pid = pid;
  std::istringstream in(*text);
  if (!(in >> p.start_time >> p.uid >> p.exe_name)) return std::nullopt;
  return p;
}

bool same_process(const platform::ProcessInfo& now, const platform::ProcessInfo& recorded) {
  return now.start_time == recorded.start_time && now.uid == recorded.uid && !now.exe_name.empty() &&
         now.exe_name == recorded.exe_name;
}

std::mutex& records_mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<ChildRecords>& current_records() {
  static std::shared_ptr<ChildRecords> records;
  return records;
}

}  // namespace

ChildRecords::ChildRecords(fs::path dir, fs::path proc_root) : dir_(std::move(dir)), proc_root_(std::move(proc_root)) {}

base::Status ChildRecords::add(std::uint32_t pid) {
  std::lock_guard l(mu_);
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto recorded = parse_record(it->path());
    auto now = recorded ? platform::read_process_info(proc_root_, recorded->pid)
                        : base::Result<platform::ProcessInfo>(base::Err("not a record"));
    if (!now || !same_process(*now, *recorded)) fs::remove(it->path(), ec);
  }
  VR_TRY(platform::ProcessInfo info, platform::read_process_info(proc_root_, static_cast<pid_t>(pid)));
  return platform::write_file_atomic(dir_ / std::to_string(pid), record_text(info), 0600);
}

std::vector<platform::ProcessInfo> ChildRecords::end_left_over(std::chrono::milliseconds wait) {
  std::lock_guard l(mu_);
  std::vector<platform::ProcessInfo> ended;
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    files.push_back(it->path());
  for (const auto& file : files) {
    auto recorded = parse_record(file);
    fs::remove(file, ec);
    if (!recorded) continue;
    // Held first: from here on the pidfd names one process, whatever happens to the number.
    auto proc = platform::Process::open(static_cast<std::uint32_t>(recorded->pid));
    if (!proc) continue;
    auto now = platform::read_process_info(proc_root_, recorded->pid);
    if (!now || !same_process(*now, *recorded)) continue;
    if (auto st = proc->terminate(); !st) {
      VLOG_WARN(kLogTarget, "Could not end PID {} ({}) left by an earlier instance: {}", recorded->pid,
                recorded->exe_name, st.error());
      continue;
    }
    if (proc->wait_for_exit(wait))
      VLOG_INFO(kLogTarget, "Ended PID {} ({}) left by an earlier instance", recorded->pid, recorded->exe_name);
    else
      VLOG_WARN(kLogTarget, "PID {} ({}) left by an earlier instance did not end within {} ms", recorded->pid,
                recorded->exe_name, wait.count());
    ended.push_back(*now);
  }
  return ended;
}

void keep_child_records(const std::string& role) {
  std::shared_ptr<ChildRecords> records;
  auto made = platform::ensure_runtime_dir();
  if (made) {
    const fs::path dir = *made / "children" / role;
    auto parent = platform::ensure_private_dir(*made / "children", 0700);
    auto own = parent ? platform::ensure_private_dir(dir, 0700) : parent;
    if (own) {
      records = std::make_shared<ChildRecords>(dir);
    } else {
      VLOG_WARN(kLogTarget, "Child records folder unusable, children are not recorded: {}", own.error());
    }
  } else {
    VLOG_WARN(kLogTarget, "Runtime folder unusable, children are not recorded: {}", made.error());
  }
  if (records) (void)records->end_left_over(std::chrono::seconds(5));
  std::lock_guard l(records_mu());
  current_records() = std::move(records);
}

void record_child(std::uint32_t pid) {
  std::shared_ptr<ChildRecords> records;
  {
    std::lock_guard l(records_mu());
    records = current_records();
  }
  if (!records) return;
  if (auto st = records->add(pid); !st) VLOG_WARN(kLogTarget, "Child PID {} not recorded: {}", pid, st.error());
}

}  // namespace session_launcher
