#pragma once
// A GameStream session's own capture, started at exactly its size when no capture generation
// serves the host: one capture, its frame forwarder and one shared audio capture, shared by
// every session that joins it and stopped when the last of them lets go.
//
// Starting and the last release block (helpers are launched, capture and audio threads are
// joined), so both run on the blocking pool, with the host's standalone slot (an asynchronous
// lock) held across them: two sessions never both start one, and a session never joins a
// capture that is being stopped.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "gamestream_host/capture_registry.h"
#include "gamestream_host/session.h"
#include "runtime/async_mutex.h"
#include "runtime/core.h"
#include "runtime/task.h"

namespace platform {
class SessionSource;
}
namespace platform::audio {
class AudioHost;
}
namespace capture_loop {
class CaptureBackend;
}
namespace direct_capture {
class DirectCapture;
}
namespace capture_receiver {
class CaptureReceiver;
}

namespace gamestream_host {

class SharedAudioLease;

// How the host captures for a session that starts its own capture.
struct CaptureSettings {
  bool in_process = true;  // else through the capture helper
  std::string helper_path;
  bool helper_option = false;  // handed to the helper launch unchanged
  std::shared_ptr<platform::SessionSource> sessions;  // where the helper is launched
  // The in-process capture's platform backend, made on its thread; X11 on $DISPLAY when unset.
  std::function<std::unique_ptr<capture_loop::CaptureBackend>()> direct_backend;
  // The shared audio's facility; the system's when unset.
  std::shared_ptr<platform::audio::AudioHost> audio;
};

class StandaloneCaptureLease {
 public:
  struct Source {
    std::unique_ptr<direct_capture::DirectCapture> direct;
    std::unique_ptr<capture_receiver::CaptureReceiver> helper;
    Source();
    Source(Source&&) noexcept;
    Source& operator=(Source&&) noexcept;
    ~Source();  // stops the capture
  };

  StandaloneCaptureLease(Source source, std::shared_ptr<std::atomic<bool>> stop, runtime::JoinHandle<void> forwarder,
                         SharedRegistration registration, std::shared_ptr<CaptureOwner> owner,
                         std::unique_ptr<SharedAudioLease> audio);
  StandaloneCaptureLease(const StandaloneCaptureLease&) = delete;
  StandaloneCaptureLease& operator=(const StandaloneCaptureLease&) = delete;
  // The last holder's release: capture, forwarder and audio stopped, the generation detached,
  // the owner byte back from 2 to 0. Blocks.
  ~StandaloneCaptureLease();

  bool forwarder_finished() const { return forwarder_.is_finished(); }
  bool has_audio() const { return audio_ != nullptr; }

 private:
  Source source_;
  std::shared_ptr<std::atomic<bool>> stop_;
  runtime::JoinHandle<void> forwarder_;
  SharedRegistration registration_;
  std::shared_ptr<CaptureOwner> owner_;
  std::unique_ptr<SharedAudioLease> audio_;
};
using LeasePtr = std::shared_ptr<StandaloneCaptureLease>;

// The host's standalone slot: the running lease, for later sessions to join.
using StandaloneSlot = runtime::AsyncMutex<std::weak_ptr<StandaloneCaptureLease>>;

// Blocking (run it on the pool). The caller has moved the owner byte from 0 to 2; on failure
// it is back at 0 and what was started is stopped. The capture is registered in `media`, the
// session's host's. The frame forwarder and the audio encoder run on `ex`. Errors: the capture's
// own, or "Active GameStream host could not register standalone capture".
base::Result<LeasePtr> start_standalone_capture(const runtime::Executor& ex, const CaptureSettings& settings,
                                                const GameStreamSession& session, std::shared_ptr<HostMedia> media,
                                                std::shared_ptr<CaptureOwner> owner,
                                                std::shared_ptr<std::atomic<bool>> host_running);

// A media task's hold on a lease. Letting go normally (release) waits for a last release on
// the pool under the slot's lock; a hold dropped without it (a cancelled task) hands the
// release to the pool and does not wait.
class LeaseHold {
 public:
  explicit LeaseHold(runtime::Executor ex) : ex_(std::move(ex)) {}
  LeaseHold(const LeaseHold&) = delete;
  LeaseHold& operator=(const LeaseHold&) = delete;
  ~LeaseHold();

  LeasePtr lease;
  runtime::Task<void> release(StandaloneSlot& slot);

 private:
  runtime::Executor ex_;
};

}  // namespace gamestream_host
