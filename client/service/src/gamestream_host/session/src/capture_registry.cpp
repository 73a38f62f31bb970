#include "gamestream_host/capture_registry.h"

#include "gamestream_host/stun.h"
#include "logging/log.h"
#include "runtime/time.h"

#include <fmt/format.h>

namespace gamestream_host {
namespace {

std::mutex g_latest_mu;
LatestSharedCapture g_latest;
std::uint64_t g_process_generation = 0;  // under host_lifecycle_lock

HostMedia* media_of(const std::shared_ptr<GameStreamHost>& host) { return host ? host->media.get() : nullptr; }

// The published host, for what is registered process-wide: such a registration and a host
// published meanwhile must meet exactly once, so registering, detaching, claiming and the state
// bytes read it under host_lifecycle_lock, as publish_gamestream_host writes it. Everything else
// is handed its host.
std::shared_ptr<GameStreamHost> published_host() { return current_host(); }

std::uint8_t owner_value(const SharedSender& input) {
  if (!input) return kOwnerWorker;
  std::lock_guard l(input->mu);
  const auto& c = input->sender.controls();
  return c.output_width && c.output_height ? kOwnerExact : kOwnerWorker;
}

}  // namespace

std::atomic<std::uint8_t> PROCESS_CAPTURE_STATE{kOwnerNone};
std::atomic<bool> CAPTURE_STATE_TRACKING{false};

std::mutex& host_lifecycle_lock() {
  static std::mutex mu;
  return mu;
}

HostMedia::HostMedia()
    : video(runtime::broadcast::channel<SharedVideoItem>(kSharedVideoCapacity).first),
      audio(runtime::broadcast::channel<SharedAudioPacket>(kSharedAudioCapacity).first) {}

LatestSharedCapture latest_shared_capture() {
  std::lock_guard l(g_latest_mu);
  return g_latest;
}

std::optional<std::uint64_t> register_capture_generation(HostMedia& host_media, std::uint8_t codec,
                                                         ForceKeyframe force_keyframe, SharedSender input,
                                                         std::optional<std::uint64_t> process_generation) {
  HostMedia* media = &host_media;
  const std::uint8_t owner = owner_value(input);
  std::uint64_t generation = 0;
  bool stored = false;
  {
    std::lock_guard l(media->registry->mu);
    auto& slot = media->registry->current;
    if (process_generation && slot && slot->process_generation == process_generation) {
      generation = slot->host_generation;
    } else {
      generation = media->registry->generation.fetch_add(1) + 1;
      slot = CaptureGeneration{process_generation, std::move(force_keyframe), std::move(input), generation, codec};
      stored = true;
    }
  }
  if (process_generation) PROCESS_CAPTURE_STATE.store(owner);
  media->owner->store(owner);
  if (stored)
    VLOG_INFO(kGameStreamLogTarget, "Registered shared {} capture generation {} for WebRTC + GameStream",
              gpu_pipeline::short_name(gpu_pipeline::VideoCodec(codec)), generation);
  return generation;
}

namespace {

// On `media` (none: refused unless process-wide), under host_lifecycle_lock.
SharedRegistration register_on(const std::shared_ptr<HostMedia>& media, std::uint8_t codec,
                               ForceKeyframe force_keyframe, SharedSender input, bool process_wide) {
  std::optional<std::uint64_t> process_generation;
  if (process_wide) {
    process_generation = ++g_process_generation;
    std::lock_guard l(g_latest_mu);
    g_latest = LatestSharedCapture{force_keyframe, input, *process_generation, codec};
  }
  auto reg = std::make_shared<SharedCaptureRegistration>();
  reg->process_wide = process_wide;
  reg->process_generation = process_generation.value_or(0);
  reg->codec = codec;
  if (media) {
    auto generation =
        register_capture_generation(*media, codec, std::move(force_keyframe), std::move(input), process_generation);
    if (!generation) {
      if (process_wide) {
        std::lock_guard l(g_latest_mu);
        if (g_latest.codec != kNoCodec && g_latest.process_generation == *process_generation) g_latest = {};
      }
      reg->detached = true;
      return nullptr;
    }
    reg->media = media;
    reg->host_generation = *generation;
    return reg;
  }
  if (!process_wide) {
    reg->detached = true;
    return nullptr;
  }
  return reg;
}

}  // namespace

SharedRegistration register_shared_capture(std::uint8_t codec, ForceKeyframe force_keyframe, SharedSender input,
                                           bool process_wide) {
  std::lock_guard lifecycle(host_lifecycle_lock());
  auto host = published_host();
  std::shared_ptr<HostMedia> media = host ? host->media : nullptr;
  return register_on(media, codec, std::move(force_keyframe), std::move(input), process_wide);
}

SharedRegistration register_host_capture(const std::shared_ptr<HostMedia>& media, std::uint8_t codec,
                                         ForceKeyframe force_keyframe, SharedSender input) {
  std::lock_guard lifecycle(host_lifecycle_lock());
  return register_on(media, codec, std::move(force_keyframe), std::move(input), false);
}

bool remove_capture_generation(HostMedia& host_media, std::uint64_t host_generation, bool process_wide,
                               std::uint64_t process_generation) {
  HostMedia* media = &host_media;
  std::lock_guard l(media->registry->mu);
  auto& slot = media->registry->current;
  if (!slot) return false;
  const bool match =
      process_wide ? slot->process_generation == process_generation : slot->host_generation == host_generation;
  if (!match) return false;
  slot.reset();
  media->registry->generation.fetch_add(1);
  if (process_wide) {
    PROCESS_CAPTURE_STATE.store(kOwnerDetached);
    media->owner->store(kOwnerDetached);
  } else {
    media->owner->store(kOwnerNone);
  }
  return true;
}

void detach_capture_generation(SharedCaptureRegistration& registration) {
  if (registration.detached.exchange(true)) return;
  std::lock_guard lifecycle(host_lifecycle_lock());
  bool matched = false;
  if (registration.process_wide) {
    std::lock_guard l(g_latest_mu);
    if (g_latest.codec != kNoCodec && g_latest.process_generation == registration.process_generation) {
      g_latest = {};
      matched = true;
    }
  }
  auto host = published_host();
  HostMedia* running = media_of(host);
  if (matched) {
    PROCESS_CAPTURE_STATE.store(kOwnerDetached);
    if (running) running->owner->store(kOwnerDetached);
  }
  bool removed = false;
  if (running)
    removed = remove_capture_generation(*running, registration.host_generation, registration.process_wide,
                                        registration.process_generation);
  if (auto own = registration.media.lock(); own && own.get() != running)
    removed = remove_capture_generation(*own, registration.host_generation, registration.process_wide,
                                        registration.process_generation) ||
              removed;
  if (removed) VLOG_INFO(kGameStreamLogTarget, "Detached shared capture generation {}", registration.host_generation);
}

SharedCaptureRegistration::~SharedCaptureRegistration() { detach_capture_generation(*this); }

std::optional<std::pair<std::shared_ptr<HostMedia>, std::uint64_t>> SharedCaptureRegistration::resolve_media() const {
  if (!process_wide) {
    auto own = media.lock();
    if (!own) return std::nullopt;
    return std::pair{std::move(own), host_generation};
  }
  auto host = published_host();
  if (!media_of(host)) return std::nullopt;
  std::shared_ptr<HostMedia> running = host->media;
  std::lock_guard l(running->registry->mu);
  const auto& slot = running->registry->current;
  if (!slot || slot->process_generation != process_generation || slot->codec != codec) return std::nullopt;
  const std::uint64_t generation = slot->host_generation;
  return std::pair{std::move(running), generation};
}

void publish_shared_video(const SharedCaptureRegistration& registration, VideoFrame frame) {
  auto resolved = registration.resolve_media();
  if (!resolved) return;
  auto& [media, generation] = *resolved;
  if (media->registry->generation.load() != generation) return;
  (void)media->video.send(SharedVideoItem{std::move(frame), generation, registration.codec});
}

void publish_shared_audio(const SharedCaptureRegistration& registration, std::uint64_t capture_time_us,
                          AudioPacket packet) {
  auto resolved = registration.resolve_media();
  if (!resolved) return;
  auto& [media, generation] = *resolved;
  if (media->registry->generation.load() != generation) return;
  (void)media->audio.send(SharedAudioPacket{std::move(packet), generation, capture_time_us, kAudioSamplesPerPacket});
}

namespace {

class RegistrationLease final : public CaptureLease {
 public:
  explicit RegistrationLease(SharedRegistration registration) : registration_(std::move(registration)) {}
  void publish_frame(VideoFrame frame) override { publish_shared_video(*registration_, std::move(frame)); }
  void publish_audio(AudioPacket packet, std::uint64_t timestamp_us) override {
    publish_shared_audio(*registration_, timestamp_us, std::move(packet));
  }
  void detach() { detach_capture_generation(*registration_); }

 private:
  SharedRegistration registration_;
};

}  // namespace

std::shared_ptr<CaptureLease> make_capture_lease(SharedRegistration registration) {
  if (!registration) return nullptr;
  return std::make_shared<RegistrationLease>(std::move(registration));
}

void detach_capture_lease(const std::shared_ptr<CaptureLease>& lease) {
  if (auto* ours = dynamic_cast<RegistrationLease*>(lease.get())) ours->detach();
}

void publish_gamestream_host(const std::shared_ptr<GameStreamHost>& host) {
  std::lock_guard lifecycle(host_lifecycle_lock());
  publish_current_host(host);
  if (!media_of(host) || !CAPTURE_STATE_TRACKING.load()) return;
  // The host adopts the running WebRTC capture only when nobody else took its capture first.
  std::uint8_t found = kOwnerNone;
  if (!host->media->owner->compare_exchange_strong(found, kOwnerWorker) && found != kOwnerWorker) {
    VLOG_ERROR(kGameStreamLogTarget, "New GameStream host cannot adopt the active WebRTC capture (owner={})", found);
    return;
  }
  host->media->host_loop_attached.store(true);
  host->media->owner->store(PROCESS_CAPTURE_STATE.load());
  std::lock_guard l(g_latest_mu);
  if (g_latest.codec == kNoCodec) return;
  register_capture_generation(*host->media, g_latest.codec, g_latest.force_keyframe, g_latest.input,
                              g_latest.process_generation);
}

runtime::Task<void> forward_standalone_frames(std::shared_ptr<std::atomic<bool>> capture_running,
                                              std::shared_ptr<std::atomic<bool>> stop,
                                              capture_receiver::FrameReceiver frames, SharedRegistration registration) {
  while (capture_running->load() && !stop->load()) {
    auto frame = co_await frames.recv();
    if (!frame) break;
    publish_shared_video(*registration, std::make_shared<const capture_receiver::EncodedFrame>(std::move(*frame)));
  }
}

runtime::Task<base::Result<std::optional<AdoptedCapture>>> adopt_replacement_capture(
    std::uint32_t session_id, std::uint8_t codec, std::uint64_t current, HostMedia& media, VideoFrameQueue& queue,
    KeyframeRecovery& recovery, AudioSlotSender& audio_slot) {
  std::optional<CaptureGeneration> next;
  {
    std::lock_guard l(media.registry->mu);
    next = media.registry->current;
  }
  if (!next || next->host_generation == current) co_return std::optional<AdoptedCapture>{};
  if (next->codec != codec)
    co_return base::Err(
        fmt::format("Replacement shared capture codec mismatch: session requires {}, active capture is {}",
                    gpu_pipeline::display_name(gpu_pipeline::VideoCodec(codec)),
                    gpu_pipeline::display_name(gpu_pipeline::VideoCodec(next->codec))));
  auto table = co_await media.sessions->lock();
  auto it = table->find(session_id);
  if (it == table->end() || !it->second.active())
    co_return base::Err("GameStream session ended before capture replacement");
  const std::uint64_t recovery_id = queue.begin_recovery();
  (void)audio_slot.send(std::nullopt);
  if (auto bound = register_input_sender(*media.input, session_id, next->host_generation, next->input); !bound)
    co_return base::Err(bound.error());
  if (auto applied = apply_session_quality(*media.quality, *media.input, "capture generation changed"); !applied)
    co_return base::Err(applied.error());
  recovery.note_request(recovery_id);
  if (next->force_keyframe) next->force_keyframe->store(true);
  VLOG_INFO(kGameStreamLogTarget,
            "GameStream session {} adopted shared capture generation {} after generation {} ended", session_id,
            next->host_generation, current);
  co_return AdoptedCapture{next->host_generation, next->force_keyframe};
}

// ---- Capture demand and state ----

runtime::Task<CaptureDemand> capture_demand(std::shared_ptr<GameStreamHost> host) {
  CaptureDemand demand;
  if (!media_of(host)) co_return demand;
  const GameStreamSession* first = nullptr;
  bool conflict = false;
  auto table = co_await host->media->sessions->lock();
  for (const auto& [id, s] : *table) {
    if (!s.active()) continue;
    ++demand.sessions;
    if (!first) {
      first = &s;
      continue;
    }
    if (s.codec != first->codec) demand.codec_conflict = true;
    if (s.codec != first->codec || s.width != first->width || s.height != first->height || s.fps != first->fps ||
        s.bitrate_kbps != first->bitrate_kbps)
      conflict = true;
  }
  if (first && !conflict) {
    demand.codec = first->codec;
    demand.exact_width = first->width;
    demand.exact_height = first->height;
    demand.fps = first->fps;
    demand.bitrate_kbps = first->bitrate_kbps;
  }
  co_return demand;
}

void notify_capture_demand(HostMedia& media) { media.demand_changed.notify_one(); }

void publish_capture_state(std::optional<bool> exact) {
  const std::uint8_t value = !exact ? kOwnerNone : *exact ? kOwnerExact : kOwnerWorker;
  std::lock_guard lifecycle(host_lifecycle_lock());
  if (CAPTURE_STATE_TRACKING.load()) PROCESS_CAPTURE_STATE.store(value);
  if (auto host = published_host(); media_of(host)) host->media->owner->store(value);
}

void mirror_capture_state(CaptureState state) {
  switch (state) {
    case CaptureState::Running: publish_capture_state(false); break;
    case CaptureState::RunningExact: publish_capture_state(true); break;
    case CaptureState::Stopped:
    case CaptureState::RestartPending: publish_capture_state(std::nullopt); break;
  }
}

runtime::Task<void> wait_capture_change(std::shared_ptr<GameStreamHost> host, std::chrono::milliseconds limit) {
  if (!media_of(host)) {
    co_await runtime::sleep(limit);
    co_return;
  }
  auto waiting = runtime::timeout(limit, host->media->demand_changed.notified());
  (void)co_await std::move(waiting);
}

std::optional<std::uint8_t> claim_owner() {
  std::lock_guard lifecycle(host_lifecycle_lock());
  auto host = published_host();
  if (media_of(host) && host->media->host_loop_attached.exchange(true)) {
    const std::uint8_t found = host->media->owner->load();
    return found == kOwnerNone ? kOwnerWorker : found;
  }
  CAPTURE_STATE_TRACKING.store(true);
  PROCESS_CAPTURE_STATE.store(kOwnerNone);
  return std::nullopt;
}

void release_owner() {
  std::lock_guard lifecycle(host_lifecycle_lock());
  CAPTURE_STATE_TRACKING.store(false);
  PROCESS_CAPTURE_STATE.store(kOwnerNone);
  if (auto host = published_host(); media_of(host)) host->media->host_loop_attached.store(false);
}

}  // namespace gamestream_host
