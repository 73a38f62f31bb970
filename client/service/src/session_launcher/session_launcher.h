#pragma once
// Starting programs into the user's session: as root, on the session's display, with the
// session user's environment. Plus small utilities on processes by id.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "session_launcher/process.h"
#include "session_launcher/sessions.h"

namespace session_launcher {

inline constexpr const char* kLogTarget = "velmora_host::session_launcher";

struct UserAccount {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string name;
  std::string home;
};

// The logged-on user of a session.
base::Result<UserAccount> user_for_session(SessionSource& sessions, const std::string& session_id);

// The environment of a process started into the session. With the session's user: the
// caller's environment without its per-user and per-service variables, then the user's
// HOME, USER, LOGNAME and the session's DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR, PULSE_SERVER and
// DBUS_SESSION_BUS_ADDRESS. Without a user: the caller's environment without the per-service
// variables, plus the session's display variables.
std::vector<std::string> session_environment(const SessionInfo& session, const std::optional<UserAccount>& user,
                                             const char* const* caller_env);

// The argument list as the log lines show it: ["--worker", "x"].
std::string format_arg_list(const std::vector<std::string>& args);

// Starts `path` with `args` as root in the session and returns it. Standard input and output
// go to /dev/null; the child gets its own process session and no other open descriptor.
base::Result<Process> launch_in_session(SessionSource& sessions, const std::string& path,
                                        const std::vector<std::string>& args, const std::string& session_id);

// Starts `path` with `args` as the session's logged-on user (its uid, gid and groups), with the
// session environment, in a process session of its own, standard streams on /dev/null, and
// returns its pid. The child is reaped in the background; nobody waits for it.
base::Result<std::uint32_t> launch_as_user(SessionSource& sessions, const std::string& path,
                                           const std::vector<std::string>& args, const std::string& session_id);

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The capture helper's argument list: --fps, --bitrate, --codec, --channel, and the output size
// when given.
std::vector<std::string> capture_helper_args(std::uint32_t fps, std::uint32_t bitrate_kbps, const std::string& codec,
                                             const std::string& channel_id, std::optional<OutputSize> output_size);

// Starts the capture helper in the active console session.
base::Result<Process> launch_capture_helper(SessionSource& sessions, const std::string& path, std::uint32_t fps,
                                            std::uint32_t bitrate_kbps, const std::string& codec,
                                            const std::string& channel_id, std::optional<OutputSize> output_size);

// By process id, for callers that only know the number. Each opens a pidfd first, so one call
// always acts on one process.
base::Status terminate_process(std::uint32_t pid);
bool is_process_running(std::uint32_t pid);
bool wait_for_exit(std::uint32_t pid, std::uint32_t timeout_ms);

}  // namespace session_launcher
