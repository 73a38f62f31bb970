#pragma once
// Starting programs into the user's session: the worker as root on the session's display, the
// client as the session's user, each with an environment built from an allow-list. Plus small
// utilities on processes by id.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process.h"
#include "platform/sessions.h"

namespace session_launcher {

inline constexpr const char* kLogTarget = "velmora_host::session_launcher";

struct UserAccount {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;  // empty when the account names none
};

// The logged-on user of a session.
base::Result<UserAccount> user_for_session(platform::SessionSource& sessions, const std::string& session_id);

// PATH of every process started into a session.
inline constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The system's GStreamer plugin folder, found when this was built.
const char* gst_system_plugin_dir();

// Where the root worker's own files are: its HOME and the copy of the session's X authority
// (empty when none could be taken).
struct WorkerFiles {
  std::string home;
  std::string xauthority;
};

// The root worker's environment, built from an allow-list and never from the session user's
// variables: PATH fixed; HOME, GStreamer's plugin folder and registry fixed to root-owned
// places; the session's DISPLAY, the X authority copy, and the session's Pulse server socket
// when its runtime folder is a plain path. Of the caller's environment only the product's own
// variables (ProgramData, TEMP, COMPUTERNAME, VELMORA_RUNTIME_DIR, the log filter) and simple
// LANG/LANGUAGE/LC_* values are kept.
std::vector<std::string> worker_environment(const platform::SessionInfo& session, const WorkerFiles& files,
                                            const char* const* caller_env);

// The environment of a program started as the session's user, from an allow-list: PATH fixed;
// the user's HOME, USER, LOGNAME, SHELL; the session's DISPLAY, XAUTHORITY, XDG_SESSION_ID and,
// from its runtime folder, XDG_RUNTIME_DIR, PULSE_SERVER and DBUS_SESSION_BUS_ADDRESS. Of the
// caller's environment only the product's variables (ProgramData, COMPUTERNAME,
// VELMORA_RUNTIME_DIR, the log filter) and simple locale values are kept; nothing of the
// service's own (systemd's, loader, proxy) reaches it.
std::vector<std::string> user_environment(const platform::SessionInfo& session, const UserAccount& user,
                                          const char* const* caller_env);

// The argument list as the log lines show it: ["--worker", "x"].
std::string format_arg_list(const std::vector<std::string>& args);

// Starts `path` with `args` as root in the session and returns it, with worker_environment():
// the worker's home is made ready and the session's X authority copied into it first (a copy
// that cannot be taken is logged and the worker starts without one). Standard input and output
// go to /dev/null; the child gets its own process session and no other open descriptor.
base::Result<platform::Process> launch_in_session(platform::SessionSource& sessions, const std::string& path,
                                                  const std::vector<std::string>& args, const std::string& session_id);

// Why the input helper launch_in_session started in that session cannot open its display
// (opened as it opens it: the session's display, the worker home's copy of the session's X
// authority when one was taken); empty when it can.
std::string input_helper_display_problem(platform::SessionSource& sessions, const std::string& session_id);

// Starts `path` with `args` as the session's logged-on user (its uid, gid and groups), with
// user_environment(), in a process session of its own, standard streams on /dev/null, and
// returns its pid. The child is reaped in the background; nobody waits for it.
base::Result<std::uint32_t> launch_as_user(platform::SessionSource& sessions, const std::string& path,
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
base::Result<platform::Process> launch_capture_helper(platform::SessionSource& sessions, const std::string& path,
                                                      std::uint32_t fps, std::uint32_t bitrate_kbps,
                                                      const std::string& codec, const std::string& channel_id,
                                                      std::optional<OutputSize> output_size);

// By process id, for callers that only know the number. Each opens a pidfd first, so one call
// always acts on one process.
base::Status terminate_process(std::uint32_t pid);
bool is_process_running(std::uint32_t pid);
bool wait_for_exit(std::uint32_t pid, std::uint32_t timeout_ms);

}  // namespace session_launcher
