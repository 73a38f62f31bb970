#pragma once
// The WebRTC host's main task: from registration to shutdown it admits and prunes viewers,
// starts the shared capture for the first consumer and stops it after the last, restarts a
// failed capture with a back-off, and ends the worker with exit code 75 when it is wedged.
// Plus the capture teardown, the capture coordinator and the signaling watchdog.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/duration.h"
#include "base/result.h"
#include "host_core/webrtc_host.h"
#include "host/worker_seams.h"
#include "runtime/async_mutex.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace host {

inline constexpr const char* kHostLogTarget = "velmora_host::host";
inline constexpr int kExitRelaunch = 75;
inline constexpr std::chrono::seconds kTeardownLimit{5};
inline constexpr std::chrono::milliseconds kLoopWait{250};
inline constexpr std::chrono::seconds kLongRun{10};

using base::format_duration;

// The back-off after the n-th short run in a row (n >= 1): 2, 4, 8, 16, then 32 s.
std::chrono::seconds restart_backoff(std::uint32_t failures);

// The process-wide WebRTC capture coordinator and the state it publishes.
class CaptureCoordinator {
 public:
  // Errors: "Shared WebRTC capture coordinator is already active",
  // "Shared capture is already owned (owner={})".
  base::Status claim(gamestream_host::GameStreamApi& gs);
  // Stores the state while active and mirrors it into the running GameStream host.
  void publish(CaptureState state, gamestream_host::GameStreamApi& gs);
  void release(gamestream_host::GameStreamApi& gs);
  bool active();
  CaptureState state();

 private:
  std::mutex mu_;
  bool active_ = false;
  CaptureState state_ = CaptureState::Stopped;
};
CaptureCoordinator& capture_coordinator();

// Serialises start, stop and restart of the shared capture between the main task, the capture
// session's detach and the GameStream host's start.
runtime::AsyncMutex<std::monostate>& shared_capture_lock();

// One capture run: the capture session and the virtual display job with their stop flags.
struct CaptureRun {
  Flag capture_stop;
  runtime::JoinHandle<void> session;
  Flag display_stop;
  runtime::JoinHandle<void> display_job;
  runtime::TimePoint started{};
};

// Raises both stop flags and waits for both jobs at most `limit`; false (with the ERROR line and
// both jobs asked to cancel) when the limit passed.
runtime::Task<bool> await_teardown(CaptureRun run, std::string reason, std::chrono::nanoseconds limit = kTeardownLimit);

// The "signaling-restart-watchdog" thread: while `running` is set and the returned stop flag is
// clear, checks `transport_closed` every 100 ms and ends the process with 75 when it is set.
base::Result<Flag> spawn_signaling_restart_watchdog(Flag running, Flag transport_closed, ExitProcess exit_process);

// Builds the streaming service of one run; the default makes the real one from the handle.
using ServiceFactory = std::function<ServicePtr(const WebRtcHost& handle, Flag transport_closed)>;
// The signaling connection reports the host's id to `gamestream` and asks it for the
// registration fields.
ServicePtr make_streaming_service(
    const WebRtcHost& handle, Flag transport_closed,
    std::shared_ptr<gamestream_host::GameStreamApi> gamestream = gamestream_host::no_gamestream_host());

// Runs WebRTC hosting until the handle's running flag is cleared or registration is refused for
// authentication. Errors: the coordinator claim, registration, the watchdog thread.
runtime::Task<base::Status> run_webrtc_host(
    std::shared_ptr<WebRtcHost> handle, std::shared_ptr<const WorkerSeams> seams,
    ServiceFactory make_service = [](const WebRtcHost& h, Flag closed) {
      return make_streaming_service(h, std::move(closed));
    });

}  // namespace host
