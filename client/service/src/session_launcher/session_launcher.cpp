#include "session_launcher/session_launcher.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
extern "C" {  // this glibc declares them without C linkage
#include <sys/pidfd.h>
}
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "platform/child.h"
#include "platform/net/outbound.h"
#include "platform/x11/reach.h"
#include "session_launcher/child_records.h"
#include "session_launcher/worker_home.h"

namespace session_launcher {
namespace {

// The product's own variables, set by whoever installed the service (root), never by the
// session's user. TEMP stays with the worker only: the service's temporary folder may be one
// the user cannot enter. So do the network settings, which only the worker reads (a LAN-only
// host's probe address among them), and the system bus the service was given: the worker asks
// the same logind for the console session its input helper runs in.
constexpr std::array<std::string_view, 9> kWorkerProductVars = {"ProgramData",
                                                                "TEMP",
                                                                "COMPUTERNAME",
                                                                "VELMORA_RUNTIME_DIR",
                                                                logging::kFilterEnv,
                                                                platform::net::kOutboundProbeEnv,
                                                                platform::net::kStunHost1Env,
                                                                platform::net::kStunHost2Env,
                                                                "DBUS_SYSTEM_BUS_ADDRESS"};
constexpr std::array<std::string_view, 4> kUserProductVars = {"ProgramData", "COMPUTERNAME", "VELMORA_RUNTIME_DIR",
                                                              logging::kFilterEnv};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

bool only_chars(std::string_view s, std::string_view extra) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// LANG, LANGUAGE and LC_* with a plain locale name ("de_DE.UTF-8", "C", "en_GB:en"). A value
// with a slash would name a locale folder of the caller's choice.
bool simple_locale(std::string_view name, std::string_view value) {
  bool locale_name = name == "LANG" || name == "LANGUAGE" ||
                     (name.size() > 3 && name.substr(0, 3) == "LC_" && only_chars(name.substr(3), "_"));
  return locale_name && value.size() <= 64 && only_chars(value, name == "LANGUAGE" ? "._@-:" : "._@-");
}

// An absolute path of plain characters: safe to put into PULSE_SERVER and a D-Bus address,
// whose syntax gives ',', ';', '=' and ':' meanings.
bool plain_path(std::string_view p) {
  return !p.empty() && p[0] == '/' && only_chars(p, "/._-") && p.find("..") == std::string_view::npos;
}

template <std::size_t N>
void keep_from_caller(std::vector<std::string>& env, const char* const* caller_env,
                      const std::array<std::string_view, N>& product_vars) {
  for (auto p = caller_env; p && *p; ++p) {
    std::string_view entry(*p);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = entry.substr(0, eq);
    if (listed(product_vars, name) || simple_locale(name, entry.substr(eq + 1))) env.emplace_back(entry);
  }
}

}  // namespace

base::Result<UserAccount> user_for_session(platform::SessionSource& sessions, const std::string& session_id) {
  auto info = sessions.session(session_id);
  if (!info || !info->uid) return base::Err(fmt::format("No user logged on to session {}", session_id));
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(*info->uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || !found)
    return base::Err(fmt::format("No account for user {} of session {}: {}", *info->uid, session_id,
                                 base::os_error_text(rc != 0 ? rc : ENOENT)));
  return UserAccount{found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir,
                     found->pw_shell ? found->pw_shell : ""};
}

const char* gst_system_plugin_dir() { return VELMORA_GST_PLUGIN_DIR; }

std::vector<std::string> worker_environment(const platform::SessionInfo& session, const WorkerFiles& files,
                                            const char* const* caller_env) {
  std::vector<std::string> env;
  env.push_back(std::string("PATH=") + kSystemPath);
  env.push_back("HOME=" + files.home);
  // GStreamer looks for plugins in HOME and in its path variables; as root it loads only the
  // system's, and keeps its registry in the worker's home.
  const std::string plugins = gst_system_plugin_dir();
  const std::string registry = files.home + "/.cache/gstreamer-1.0/registry.bin";
  for (const char* name : {"GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0"})
    env.push_back(std::string(name) + "=" + plugins);
  for (const char* name : {"GST_REGISTRY", "GST_REGISTRY_1_0"}) env.push_back(std::string(name) + "=" + registry);
  if (!session.display.empty()) env.push_back("DISPLAY=" + session.display);
  if (!files.xauthority.empty()) env.push_back("XAUTHORITY=" + files.xauthority);
  // Audio capture speaks to the session's sound server, and to nothing else of the session.
  if (plain_path(session.runtime_dir)) env.push_back("PULSE_SERVER=unix:" + session.runtime_dir + "/pulse/native");
  keep_from_caller(env, caller_env, kWorkerProductVars);
  return env;
}

std::vector<std::string> user_environment(const platform::SessionInfo& session, const UserAccount& user,
                                          const char* const* caller_env) {
  std::vector<std::string> env;
  env.push_back(std::string("PATH=") + kSystemPath);
  env.push_back("HOME=" + user.home);
  env.push_back("USER=" + user.name);
  env.push_back("LOGNAME=" + user.name);
  if (!user.shell.empty()) env.push_back("SHELL=" + user.shell);
  if (!session.display.empty()) env.push_back("DISPLAY=" + session.display);
  if (!session.xauthority.empty()) env.push_back("XAUTHORITY=" + session.xauthority);
  if (!session.id.empty() && only_chars(session.id, "")) env.push_back("XDG_SESSION_ID=" + session.id);
  if (plain_path(session.runtime_dir)) {
    env.push_back("XDG_RUNTIME_DIR=" + session.runtime_dir);
    env.push_back("PULSE_SERVER=unix:" + session.runtime_dir + "/pulse/native");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + session.runtime_dir + "/bus");
  }
  keep_from_caller(env, caller_env, kUserProductVars);
  return env;
}

std::string format_arg_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += args[i];
    out += '"';
  }
  out += ']';
  return out;
}

base::Result<platform::Process> launch_in_session(platform::SessionSource& sessions, const std::string& path,
                                                  const std::vector<std::string>& args, const std::string& session_id) {
  VLOG_INFO(kLogTarget, "Launching {} as root in session {} with args: {}", path, session_id, format_arg_list(args));

  auto info = sessions.session(session_id);
  if (!info) return base::Err(fmt::format("Session {} not found", session_id));
  auto home = ensure_worker_home();
  if (!home) return base::Err("Worker home: " + home.error());
  WorkerFiles files{home->string(), {}};
  if (!info->xauthority.empty()) {
    const auto copy = *home / kWorkerXauthority;
    // Only a file of the session's own user is taken: none other can be meant for its display.
    auto st = info->uid ? copy_xauthority(info->xauthority, *info->uid, copy)
                        : base::Status(base::Err("the session's user is unknown"));
    if (st) {
      files.xauthority = copy.string();
    } else {
      VLOG_WARN(kLogTarget, "X authority of session {} not copied: {}", session_id, st.error());
      ::unlink(copy.c_str());  // an earlier session's cookies are not kept
    }
  }
  std::vector<std::string> env = worker_environment(*info, files, environ);

  platform::ChildSpec spec;
  spec.argv.push_back(path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::move(env);
  // Ends with us, however we end: a root helper left running would hold its socket and lock for
  // the next instance.
  spec.ends_with_parent = true;
  auto p = platform::start_child(spec);
  if (!p) return base::Err(fmt::format("fork/exec (root) failed: {}", p.error()));
  record_child(p->pid());
  VLOG_INFO(kLogTarget, "root process launched with PID: {} in session {}", p->pid(), session_id);
  return p;
}

std::string input_helper_display_problem(platform::SessionSource& sessions, const std::string& session_id) {
  auto reach = [&]() -> base::Status {
    auto info = sessions.session(session_id);
    if (!info) return base::Err(fmt::format("Session {} not found", session_id));
    auto home = ensure_worker_home();
    if (!home) return base::Err("Worker home: " + home.error());
    const auto copy = *home / kWorkerXauthority;
    struct stat st {};
    const bool copied = ::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return platform::x11::display_reachable(info->display, copied ? copy.string() : std::string());
  }();
  return reach ? std::string() : "the input helper of session " + session_id + " " + reach.error();
}

base::Result<std::uint32_t> launch_as_user(platform::SessionSource& sessions, const std::string& path,
                                           const std::vector<std::string>& args, const std::string& session_id) {
  VLOG_INFO(kLogTarget, "Launching {} in session {} with args: {}", path, session_id, format_arg_list(args));

  auto info = sessions.session(session_id);
  if (!info) return base::Err(fmt::format("Session {} not found", session_id));
  VR_TRY(UserAccount user, user_for_session(sessions, session_id));
  std::vector<gid_t> groups(64);
  int ngroups = static_cast<int>(groups.size());
  if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &ngroups) < 0) {
    groups.resize(static_cast<std::size_t>(ngroups));
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &ngroups) < 0) ngroups = 0;
  }
  groups.resize(static_cast<std::size_t>(std::max(ngroups, 0)));
  if (groups.empty()) groups.push_back(user.gid);

  platform::ChildSpec spec;
  spec.argv.push_back(path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = user_environment(*info, user, environ);
  spec.credentials = platform::ChildCredentials{user.uid, user.gid, std::move(groups)};
  // The user's program is the session's: it outlives this service.
  spec.ends_with_parent = false;

  // The child moves into the session's own scope, so that it lives and ends with the session
  // rather than with this service. Where there is no such scope it stays where it is.
  base::UniqueFd cgroup;
  if (!session_id.empty() &&
      session_id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos) {
    auto procs =
        fmt::format("/sys/fs/cgroup/user.slice/user-{}.slice/session-{}.scope/cgroup.procs", user.uid, session_id);
    cgroup.reset(::open(procs.c_str(), O_WRONLY | O_CLOEXEC));
  }
  spec.cgroup_procs_fd = cgroup.get();
  auto started = platform::start_child(spec);
  if (!started) return base::Err("launch as user failed: " + started.error());
  const std::uint32_t pid = started->pid();
  std::thread([p = std::move(*started)]() mutable {
    while (!p.wait_for_exit(std::chrono::hours(24))) {
    }
  }).detach();
  VLOG_INFO(kLogTarget, "Process launched with PID: {}", pid);
  return pid;
}
std::vector<std::string> capture_helper_args(std::uint32_t fps, std::uint32_t bitrate_kbps, const std::string& codec,
                                             const std::string& channel_id, std::optional<OutputSize> output_size) {
  std::vector<std::string> args = {"--fps", std::to_string(fps), "--bitrate", std::to_string(bitrate_kbps), "--codec",
                                   codec,   "--channel",         channel_id};
  if (output_size) {
    args.insert(args.end(), {"--output-width", std::to_string(output_size->width), "--output-height",
                             std::to_string(output_size->height)});
  }
  return args;
}

base::Result<platform::Process> launch_capture_helper(platform::SessionSource& sessions, const std::string& path,
                                                      std::uint32_t fps, std::uint32_t bitrate_kbps,
                                                      const std::string& codec, const std::string& channel_id,
                                                      std::optional<OutputSize> output_size) {
  auto active = sessions.active_console_session();
  if (!active) return base::Err("No active console session found");
  return launch_in_session(sessions, path, capture_helper_args(fps, bitrate_kbps, codec, channel_id, output_size),
                           active->id);
}

base::Status terminate_process(std::uint32_t pid) {
  auto p = platform::Process::open(pid);
  if (!p) return base::Err(fmt::format("Cannot open process {}", pid));
  if (!p->terminate()) return base::Err(fmt::format("pidfd_send_signal failed for PID {}", pid));
  return base::ok();
}

bool is_process_running(std::uint32_t pid) {
  auto p = platform::Process::open(pid);
  return p && p->is_running();
}

bool wait_for_exit(std::uint32_t pid, std::uint32_t timeout_ms) {
  auto p = platform::Process::open(pid);
  if (!p) return true;
  return p->wait_for_exit(std::chrono::milliseconds(timeout_ms));
}

}  // namespace session_launcher
