#include "host/capture_session.h"

#include "base/siphash.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "audio_capture/audio_capture.h"
#include "host_core/audio_task.h"
#include "host/launched_helpers.h"
#include "host/main_task.h"
#include "logging/log.h"
#include "messages/writer.h"
#include "runtime/blocking.h"
#include "runtime/time.h"
#include "streaming/input_slot.h"
#include "streaming/service.h"

namespace host {
namespace {

// Whole seconds from `then` to now; none when the clock reads earlier.
std::optional<std::int64_t> whole_secs_since(runtime::TimePoint then) {
  auto t = runtime::Clock::now();
  if (t < then) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t - then).count();
}

}  // namespace

// ---- Settings ----

base::Result<RunSettings> derive_run_settings(const CaptureProfile& p) {
  if (!p.codec) return base::Err("Shared capture profile has no codec");
  if (p.exact_width.has_value() != p.exact_height.has_value())
    return base::Err("GameStream capture width and height must always be provided together");
  if (!p.exact_width && p.gamestream_sessions != 0)
    return base::Err("Active GameStream capture demand is missing exact dimensions");
  RunSettings s;
  s.codec = *p.codec;
  s.fps = std::clamp<std::uint32_t>(p.fps.value_or(60), 1, 240);
  s.bitrate_kbps = std::clamp<std::uint32_t>(p.bitrate_kbps.value_or(20000), 1, 200000);
  if (p.exact_width) s.exact = ExactSize{*p.exact_width, *p.exact_height};
  return s;
}

// ---- Hash and messages ----

std::uint64_t siphash13(const std::uint8_t* data, std::size_t size) { return base::siphash13({data, size}); }

std::uint64_t cursor_shape_hash(const std::vector<std::uint8_t>& shape, std::uint8_t type, std::uint16_t width,
                                std::uint16_t height) {
  std::vector<std::uint8_t> in;
  in.reserve(shape.size() + 13);
  const std::uint64_t len = shape.size();
  for (int i = 0; i < 8; ++i) in.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  in.insert(in.end(), shape.begin(), shape.end());
  in.push_back(type);
  in.push_back(static_cast<std::uint8_t>(width));
  in.push_back(static_cast<std::uint8_t>(width >> 8));
  in.push_back(static_cast<std::uint8_t>(height));
  in.push_back(static_cast<std::uint8_t>(height >> 8));
  return siphash13(in.data(), in.size());
}

std::string clean_encoder_name(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      // Line breaks and tabs separate words; other control bytes simply go.
      if (c == '\n' || c == '\r' || c == '\t') kept.push_back(' ');
      continue;
    }
    kept.push_back(c);
  }
  auto first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  kept = kept.substr(first, kept.find_last_not_of(' ') - first + 1);
  // 128 characters, not bytes: never cut inside a UTF-8 sequence.
  std::size_t chars = 0, i = 0;
  for (; i < kept.size(); ++i) {
    if ((static_cast<unsigned char>(kept[i]) & 0xC0) != 0x80) {
      if (chars == 128) break;
      ++chars;
    }
  }
  kept.resize(i);
  return kept;
}

// ---- The session ----

namespace {

struct Delivery {
  bool any_channel = false;
  bool any_open = false;
};

class Session {
 public:
  explicit Session(CaptureSessionInputs in) : in_(std::move(in)), ops_(in_.seams->capture) {}
  // An aborted run never reaches its stop sequence: its helper still ends with it.
  ~Session() {
    if (!input_helper_) return;
    (void)input_helper_->terminate();
    launched_helpers().remove(input_helper_);
  }

  runtime::Task<base::Status> run() {
    auto derived = derive_run_settings(in_.profile);
    if (!derived) co_return derived.err();
    settings_ = *derived;
    base::Status started;
    if (in_.direct_capture) {
      started = co_await start_in_process();
    } else {
      started = co_await start_helper();
    }
    if (!started.ok()) {
      co_await end_input_helper();
      lock_h264_after_failed_start();
      co_return started;
    }

    if (in_.stop->load() || !in_.running->load()) {
      VLOG_INFO(kCaptureLogTarget, "Capture stopped before shared registration");
      input_.reset();
      co_await stop_source();
      frames_ = capture_receiver::FrameReceiver();
      co_await end_input_helper();
      co_return base::ok();
    }

    lease_ = in_.seams->gamestream->register_shared_capture(settings_.codec, in_.service->media.keyframe_request,
                                                            input_, true);

    audio_ = ops_.new_audio_capture ? ops_.new_audio_capture() : std::make_unique<audio_capture::AudioCapture>();
    std::optional<audio_capture::ChunkReceiver> chunks;
    if (!audio_) {
      VLOG_WARN(kCaptureLogTarget, "Failed to start audio capture (continuing without audio): {}",
                "no audio capture facility");
    } else if (auto r = audio_->start(); r.ok()) {
      chunks.emplace(std::move(*r));
      VLOG_INFO(kCaptureLogTarget, "Audio capture started ({}Hz, {} channels)", audio_->sample_rate, audio_->channels);
    } else {
      VLOG_WARN(kCaptureLogTarget, "Failed to start audio capture (continuing without audio): {}", r.error());
    }
    audio_frames_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    audio_running_ = std::make_shared<std::atomic<bool>>(true);
    auto ex = co_await boost::asio::this_coro::executor;
    if (chunks) {
      AudioTaskInputs a{audio_running_, in_.stop, std::move(*chunks), in_.service->media.audio, audio_frames_, lease_};
      audio_task_.emplace(runtime::spawn(ex, run_audio_task(std::move(a))));
    }

    start_ = last_stats_ = last_host_stats_ = runtime::Clock::now();
    co_await frame_loop();
    // A source whose encoder never came up (no encoder for the codec, a mixed bitstream) ends
    // before its first frame: that is a failed start too.
    if (source_ended_ && total_frames_ == 0) lock_h264_after_failed_start();
    co_await stop_sequence();
    co_return base::ok();
  }

 private:
  runtime::Task<base::Status> start_helper() {
    VLOG_INFO(kCaptureLogTarget, "Starting capture helper: {}", in_.capture_helper_path.string());
    if (settings_.exact)
      VLOG_INFO(kCaptureLogTarget, "Pinning shared GameStream capture helper to exact {}x{}", settings_.exact->width,
                settings_.exact->height);
    if (!ops_.new_helper_source) co_return base::Err("Capture helper source is not available");
    auto made = ops_.new_helper_source(in_.capture_helper_path.string(), settings_.codec, settings_.bitrate_kbps,
                                       in_.service->media.keyframe_request, settings_.exact);
    if (!made) co_return made.err();
    std::shared_ptr<HelperSource> helper = std::move(*made);
    source_ = helper;
    const std::uint32_t fps = settings_.fps;
    auto starting = runtime::spawn_blocking([helper, fps] { return helper->start(fps); });
    auto r = co_await std::move(starting);
    if (!r) {
      VLOG_ERROR(kCaptureLogTarget, "Failed to start capture helper: {}", r.error());
      co_await stop_source();
      co_return r.err();
    }
    frames_ = std::move(*r);
    VLOG_INFO(kCaptureLogTarget, "Capture helper started, receiving frames...");
    input_ = helper->input_sender();
    if (input_) streaming::set_input_sender(*in_.service->media.input_sender, input_);
    VLOG_INFO(kCaptureLogTarget, "Input forwarding configured: Service -> Capture Helper (User Session)");
    co_return base::ok();
  }

  runtime::Task<base::Status> start_in_process() {
    VLOG_INFO(kCaptureLogTarget, "Starting direct capture (in-process GPU pipeline)...");
    if (!ops_.new_in_process_source) co_return base::Err("In-process capture is not available");
    std::optional<gpu_pipeline::VideoCodec> pinned;
    if (settings_.exact) {
      VLOG_INFO(kCaptureLogTarget, "Pinning shared GameStream capture to exact {}x{}", settings_.exact->width,
                settings_.exact->height);
      pinned = settings_.codec;
    }
    // Only an exact GameStream capture is pinned: a WebRTC run follows the selected codec, so an
    // encoder that comes out as another codec locks H.264 instead of failing every restart.
    auto made = ops_.new_in_process_source(pinned, settings_.exact);
    if (!made) co_return made.err();
    std::shared_ptr<InProcessSource> src = std::move(*made);
    source_ = src;
    src->bitrate_kbps->store(settings_.bitrate_kbps);
    src->fps->store(settings_.fps);
    src->recovery_signal = in_.service->media.keyframe_request;

    QualityCells cells{src->bitrate_kbps, src->fps, settings_.exact ? src->output_width : nullptr, src->output_height};
    std::shared_ptr<PipeInputSender> pipe = ops_.new_pipe_sender ? ops_.new_pipe_sender(cells) : nullptr;
    // Without a console session there is no one to launch the privileged helper for: the
    // direct path at once, without the launch and the connection attempts.
    const bool session = !ops_.console_session || ops_.console_session();
    const bool via_helper = session && ops_.launch_input_helper && pipe;
    if (!session)
      VLOG_INFO(kCaptureLogTarget,
                "Privileged input helper unavailable; falling back to direct input (no console session)");
    std::string helper_session;
    if (via_helper) {
      auto launching = runtime::spawn_blocking([fn = ops_.launch_input_helper] {
        std::string session = "1";
        auto r = fn(session);
        return std::make_pair(std::move(r), session);
      });
      auto [launched, session_id] = co_await std::move(launching);
      helper_session = session_id;
      if (launched) {
        input_helper_ = std::shared_ptr<LaunchedProcess>(std::move(*launched));
        launched_helpers().add(input_helper_);
        VLOG_INFO(kCaptureLogTarget, "Privileged input helper launched in session {} (pid={})", session_id,
                  input_helper_->pid());
      } else {
        VLOG_WARN(kCaptureLogTarget, "Input helper launch failed (may already run): {}", launched.error());
      }
    }
    // The capture starts while the input path connects: the first picture does not wait for it.
    const std::uint32_t fps = settings_.fps;
    auto starting = runtime::spawn_blocking([src, fps] { return src->start(fps); });
    bool connected = false;
    if (via_helper) {
      auto connecting = runtime::spawn_blocking([p = pipe, hold = ops_.hold] {
        if (hold) hold(std::chrono::milliseconds(500));
        return p->connect(4);
      });
      connected = (co_await std::move(connecting)).ok();
    }
    auto r = co_await std::move(starting);
    if (connected) {
      input_ = pipe->into_shared();
    } else {
      helper_session.clear();
      if (session) VLOG_WARN(kCaptureLogTarget, "Privileged input helper unavailable; falling back to direct input");
      if (ops_.new_direct_sender) {
        input_ = ops_.new_direct_sender(cells);
      } else if (pipe) {
        input_ = pipe->into_shared();
      }
    }
    pipe.reset();
    if (ops_.check_input_display) {
      auto checking = runtime::spawn_blocking([fn = ops_.check_input_display, helper_session] { fn(helper_session); });
      co_await std::move(checking);
    }
    if (input_) streaming::set_input_sender(*in_.service->media.input_sender, input_);
    VLOG_INFO(kCaptureLogTarget, "Direct mode: in-process capture + privileged input configured");

    if (!r) {
      VLOG_ERROR(kCaptureLogTarget, "Failed to start direct capture: {}", r.error());
      input_.reset();
      co_await stop_source();
      co_return r.err();
    }
    frames_ = std::move(*r);
    co_return base::ok();
  }

  // A WebRTC run whose encoder could not start for H.265 or AV1 would fail the same way after
  // every back-off; H.264 is what every viewer decodes.
  void lock_h264_after_failed_start() {
    if (settings_.codec == gpu_pipeline::VideoCodec::H264 || in_.profile.gamestream_sessions != 0) return;
    VLOG_WARN(kCaptureLogTarget, "Capture for {} failed at start; locking the session to H.264",
              gpu_pipeline::display_name(settings_.codec));
    if (ops_.lock_h264) ops_.lock_h264();
  }

  runtime::Task<void> stop_source() {
    if (!source_) co_return;
    auto s = source_;
    auto stopping = runtime::spawn_blocking([s] { s->stop(); });
    co_await std::move(stopping);
    source_.reset();
  }

  // Ends the privileged input helper this session launched, if it still runs.
  runtime::Task<void> end_input_helper() {
    if (!input_helper_) co_return;
    auto helper = std::move(input_helper_);
    auto ending = runtime::spawn_blocking([helper] {
      auto st = helper->terminate();
      launched_helpers().remove(helper);
      return st;
    });
    auto st = co_await std::move(ending);
    if (st.ok()) {
      VLOG_INFO(kCaptureLogTarget, "Terminated privileged input helper PID {}", helper->pid());
    } else {
      VLOG_WARN(kCaptureLogTarget, "Failed to terminate privileged input helper PID {}: {}", helper->pid(), st.error());
    }
  }

  runtime::Task<Delivery> deliver(const std::string& text) {
    Delivery d;
    if (!in_.seams->viewers.viewer_input_channels) co_return d;
    auto listing = in_.seams->viewers.viewer_input_channels(in_.service);
    ViewerChannels channels = co_await std::move(listing);
    d.any_channel = !channels.empty();
    for (auto& c : channels) {
      if (!c || !c->is_open()) continue;
      d.any_open = true;
      c->send_text(text);
    }
    co_return d;
  }

  runtime::Task<void> frame_loop() {
    for (;;) {
      if (in_.stop->load() || !in_.running->load()) {
        VLOG_INFO(kCaptureLogTarget, "Capture stopped by flag");
        co_return;
      }
      if (!resent_once_) {
        if (auto s = whole_secs_since(start_); s && *s >= 2) {
          resent_once_ = true;
          if (!pending_ && last_delivered_) pending_ = *last_delivered_;
        }
      }
      auto receiving = runtime::timeout(std::chrono::milliseconds(500), frames_.recv());
      auto got = co_await std::move(receiving);
      if (got.ok()) {
        if (!got->has_value()) {
          VLOG_INFO(kCaptureLogTarget, "Video capture ended");
          source_ended_ = true;
          co_return;
        }
        co_await handle_frame(std::move(**got));
      }
      statistics();
      if (auto s = whole_secs_since(last_host_stats_); s && *s >= 1 && window_frames32_ != 0) {
        const double secs =
            std::max(0.001, std::chrono::duration<double>(runtime::Clock::now() - last_host_stats_).count());
        const double mean_ms = window_frames64_ ? static_cast<double>(latency_sum_) / window_frames64_ / 1000.0 : 0.0;
        std::string text = host_stats_message(capture_fps_, encode_fps_, mean_ms, encoder_name_,
                                              static_cast<double>(window_frames32_) / secs);
        (void)co_await deliver(text);
        window_frames64_ = 0;
        window_frames32_ = 0;
        latency_sum_ = 0;
        last_host_stats_ = runtime::Clock::now();
      }
    }
  }

  void statistics() {
    const std::uint64_t audio = audio_frames_->load();
    if (auto s = whole_secs_since(last_stats_); s && *s >= 30) {
      VLOG_DEBUG(kCaptureLogTarget, "Streaming stats: {} video frames, {} audio frames", total_frames_, audio);
      last_stats_ = runtime::Clock::now();
    }
  }

  runtime::Task<void> handle_frame(capture_receiver::EncodedFrame f) {
    if (!f.data.empty()) {
      ++total_frames_;
      ++window_frames64_;
      ++window_frames32_;
      latency_sum_ += f.latency_us;
      if (!encoder_name_read_) {
        // Read with the first frame, when the source has written what it opened.
        encoder_name_read_ = true;
        if (ops_.read_encoder_info) {
          auto reading = runtime::spawn_blocking(ops_.read_encoder_info);
          auto text = co_await std::move(reading);
          encoder_name_ = clean_encoder_name(text.value_or(""));
        }
      }
    }
    capture_fps_ = f.capture_fps;
    encode_fps_ = f.encode_fps;

    std::optional<CursorShape> changed;
    if (f.cursor_shape_changed && !f.cursor_shape.empty()) {
      auto hash = cursor_shape_hash(f.cursor_shape, f.cursor_shape_type, f.cursor_shape_width, f.cursor_shape_height);
      if (hash != last_hash_) {
        changed = CursorShape{hash,
                              f.cursor_shape,
                              f.cursor_x,
                              f.cursor_y,
                              f.cursor_hotspot_x,
                              f.cursor_hotspot_y,
                              f.cursor_shape_width,
                              f.cursor_shape_height,
                              f.cursor_visible,
                              f.cursor_shape_changed,
                              f.cursor_shape_type};
      }
    }
    const std::int32_t x = f.cursor_x, y = f.cursor_y;
    const bool visible = f.cursor_visible;

    auto shared = std::make_shared<const capture_receiver::EncodedFrame>(std::move(f));
    (void)in_.service->media.video_frames.send(shared);
    if (lease_) lease_->publish_frame(shared);

    if (!position_sent_ || x != last_x_ || y != last_y_ || visible != last_visible_) {
      position_sent_ = true;
      last_x_ = x;
      last_y_ = y;
      last_visible_ = visible;
      std::string text = cursor_position_message(visible, x, y);
      (void)co_await deliver(text);
    }
    if (changed) pending_ = std::move(changed);
    if (pending_) {
      CursorShape shape = std::move(*pending_);
      pending_.reset();
      std::string text = cursor_shape_message(shape);
      Delivery d = co_await deliver(text);
      if (d.any_open) {
        last_hash_ = shape.hash;
        VLOG_INFO(kCaptureLogTarget, "Cursor shape delivered to viewer ({}x{})", shape.width, shape.height);
        last_delivered_ = std::move(shape);
      } else {
        VLOG_DEBUG(kCaptureLogTarget, "Cursor shape send failed (will retry): {}",
                   d.any_channel ? "no viewer input channel open yet" : "no viewers to deliver cursor to");
        pending_ = std::move(shape);
      }
    }
  }

  runtime::Task<void> stop_sequence() {
    auto& gs = *in_.seams->gamestream;
    if (lease_) {
      for (;;) {
        if (in_.stop->load()) {
          gs.detach_capture_generation(lease_);
          break;
        }
        if (auto g = shared_capture_lock().try_lock()) {
          gs.detach_capture_generation(lease_);
          break;
        }
        co_await runtime::sleep(std::chrono::milliseconds(10));
      }
    }
    audio_running_->store(false);
    if (audio_task_) {
      audio_task_->abort();
      (void)co_await audio_task_->join();
      audio_task_.reset();
    }
    streaming::clear_input_sender(*in_.service->media.input_sender);
    VLOG_INFO(kCaptureLogTarget, "Stopping capture source...");
    co_await stop_source();
    co_await end_input_helper();
    VLOG_INFO(kCaptureLogTarget, "Stopping audio capturer...");
    if (auto audio = audio_) {
      auto stopping = runtime::spawn_blocking([audio] { audio->stop(); });
      co_await std::move(stopping);
    }
    VLOG_INFO(kCaptureLogTarget, "Streaming stopped after {} video, {} audio frames", total_frames_,
              audio_frames_->load());
  }

  CaptureSessionInputs in_;
  const CaptureOps& ops_;
  RunSettings settings_;
  // Shared with the blocking call that uses it: an aborted run's frame goes at once, the call
  // on the blocking pool runs to its end.
  std::shared_ptr<VideoSource> source_;
  capture_receiver::FrameReceiver frames_;
  std::shared_ptr<streaming::InputSender> input_;
  std::shared_ptr<LaunchedProcess> input_helper_;
  std::shared_ptr<CaptureLease> lease_;
  std::shared_ptr<audio_capture::AudioCapture> audio_;
  Flag audio_running_;
  std::shared_ptr<std::atomic<std::uint64_t>> audio_frames_;
  std::optional<runtime::JoinHandle<void>> audio_task_;

  std::uint64_t total_frames_ = 0;
  std::uint64_t window_frames64_ = 0;
  std::uint32_t window_frames32_ = 0;
  std::uint64_t latency_sum_ = 0;
  double capture_fps_ = 0.0;
  double encode_fps_ = 0.0;
  runtime::TimePoint start_{}, last_stats_{}, last_host_stats_{};
  std::string encoder_name_;
  bool encoder_name_read_ = false;

  bool position_sent_ = false;
  std::int32_t last_x_ = 0, last_y_ = 0;
  bool last_visible_ = false;
  std::uint64_t last_hash_ = 0;
  std::optional<CursorShape> pending_;
  std::optional<CursorShape> last_delivered_;
  bool resent_once_ = false;
  bool source_ended_ = false;
};

}  // namespace

runtime::Task<base::Status> capture_session_body(CaptureSessionInputs in) {
  Session s(std::move(in));
  co_return co_await s.run();
}

runtime::Task<void> run_capture_session(CaptureSessionInputs in) {
  auto body = capture_session_body(std::move(in));
  auto st = co_await std::move(body);
  if (!st.ok()) VLOG_ERROR(kCaptureLogTarget, "Capture pipeline error: {}", st.error());
}

}  // namespace host
