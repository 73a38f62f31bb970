#include "platform/user_files.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/error.h"
#include "platform/fs.h"

namespace platform {
namespace {

// The raw calls: glibc's setgroups changes every thread of the process, the system call only
// the calling one, which is the point here.
long sys_setgroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}
// setfsuid reports the previous value and never fails visibly; asking again with -1 tells
// whether the change took.
bool set_fsuid(uid_t uid) {
  ::syscall(SYS_setfsuid, uid);
  return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == uid;
}
bool set_fsgid(gid_t gid) {
  ::syscall(SYS_setfsgid, gid);
  return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) == gid;
}

// The thread's own groups, read when the thread first switches.
thread_local std::optional<std::vector<gid_t>> own_groups;

// Capabilities of the calling thread alone (the raw calls, as glibc has no wrapper).
using CapSets = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;
bool get_caps(CapSets& sets) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &h, sets.data()) == 0;
}
bool set_caps(const CapSets& sets) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &h, sets.data()) == 0;
}
// The thread's own sets, read when the thread first switches; the permitted set stays, so the
// effective one can be taken back afterwards.
thread_local std::optional<CapSets> own_caps;

// Root's capabilities would still pass the kernel's other checks as the user (CAP_SYS_RESOURCE
// writes into the blocks kept for root, CAP_SYS_ADMIN past file limits): none is effective
// while the thread acts as someone, and this is read back like the fsuid.
bool drop_effective_caps() {
  CapSets sets{};
  if (!get_caps(sets)) return false;
  if (!own_caps) own_caps = sets;
  for (auto& s : sets) s.effective = 0;
  if (!set_caps(sets)) return false;
  CapSets now{};
  if (!get_caps(now)) return false;
  for (const auto& s : now)
    if (s.effective != 0) return false;
  return true;
}

}  // namespace

base::Result<UserIdentity> identity_for_uid(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0) return base::os_error("getpwuid_r", rc);
  if (!found) return base::Err(base::ErrorKind::not_found, "no user with uid " + std::to_string(uid));
  UserIdentity who;
  who.uid = pw.pw_uid;
  who.gid = pw.pw_gid;
  who.name = pw.pw_name ? pw.pw_name : "";
  who.home = pw.pw_dir ? pw.pw_dir : "";
  int n = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  while (::getgrouplist(who.name.c_str(), who.gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size())) n = static_cast<int>(groups.size()) * 2;
    groups.resize(static_cast<std::size_t>(n));
  }
  groups.resize(static_cast<std::size_t>(n));
  who.groups = std::move(groups);
  return who;
}

base::Status become_fs_user(const UserIdentity& who) {
  if (::geteuid() != 0) {
    // Without root there is nothing to switch to but oneself.
    if (who.uid == ::geteuid()) return base::ok();
    return base::Err(base::ErrorKind::access_denied, "cannot act as uid " + std::to_string(who.uid) + " without root");
  }
  if (!own_groups) {
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> g(static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0 && ::getgroups(n, g.data()) < 0) g.clear();
    own_groups = std::move(g);
  }
  if (sys_setgroups(who.groups) != 0) return base::last_os_error("setgroups");
  if (!set_fsgid(who.gid)) return base::Err(base::ErrorKind::access_denied, "setfsgid failed");
  if (!set_fsuid(who.uid)) return base::Err(base::ErrorKind::access_denied, "setfsuid failed");
  if (who.uid != 0 && !drop_effective_caps())
    return base::Err(base::ErrorKind::access_denied, "dropping capabilities failed");
  return base::ok();
}

void restore_fs_identity() {
  if (::geteuid() != 0 && ::syscall(SYS_setfsuid, static_cast<uid_t>(-1)) == static_cast<long>(::geteuid())) return;
  // First the capabilities: giving the groups back needs CAP_SETGID.
  if (own_caps) (void)set_caps(*own_caps);
  set_fsuid(::geteuid());
  set_fsgid(::getegid());
  if (own_groups) (void)sys_setgroups(*own_groups);
}

std::optional<std::filesystem::path> parse_user_dirs(std::string_view text, const std::filesystem::path& home) {
  std::optional<std::filesystem::path> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view key = "XDG_DESKTOP_DIR=";
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    std::string_view v = line.substr(1, line.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      value.push_back(v[i]);
    }
    std::filesystem::path p;
    if (value == "$HOME" || value == "$HOME/") {
      continue;  // the desktop as the home folder itself means "no desktop folder"
    } else if (value.starts_with("$HOME/")) {
      p = home / value.substr(6);
    } else if (value.starts_with("/")) {
      p = value;
    } else {
      continue;
    }
    bool parent = false;
    for (const auto& c : p) parent = parent || c == "..";
    if (parent) continue;  // ".." is not followed out of what the file says
    out = p;               // the last valid line counts, as the shell reading the file would see it
  }
  return out;
}

std::filesystem::path xdg_desktop_dir(const UserIdentity& who) {
  auto text = read_regular_file_if_exists(who.home / ".config" / "user-dirs.dirs", 64 * 1024);
  if (text.ok() && *text) {
    if (auto p = parse_user_dirs(**text, who.home)) return *p;
  }
  return who.home / "Desktop";
}

UserFileThread::UserFileThread() : thread_([this] { loop(); }) {}

UserFileThread::~UserFileThread() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void UserFileThread::post(std::function<void()> job) {
  {
    std::lock_guard l(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void UserFileThread::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace platform
