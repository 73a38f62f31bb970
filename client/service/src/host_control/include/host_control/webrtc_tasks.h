#pragma once
// Supervision of the WebRTC hosting task: at most one task alive, every start first stops the
// previous one, and a task that will not end within 12 s ends the worker (exit 75) so that the
// service starts a fresh one. The host loop, the GameStream fast path and the process exit are
// seams the worker binds.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "host_core/webrtc_host.h"
#include "host_control/control_server.h"
#include "messages/documents.h"
#include "runtime/async_mutex.h"
#include "runtime/task.h"

namespace host_control {

inline constexpr std::chrono::seconds kWebRtcStopLimit{12};
inline constexpr int kRestartWorkerExitCode = 75;

class WebRtcTasks {
 public:
  struct Seams {
    // The WebRTC host main loop for one host object.
    std::function<runtime::Task<base::Status>(std::shared_ptr<host::WebRtcHost>)> run_host;
    // Started first on every launch (the GameStream fast path).
    std::shared_ptr<gamestream_host::GameStreamApi> gamestream = gamestream_host::no_gamestream_host();
    // Ends the process; the real one does not return.
    std::function<void(int)> exit_process;
    // How long a stopped task may take; tests shorten it.
    std::chrono::milliseconds stop_limit = kWebRtcStopLimit;
  };

  explicit WebRtcTasks(Seams seams);

  bool running() const { return running_->load(); }
  // The start procedure; the caller holds the WebRTC operation lock and has decided to start.
  // Gives the fast path's failure text, already logged for the auto-start kind.
  runtime::Task<std::optional<std::string>> launch(WebRtcKind kind, std::string signaling_url,
                                                   std::optional<std::string> access_token, std::string device_name);
  // Stops the task if there is one and waits up to 12 s; past that the process exits with 75.
  runtime::Task<void> stop(std::string reason);
  // The host object in the slot (the last started, also after its task ended by itself).
  runtime::Task<std::shared_ptr<host::WebRtcHost>> current_host();

 private:
  Seams seams_;
  std::shared_ptr<runtime::AsyncMutex<std::shared_ptr<host::WebRtcHost>>> host_slot_ =
      std::make_shared<runtime::AsyncMutex<std::shared_ptr<host::WebRtcHost>>>();
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::AsyncMutex<std::optional<runtime::JoinHandle<void>>>> task_slot_ =
      std::make_shared<runtime::AsyncMutex<std::optional<runtime::JoinHandle<void>>>>();
};

// Restores always-on hosting from the stored configuration at worker start, before the port
// listens.
runtime::Task<void> auto_start_always_on(ControlServerState state, messages::AlwaysOnConfig config);

}  // namespace host_control
