#pragma once
// The shared capture registry: whoever starts a capture (the worker's capture session, or a
// GameStream session's standalone capture) registers it as a numbered generation with its
// force-key-frame flag and input sender; sessions look the current generation up, and frames and
// Opus packets reach them over the host's shared channels tagged with their generation. With it,
// what the active sessions demand of the capture and the capture state the worker publishes.
//
// One process-wide mutex (host_lifecycle_lock) serialises every registration, detachment,
// capture-state publication and host publication, so the process-wide record, the process-wide
// state byte and the running host's registry change together. Lock order under it: the latest
// record, an input sender, a host's registry; each taken and released in turn.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "gamestream_api/current_host.h"
#include "capture_frames/frame_channel.h"
#include "gamestream_api/shared_capture.h"
#include "base/result.h"
#include "gamestream_host/frame_queue.h"
#include "gamestream_host/input_registry.h"
#include "gamestream_host/senders.h"
#include "gamestream_host/session.h"
#include "gamestream_host/session_teardown.h"
#include "runtime/broadcast.h"
#include "runtime/core.h"
#include "runtime/sync.h"

namespace gamestream_host {

// The capture owner byte, which is also the capture state the launch reads: 0 no capture, 1 the
// worker's capture runs without exact-size control, 2 a capture with exact-size control runs,
// 3 a generation was detached and its owner has not published a new state yet.
using CaptureOwner = std::atomic<std::uint8_t>;
inline constexpr std::uint8_t kOwnerNone = 0;
inline constexpr std::uint8_t kOwnerWorker = 1;
inline constexpr std::uint8_t kOwnerExact = 2;
inline constexpr std::uint8_t kOwnerDetached = 3;
inline constexpr std::uint8_t kNoCodec = 255;

// The process-wide copy of the byte, and whether the worker's coordinator tracks it.
extern std::atomic<std::uint8_t> PROCESS_CAPTURE_STATE;
extern std::atomic<bool> CAPTURE_STATE_TRACKING;

// The one process-wide lock of host publication, capture registration and state publication.
std::mutex& host_lifecycle_lock();

using ForceKeyframe = std::shared_ptr<std::atomic<bool>>;

struct CaptureGeneration {
  std::optional<std::uint64_t> process_generation;  // registered by the worker's capture session
  ForceKeyframe force_keyframe;
  SharedSender input;
  std::uint64_t host_generation = 0;
  std::uint8_t codec = 0;
};

struct SharedCaptureRegistry {
  std::mutex mu;
  std::optional<CaptureGeneration> current;
  // Moves with every change of the slot, so no generation number repeats within a host.
  std::atomic<std::uint64_t> generation{0};
};

struct SharedVideoItem {
  VideoFrame frame;
  std::uint64_t generation = 0;
  std::uint8_t codec = 0;
};

struct SharedAudioPacket {
  AudioPacket packet;
  std::uint64_t generation = 0;
  std::uint64_t capture_time_us = 0;
  std::uint32_t samples_per_channel = kAudioSamplesPerPacket;
};

inline constexpr std::size_t kSharedVideoCapacity = 16;
inline constexpr std::size_t kSharedAudioCapacity = 64;

// What a running host keeps for its sessions' media.
struct HostMedia {
  HostMedia();
  SharedSessionTable sessions = std::make_shared<SessionTable>();
  std::shared_ptr<OutputsTable> outputs = std::make_shared<OutputsTable>();
  std::shared_ptr<InputRegistry> input = std::make_shared<InputRegistry>();
  std::shared_ptr<QualityRegistry> quality = std::make_shared<QualityRegistry>();
  std::shared_ptr<SharedCaptureRegistry> registry = std::make_shared<SharedCaptureRegistry>();
  std::shared_ptr<CaptureOwner> owner = std::make_shared<CaptureOwner>(kOwnerNone);
  // Set while a worker coordinator follows this host.
  std::atomic<bool> host_loop_attached{false};
  // Wakes the coordinator when the demand may have changed; stores one wake-up.
  runtime::Notify demand_changed;
  runtime::broadcast::Sender<SharedVideoItem> video;
  runtime::broadcast::Sender<SharedAudioPacket> audio;
};

// The newest process-wide registration; codec kNoCodec when there is none.
struct LatestSharedCapture {
  ForceKeyframe force_keyframe;
  SharedSender input;
  std::uint64_t process_generation = 0;
  std::uint8_t codec = kNoCodec;
};
LatestSharedCapture latest_shared_capture();

// A registered capture; dropping the last handle detaches its generation.
struct SharedCaptureRegistration {
  bool process_wide = false;
  std::uint64_t process_generation = 0;
  std::weak_ptr<HostMedia> media;  // the host's registry it went into; empty when no host ran
  std::uint64_t host_generation = 0;
  std::uint8_t codec = 0;
  std::atomic<bool> detached{false};

  SharedCaptureRegistration() = default;
  SharedCaptureRegistration(const SharedCaptureRegistration&) = delete;
  SharedCaptureRegistration& operator=(const SharedCaptureRegistration&) = delete;
  ~SharedCaptureRegistration();

  // The host's media the registration stands for now (a process-wide one: the published host's),
  // with its generation there.
  std::optional<std::pair<std::shared_ptr<HostMedia>, std::uint64_t>> resolve_media() const;
};
using SharedRegistration = std::shared_ptr<SharedCaptureRegistration>;

// The worker's registrations, on the published host: process-wide ones succeed without a host
// and are joined by a host published later; others need a published host. Null: not
// registered.
SharedRegistration register_shared_capture(std::uint8_t codec, ForceKeyframe force_keyframe, SharedSender input,
                                           bool process_wide);
// A host's own capture (a standalone one) in that host's registry; null without one.
SharedRegistration register_host_capture(const std::shared_ptr<HostMedia>& media, std::uint8_t codec,
                                         ForceKeyframe force_keyframe, SharedSender input);
// Stores a generation in the host's registry (a process-wide one already there is kept) and sets
// the owner bytes from the input sender's exact-size control; the host generation.
std::optional<std::uint64_t> register_capture_generation(HostMedia& media, std::uint8_t codec,
                                                         ForceKeyframe force_keyframe, SharedSender input,
                                                         std::optional<std::uint64_t> process_generation);
// Harmless a second time.
void detach_capture_generation(SharedCaptureRegistration& registration);
bool remove_capture_generation(HostMedia& media, std::uint64_t host_generation, bool process_wide,
                               std::uint64_t process_generation);

// Publishes `host` in the process-wide slot under the lifecycle lock; while the coordinator
// tracks the capture, the host joins it: its owner byte claimed for the coordinator, attached,
// its state byte copied, and the newest process-wide registration stored in its registry. A host
// whose capture another owner took first joins nothing (logged); it is published all the same.
void publish_gamestream_host(const std::shared_ptr<GameStreamHost>& host);

// Frames and packets of a generation that is not (or no longer) the host's current one are
// dropped, as are those nobody receives. Never logs.
void publish_shared_video(const SharedCaptureRegistration& registration, VideoFrame frame);
void publish_shared_audio(const SharedCaptureRegistration& registration, std::uint64_t capture_time_us,
                          AudioPacket packet);

// The lease of a capture run registered through register_shared_capture: its frames and Opus
// packets reach the host's sessions as publish_shared_video and publish_shared_audio take them.
std::shared_ptr<CaptureLease> make_capture_lease(SharedRegistration registration);
// detach_capture_generation of a lease make_capture_lease made; nothing for any other lease.
void detach_capture_lease(const std::shared_ptr<CaptureLease>& lease);

// A standalone capture's frames onto the shared video channel under its registration, each moved
// once into a shared record. The flags are looked at before each wait: a stop asked for during
// a wait ends the task after the next frame, or when the channel closes.
runtime::Task<void> forward_standalone_frames(std::shared_ptr<std::atomic<bool>> capture_running,
                                              std::shared_ptr<std::atomic<bool>> stop,
                                              capture_receiver::FrameReceiver frames, SharedRegistration registration);

// A session moving to the registry's newer generation.
struct AdoptedCapture {
  std::uint64_t generation = 0;
  ForceKeyframe force_keyframe;
};
// None when the registry holds nothing or the session's own generation. On a change: the queue
// waits for a recovery key frame, the audio slot is emptied, the session's input and quality
// are bound to the new generation and its capture is asked for a key frame. Errors: "Replacement
// shared capture codec mismatch: session requires {}, active capture is {}", "GameStream session
// ended before capture replacement", or the input binding's or the quality's.
runtime::Task<base::Result<std::optional<AdoptedCapture>>> adopt_replacement_capture(
    std::uint32_t session_id, std::uint8_t codec, std::uint64_t current, HostMedia& media, VideoFrameQueue& queue,
    KeyframeRecovery& recovery, AudioSlotSender& audio_slot);

// ---- Capture demand and state ----

// What the host's active sessions ask of the capture: the five values only when every active
// session agrees on all of them; no host: no sessions.
runtime::Task<CaptureDemand> capture_demand(std::shared_ptr<GameStreamHost> host);
// Wakes the host's coordinator once (a wake-up is stored while nobody waits).
void notify_capture_demand(HostMedia& media);
// absent: stopped (0); false: running (1); true: running at the exact size (2).
void publish_capture_state(std::optional<bool> exact);

// The state the worker's coordinator publishes, mirrored: Running and RunningExact as
// publish_capture_state(false / true); Stopped, and RestartPending (no capture runs while a
// failed one waits out its back-off), as publish_capture_state(nullopt).
void mirror_capture_state(CaptureState state);
// Waits for the host's change notification at most `limit`; with no host, the whole limit.
runtime::Task<void> wait_capture_change(std::shared_ptr<GameStreamHost> host, std::chrono::milliseconds limit);

// The worker coordinator's claim: tracking starts (process-wide state 0) and the running host
// is attached to it; when another coordinator holds the host, its capture state (at least 1)
// and nothing changes. The release ends tracking (state 0) and detaches the host.
std::optional<std::uint8_t> claim_owner();
void release_owner();

}  // namespace gamestream_host
