#pragma once
// The interactive sessions of the machine as the host sees them: the active seat0 session with
// its user and display, and the events of log-on, log-off, switching, lock and unlock.
// The real source is logind; tests use a fake.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Session change events, numbered as the service's session-change control carries them.
enum class SessionEvent : std::uint32_t {
  ConsoleConnect = 1,
  ConsoleDisconnect = 2,
  RemoteConnect = 3,
  RemoteDisconnect = 4,
  SessionLogon = 5,
  SessionLogoff = 6,
  SessionLock = 7,
  SessionUnlock = 8,
  SessionRemoteControl = 9,
  SessionCreate = 10,
  SessionTerminate = 11,
};

// The name the log lines show, or empty for a number outside 1 to 11.
std::string_view session_event_name(std::uint32_t event_type);

struct SessionInfo {
  std::string id;                    // logind session id, e.g. "2" or "c1"
  std::optional<std::uint32_t> uid;  // the logged-on user; none when unknown
  std::string display;               // X display, e.g. ":0"; empty when the session has none
  std::string xauthority;            // the session's X authority file, empty when unknown
  std::string runtime_dir;           // the user's XDG runtime folder, empty when unknown
  bool locked = false;               // logind's LockedHint: the session's screen is locked
};

using SessionEventHandler = std::function<void(SessionEvent event, const std::string& session_id)>;

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The session on seat0 that is in the foreground, if any.
  virtual std::optional<SessionInfo> active_console_session() = 0;
  // Details of one session by id, if it exists.
  virtual std::optional<SessionInfo> session(const std::string& id) = 0;
  // Delivers session events to the handler from a thread of the source, until stop().
  virtual void start_events(SessionEventHandler handler) = 0;
  virtual void stop_events() = 0;
};

}  // namespace platform
