#pragma once
// A remote video track's decoding: access units move into a small ring (no copy) from the
// thread that receives them; a decoder thread of the pipeline's own decodes them, publishes each
// picture to the slot and reports it. Behind a slow decoder the ring's stale units are dropped
// and decoding starts again at the next key frame, as after a lost frame; the sender is asked
// for that key frame rather than waiting for its next scheduled one.

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "media/picture_slot.h"
#include "media/video_decoder.h"
#include "rtc/track.h"

namespace media {

struct VideoPipelineOptions {
  std::optional<Codec> codec;  // none: nothing decodes, which is logged once
  Acceleration acceleration = Acceleration::Auto;
  int threads = 1;
  std::string name;  // for the log: the track's id
  LogFn log;
  // Asks the sender for a key frame; called from push while one is awaited, again after
  // key_frame_retry in case the request or its answer was lost.
  std::function<void()> request_key_frame;
  std::chrono::milliseconds key_frame_retry{500};
};

class VideoPipeline final : PictureSink {
 public:
  // Units that may wait for the decoder: a burst from a loop that stalled (the rtc executor
  // holds up to 64) is decoded, not dropped.
  static constexpr std::size_t kRing = 64;
  // A unit that waited this long means the decoder itself fell behind: what waits is stale.
  static constexpr std::chrono::milliseconds kMaxWait{200};
  // On the decoder thread, after each picture is published: its size and "FFmpeg" or "VAAPI".
  using Report = std::function<void(int width, int height, const std::string& implementation)>;

  VideoPipeline(VideoPipelineOptions options, PictureSlot& slot, Report report);
  // Stops and joins the decoder thread.
  ~VideoPipeline();
  VideoPipeline(const VideoPipeline&) = delete;
  VideoPipeline& operator=(const VideoPipeline&) = delete;

  // Takes a unit; false when it was dropped (disabled, stopped, or waiting for a key frame).
  bool push(rtc::Frame frame);
  // Disabled, it drops what comes and waits for a key frame once enabled again.
  void set_enabled(bool enabled);
  void stop();

  std::uint64_t received() const { return received_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }
  std::uint64_t pictures() const { return pictures_.load(); }
  std::uint64_t errors() const { return errors_.load(); }

 private:
  void picture(Picture& p) override;
  void run();
  bool open_decoder();

  VideoPipelineOptions options_;
  PictureSlot& slot_;
  Report report_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<rtc::Frame, kRing> ring_;
  std::array<base::SteadyClock::time_point, kRing> pushed_at_{};  // on the process clock, which tests pause
  std::size_t head_ = 0, count_ = 0;
  bool enabled_ = true;
  bool stopping_ = false;
  bool awaiting_keyframe_ = true;
  base::SteadyClock::time_point last_request_{};
  // The decoder thread's own.
  std::unique_ptr<VideoDecoder> decoder_;
  bool open_failed_ = false;
  std::atomic<std::uint64_t> received_{0}, dropped_{0}, pictures_{0}, errors_{0};
  std::thread thread_;
};

}  // namespace media
