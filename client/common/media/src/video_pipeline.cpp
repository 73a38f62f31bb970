#include "media/video_pipeline.h"

#include <fmt/format.h>
#include <pthread.h>

#include "base/clock.h"

namespace media {

VideoPipeline::VideoPipeline(VideoPipelineOptions options, PictureSlot& slot, Report report)
    : options_(std::move(options)), slot_(slot), report_(std::move(report)) {
  thread_ = std::thread([this] { run(); });
}

VideoPipeline::~VideoPipeline() { stop(); }

bool VideoPipeline::push(rtc::Frame f) {
  bool ask = false, taken = false;
  {
    std::lock_guard g(mu_);
    if (stopping_ || !enabled_) return false;
    received_.fetch_add(1);
    const auto now = base::Clock::steady_now();
    if (count_ == kRing || (count_ > 0 && now - pushed_at_[head_] > kMaxWait)) {
      // The decoder fell behind: what waits is stale, and the next picture needs a key frame.
      dropped_.fetch_add(count_);
      count_ = 0;
      awaiting_keyframe_ = true;
    }
    // A lost frame leaves the ones after it without their reference.
    if (f.after_loss && !f.keyframe) awaiting_keyframe_ = true;
    if (awaiting_keyframe_ && f.keyframe) awaiting_keyframe_ = false;
    if (awaiting_keyframe_) {
      dropped_.fetch_add(1);
      if (options_.request_key_frame &&
          (last_request_ == base::SteadyClock::time_point{} || now - last_request_ >= options_.key_frame_retry)) {
        last_request_ = now;
        ask = true;
      }
    } else {
      ring_[(head_ + count_) % kRing] = std::move(f);
      pushed_at_[(head_ + count_) % kRing] = now;
      ++count_;
      taken = true;
    }
  }
  // Outside the lock: the request goes into the connection's pipeline.
  if (ask) options_.request_key_frame();
  if (!taken) return false;
  cv_.notify_one();
  return true;
}

void VideoPipeline::set_enabled(bool enabled) {
  std::lock_guard g(mu_);
  enabled_ = enabled;
  if (!enabled) {
    count_ = 0;
    awaiting_keyframe_ = true;  // what follows a gap only decodes from a key frame
  }
}

void VideoPipeline::stop() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    count_ = 0;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void VideoPipeline::picture(Picture& p) {
  pictures_.fetch_add(1);
  const int w = p.width(), h = p.height();
  slot_.publish(p);
  if (report_) report_(w, h, decoder_->implementation());
}

void VideoPipeline::run() {
  pthread_setname_np(pthread_self(), "remote-video");
  rtc::Frame f;
  for (;;) {
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stopping_ || count_ > 0; });
      if (stopping_) break;
      f = std::move(ring_[head_]);
      head_ = (head_ + 1) % kRing;
      --count_;
    }
    if (!decoder_ && !open_decoder()) continue;
    auto r = decoder_->decode(f.data, f.rtp_timestamp, 0, *this);
    if (!r.ok() && errors_.fetch_add(1) % 100 == 0)
      log_to(options_.log, logging::Level::Warn,
             fmt::format("Remote video track {}: {} ({} so far)", options_.name, r.err().text, errors_.load()));
  }
  decoder_.reset();
}

bool VideoPipeline::open_decoder() {
  if (open_failed_) return false;
  open_failed_ = true;
  if (!options_.codec) {
    log_to(options_.log, logging::Level::Error,
           fmt::format("Remote video track {}: no decoder for its codec", options_.name));
    return false;
  }
  DecoderOptions o;
  o.codec = *options_.codec;
  o.acceleration = options_.acceleration;
  o.threads = options_.threads;
  o.log = options_.log;
  auto opened = VideoDecoder::open(std::move(o));
  if (!opened.ok()) {
    log_to(options_.log, logging::Level::Error,
           fmt::format("Remote video track {}: {}", options_.name, init_failed(opened.error())));
    return false;
  }
  decoder_ = std::move(opened).value();
  open_failed_ = false;
  log_to(options_.log, logging::Level::Info,
         fmt::format("Remote video track {}: {} decoder ({})", options_.name, debug_text(*options_.codec),
                     decoder_->implementation()));
  return true;
}

}  // namespace media
