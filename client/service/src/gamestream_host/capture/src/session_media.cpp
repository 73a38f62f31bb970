// One session's media: capture acquisition, the wait for a shared generation, the join and the
// streaming loop that feeds the session's senders.

#include <chrono>

#include <fmt/format.h>

#include "capture_frames/encoded_frame.h"
#include "gamestream_host/media_task.h"
#include "gamestream_host/session_stream.h"
#include "gamestream_host/session_quality.h"
#include "gamestream_host/stun.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "runtime/ready.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace gamestream_host {
namespace {

using namespace std::chrono_literals;

constexpr auto kCaptureWait = 3s;
constexpr auto kCapturePoll = 10ms;
constexpr auto kFirstFrameWait = 4s;
constexpr auto kTickPeriod = 100ms;

std::string_view display(gpu_pipeline::VideoCodec c) { return gpu_pipeline::display_name(c); }

bool is_active(const SessionMap& table, std::uint32_t id) {
  auto it = table.find(id);
  return it != table.end() && it->second.active();
}

// Dropping it closes the queue and cancels both senders; it does not wait for them.
struct SenderTasks {
  std::shared_ptr<VideoFrameQueue> queue;
  runtime::JoinHandle<void> video;
  runtime::JoinHandle<void> audio;
  SenderTasks() = default;
  SenderTasks(const SenderTasks&) = delete;
  SenderTasks& operator=(const SenderTasks&) = delete;
  ~SenderTasks() {
    if (queue) queue->close();
    video.abort();
    audio.abort();
  }
};

// The order each pass looks at the sources in starts somewhere else every time, so a source
// that is always ready cannot keep the others waiting.
class PassOrder {
 public:
  explicit PassOrder(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
  unsigned next_start(unsigned sources) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % sources;
  }

 private:
  std::uint32_t state_;
};

// Phase A: an existing lease is joined, an existing generation or the worker's capture serves
// the session, or a standalone capture is started on the pool. The slot stays locked
// throughout, so two sessions never both start one.
runtime::Task<base::Status> acquire_capture(const MediaContext& ctx, const GameStreamSession& session, LeaseHold& hold,
                                            std::size_t active_sessions) {
  auto slot = co_await ctx.standalone->lock();
  if (auto running = slot->lock()) {
    hold.lease = std::move(running);
    VLOG_INFO(kGameStreamLogTarget,
              "Joining the running standalone GameStream capture and its shared audio ({} active session(s))",
              active_sessions);
    co_return base::ok();
  }
  bool registered = false;
  {
    std::lock_guard l(ctx.media->registry->mu);
    registered = ctx.media->registry->current.has_value();
  }
  if (registered) co_return base::ok();
  // While the worker's coordinator follows this host it starts the capture for the sessions'
  // demand and registers it: the session waits for that generation rather than starting one of
  // its own (the owner byte then holds the worker's published state, 2 at the exact size).
  if (ctx.media->host_loop_attached.load()) co_return base::ok();
  std::uint8_t previous = kOwnerNone;
  ctx.media->owner->compare_exchange_strong(previous, kOwnerExact);
  if (previous == kOwnerWorker) co_return base::ok();
  if (previous != kOwnerNone)
    co_return base::Err(fmt::format("Standalone shared capture is already owned (owner={})", previous));
  auto ex = co_await boost::asio::this_coro::executor;
  // Everything by value: the start runs to its end even when this task is cancelled meanwhile.
  // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
  auto job = [ex, settings = ctx.capture, session, media = ctx.media, owner = ctx.media->owner, running = ctx.running] {
    return start_standalone_capture(ex, *settings, session, media, owner, running);
  };
  auto pending = runtime::spawn_blocking(std::move(job));
  auto started = co_await std::move(pending);
  if (!started) co_return base::Err(started.error());
  hold.lease = std::move(*started);
  *slot = hold.lease;
  co_return base::ok();
}

struct Joined {
  std::uint64_t generation = 0;
  ForceKeyframe force_keyframe;
  SharedSender input;
};

// Phase B: the registry is looked at every 10 ms for at most 3 s.
runtime::Task<base::Result<Joined>> wait_for_generation(const MediaContext& ctx, const GameStreamSession& session,
                                                        VideoReceiver& video) {
  const auto deadline = runtime::Clock::now() + kCaptureWait;
  const auto codec = static_cast<std::uint8_t>(session.codec);
  for (;;) {
    if (!ctx.running->load()) co_return base::Err("GameStream host stopped while waiting for shared capture");
    bool active = false;
    {
      auto table = co_await ctx.media->sessions->lock();
      active = is_active(*table, session.session_id);
    }
    if (!active) co_return base::Err("GameStream session ended while waiting for shared capture");
    std::optional<CaptureGeneration> entry;
    {
      std::lock_guard l(ctx.media->registry->mu);
      entry = ctx.media->registry->current;
    }
    if (!entry) {
      if (runtime::Clock::now() >= deadline)
        co_return base::Err(
            fmt::format("No shared {} capture became available before timeout", display(session.codec)));
      co_await runtime::sleep(kCapturePoll);
      continue;
    }
    if (entry->codec != codec)
      co_return base::Err(fmt::format("Shared capture codec mismatch: session requires {}, active capture is {}",
                                      display(session.codec), display(gpu_pipeline::VideoCodec(entry->codec))));
    video = ctx.media->video.subscribe();
    co_return Joined{entry->host_generation, std::move(entry->force_keyframe), std::move(entry->input)};
  }
}

// Phases C to E, with the lease held by the caller.
runtime::Task<base::Status> stream_session(const MediaContext& ctx, const GameStreamSession& session,
                                           const LeaseHold& hold) {
  HostMedia& media = *ctx.media;
  const std::uint32_t id = session.session_id;
  const auto codec = static_cast<std::uint8_t>(session.codec);
  // Declared in the reverse of the order they are let go in.
  VideoReceiver video;
  auto waited = co_await wait_for_generation(ctx, session, video);
  if (!waited) co_return base::Err(waited.error());
  std::uint64_t generation = waited->generation;
  ForceKeyframe force_keyframe = std::move(waited->force_keyframe);
  SharedSender input = std::move(waited->input);

  {
    auto table = co_await media.sessions->lock();
    if (!is_active(*table, id)) co_return base::Err("GameStream session ended before shared capture registration");
    if (auto bound = register_input_sender(*media.input, id, generation, input); !bound)
      co_return base::Err(bound.error());
    std::lock_guard q(media.quality->mu);
    media.quality->entries.insert_or_assign(
        id, QualityEntry{session.bitrate_kbps, session.fps, session.width, session.height, session.width,
                         session.height, session.quality_protocol});
  }
  if (auto applied = apply_session_quality(*media.quality, *media.input, "session joined"); !applied)
    VLOG_WARN(kGameStreamLogTarget, "Failed to apply GameStream shared quality for session {}: {}", id,
              applied.error());

  std::optional<AudioReceiver> audio = media.audio.subscribe();
  VLOG_INFO(kGameStreamLogTarget, "GameStream session {} subscribed to shared Opus audio", id);
  auto queue = std::make_shared<VideoFrameQueue>(VideoFrameQueue::bound_for_fps(session.fps));
  queue->begin_recovery();
  // Named variables, not a structured binding: the lambdas below capture the sender.
  auto slots = audio_packet_slot();
  AudioSlotSender slot = std::move(slots.first);
  AudioSlotReceiver slot_receiver = std::move(slots.second);
  std::shared_ptr<SessionOutputs> outputs;
  {
    auto table = co_await media.outputs->lock();
    if (auto it = table->find(id); it != table->end()) outputs = it->second;
  }
  if (!outputs) co_return base::Err("GameStream session output disappeared before media start");
  auto recovery = std::make_shared<KeyframeRecovery>(ctx.keyframe_request);
  auto ex = co_await boost::asio::this_coro::executor;
  const SenderSession senders_session{id, session.fps};
  SenderTasks senders;
  senders.queue = queue;
  senders.video = runtime::spawn(ex, send_video(senders_session, queue, outputs, recovery));
  senders.audio = runtime::spawn(ex, send_audio(senders_session, std::move(slot_receiver), outputs));
  outputs.reset();
  VLOG_INFO(kGameStreamLogTarget,
            "GameStream media subscribed to shared capture generation {} for session {} ({}x{}@{} {}, {} kbps)",
            generation, id, session.width, session.height, session.fps, gpu_pipeline::codec_word(session.codec),
            session.bitrate_kbps);
  ctx.keyframe_request->store(false);
  if (force_keyframe) force_keyframe->store(true);
  runtime::Interval tick(kTickPeriod);
  const auto first_frame_deadline = runtime::Clock::now() + kFirstFrameWait;

  std::uint64_t accepted = 0;
  PassOrder order(id);
  // The generation changed under the session: its newer one is taken up.
  auto adopt = [&]() -> runtime::Task<base::Status> {
    auto adopted = co_await adopt_replacement_capture(id, codec, generation, media, *queue, *recovery, slot);
    if (!adopted) co_return base::Err(adopted.error());
    if (*adopted) {
      generation = (*adopted)->generation;
      force_keyframe = (*adopted)->force_keyframe;
    }
    co_return base::ok();
  };

  // Phase D. Each pass takes from the first ready source in its order; only when none is
  // ready does it wait, and that wait takes nothing, so no item is lost to it.
  for (bool streaming = true; streaming;) {
    const auto now = runtime::Clock::now();
    auto pass = pick_source(order.next_start(kMediaSources), now, accepted == 0, first_frame_deadline, tick, video,
                            audio ? &*audio : nullptr);
    switch (pass.source) {
      case MediaSource::FirstFrame:
        co_return base::Err("Shared capture produced no GameStream video frame before timeout");
      case MediaSource::Tick: {
        if (!ctx.running->load()) {
          streaming = false;
          break;
        }
        if (hold.lease && hold.lease->forwarder_finished())
          co_return base::Err("Standalone GameStream capture ended; reconnect to start a fresh generation");
        const bool lives = co_await session_lives(*media.sessions, id, now);
        if (!lives) {
          streaming = false;
          break;
        }
        auto adopted = co_await adopt();
        if (!adopted) co_return adopted;
        if (ctx.keyframe_request->exchange(false)) {
          recovery->note_request(queue->begin_recovery());
          if (force_keyframe) force_keyframe->store(true);
        }
        break;
      }
      case MediaSource::Video: {
        auto& r = *pass.video;
        if (r.lagged) {
          on_video_lag(id, r.lagged, *queue, *recovery);
          break;
        }
        if (r.closed) {
          VLOG_WARN(kGameStreamLogTarget, "GameStream shared video channel closed");
          streaming = false;
          break;
        }
        if (r.value->generation != generation) {
          auto adopted = co_await adopt();
          if (!adopted) co_return adopted;
        }
        if (accept_frame(*r.value, generation, codec, accepted, id, *queue, *recovery) == FrameFate::QueueClosed)
          streaming = false;
        break;
      }
      case MediaSource::Audio: {
        auto& r = *pass.audio;
        if (r.lagged) {
          VLOG_WARN(kGameStreamLogTarget, "GameStream shared audio subscriber skipped {} packet(s)", r.lagged);
        } else if (r.closed) {
          audio.reset();
        } else {
          forward_audio(*r.value, generation, id, slot);
        }
        break;
      }
      case MediaSource::None: {
        std::optional<runtime::TimePoint> deadline = tick.deadline();
        if (accepted == 0) deadline = std::min(*deadline, first_frame_deadline);
        co_await runtime::wait_ready(deadline, &video, audio ? &*audio : nullptr);
        break;
      }
    }
  }

  // Phase E.
  slot.reset();
  queue->close();
  senders.video.abort();
  senders.audio.abort();
  auto video_end = co_await senders.video.join();
  auto audio_end = co_await senders.audio.join();
  (void)video_end;
  (void)audio_end;
  bool still_active = false;
  {
    auto table = co_await media.sessions->lock();
    still_active = is_active(*table, id);
  }
  if (still_active) {
    if (accepted == 0 && session.codec != gpu_pipeline::VideoCodec::H264) {
      std::lock_guard l(ctx.codecs->mu);
      std::erase(ctx.codecs->codecs, codec);
      VLOG_WARN(kGameStreamLogTarget,
                "Removed failed {} helper codec from future GameStream advertisements; client must renegotiate",
                gpu_pipeline::codec_word(session.codec));
    }
    co_return base::Err("GameStream capture ended while the session was still active");
  }
  VLOG_INFO(kGameStreamLogTarget, "GameStream media capture stopped for session {}", id);
  co_return base::ok();
}

}  // namespace

StreamPass pick_source(unsigned start, runtime::TimePoint now, bool awaiting_first_frame,
                       runtime::TimePoint first_frame_deadline, runtime::Interval& tick, VideoReceiver& video,
                       AudioReceiver* audio) {
  StreamPass pass;
  for (unsigned k = 0; k < kMediaSources && pass.source == MediaSource::None; ++k) {
    switch ((start + k) % kMediaSources) {
      case 0:
        if (awaiting_first_frame && now >= first_frame_deadline) pass.source = MediaSource::FirstFrame;
        break;
      case 1:
        if (tick.poll(now)) pass.source = MediaSource::Tick;
        break;
      case 2:
        if (auto r = video.try_recv(); !r.empty()) {
          pass.video.emplace(std::move(r));
          pass.source = MediaSource::Video;
        }
        break;
      default:
        if (!audio) break;
        if (auto r = audio->try_recv(); !r.empty()) {
          pass.audio.emplace(std::move(r));
          pass.source = MediaSource::Audio;
        }
        break;
    }
  }
  return pass;
}

FrameFate accept_frame(SharedVideoItem& item, std::uint64_t generation, std::uint8_t codec, std::uint64_t& accepted,
                       std::uint32_t session_id, VideoFrameQueue& queue, KeyframeRecovery& recovery) {
  if (item.generation != generation || item.codec != codec || !item.frame || item.frame->data.empty())
    return FrameFate::Dropped;
  ++accepted;
  return queue.push(std::move(item.frame), accepted, session_id, recovery) ? FrameFate::QueueClosed : FrameFate::Queued;
}

void forward_audio(SharedAudioPacket& packet, std::uint64_t generation, std::uint32_t session_id,
                   AudioSlotSender& slot) {
  if (packet.generation != generation) return;
  (void)slot.send(SlotPacket{std::move(packet.packet), packet.capture_time_us, session_id, packet.samples_per_channel});
}

runtime::Task<base::Status> run_session_media(MediaContext ctx, GameStreamSession session) {
  std::size_t active = 0;
  {
    auto table = co_await ctx.media->sessions->lock();
    for (const auto& [sid, s] : *table) active += s.active() ? 1 : 0;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // Let go of last, after everything the streaming held.
  LeaseHold hold(ex);
  auto acquired = co_await acquire_capture(ctx, session, hold, active);
  if (!acquired) co_return acquired;
  auto result = co_await stream_session(ctx, session, hold);
  co_await hold.release(*ctx.standalone);
  co_return result;
}

}  // namespace gamestream_host
