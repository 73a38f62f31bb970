#include "viewer_media/track_writers.h"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

#include "base/clock.h"
#include "logging/log.h"
#include "rtc/asio.h"
#include "rtc/rtcp.h"

namespace streaming {
namespace {

class TrackSink final : public SampleSink {
 public:
  explicit TrackSink(std::shared_ptr<rtc::TrackLocalStaticSample> t) : track_(std::move(t)) {}
  runtime::Task<base::Status> write(const rtc::Sample& sample) override { co_return track_->write_sample(sample); }

 private:
  std::shared_ptr<rtc::TrackLocalStaticSample> track_;
};

void give_up(const WriterFlags& flags) {
  flags.connected->exchange(false);
  if (flags.media_failed) flags.media_failed->store(true);
}

}  // namespace

std::shared_ptr<SampleSink> track_sink(std::shared_ptr<rtc::TrackLocalStaticSample> track) {
  return std::make_shared<TrackSink>(std::move(track));
}

bool KeyframeRequests::request() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::steady_now().time_since_epoch()).count();
  const std::int64_t interval = std::chrono::nanoseconds(KEYFRAME_REQUEST_INTERVAL).count();
  std::int64_t last = last_.load();
  do {
    if (last != kNone && (now < last || now - last < interval)) return false;
  } while (!last_.compare_exchange_weak(last, now));
  flag_->store(true);
  return true;
}

bool KeyframeRequests::picture_lost() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::steady_now().time_since_epoch()).count();
  const std::int64_t first = std::chrono::nanoseconds(KEYFRAME_REQUEST_INTERVAL).count();
  std::int64_t wait = first;
  if (last_loss_ != kNone) {
    if (now < last_loss_ || now - last_loss_ < loss_wait_) return false;
    // Measured from the last grant, not from the end of its wait: a viewer losing a picture every
    // second or two would otherwise start again at the shortest wait each time.
    const std::int64_t quiet = std::chrono::nanoseconds(PICTURE_LOSS_QUIET).count();
    const std::int64_t most = std::chrono::nanoseconds(PICTURE_LOSS_MAX_INTERVAL).count();
    wait = now - last_loss_ < quiet ? std::min(2 * loss_wait_, most) : first;
  }
  // A request of the writer's that still stands answers this report too.
  if (!request()) return false;
  last_loss_ = now;
  loss_wait_ = wait;
  return true;
}

void KeyframeRequests::forget() { last_.store(kNone); }

runtime::Task<void> run_video_track_writer(runtime::broadcast::Receiver<VideoFrame> frames,
                                           std::shared_ptr<SampleSink> track, WriterFlags flags, Flag keyframe_request,
                                           gpu_pipeline::VideoCodec codec) {
  return run_video_track_writer(std::move(frames), std::move(track), std::move(flags),
                                std::make_shared<KeyframeRequests>(std::move(keyframe_request)), codec);
}

runtime::Task<void> run_video_track_writer(runtime::broadcast::Receiver<VideoFrame> frames,
                                           std::shared_ptr<SampleSink> track, WriterFlags flags,
                                           std::shared_ptr<KeyframeRequests> keyframes,
                                           gpu_pipeline::VideoCodec codec) {
  bool active = false;
  bool awaiting_keyframe = true;
  auto request_keyframe = [&] { keyframes->request(); };
  for (;;) {
    auto item = co_await frames.recv();
    if (item.closed) co_return;
    if (item.lagged > 0) {
      awaiting_keyframe = true;
      if (flags.connected->load()) request_keyframe();
      VLOG_DEBUG(kLogTarget, "Video subscriber dropped {} stale frame(s); waiting for keyframe", item.lagged);
      continue;
    }
    if (!item.value) continue;
    const VideoFrame& frame = *item.value;
    if (!frame || frame->data.empty()) continue;
    if (!flags.connected->load()) {
      active = false;
      awaiting_keyframe = true;
      keyframes->forget();
      continue;
    }
    if (!active) {
      active = true;
      awaiting_keyframe = true;
    }
    if (awaiting_keyframe) {
      if (!frame->is_keyframe) {
        request_keyframe();
        continue;
      }
      awaiting_keyframe = false;
      if (logging::enabled(logging::Level::Info, kLogTarget)) {
        VLOG_INFO(kLogTarget, "Video decoder epoch starts on {} keyframe ({} bytes, {})", display_name(codec),
                  frame->data.size(), describe_framing(frame->data, codec));
      }
    }
    // The shared frame itself: the track packetizes it into its own blocks during the write,
    // and `item` holds the frame until the write is done.
    rtc::Sample sample{frame->data, base::Clock::system_now(), VIDEO_SAMPLE_DURATION};
    auto st = co_await track->write(sample);
    if (!st.ok()) {
      VLOG_WARN(kLogTarget, "Video track write failed; disconnecting stale viewer: {}", st.error());
      give_up(flags);
      co_return;
    }
  }
}

runtime::Task<void> run_audio_track_writer(runtime::broadcast::Receiver<AudioPacket> packets,
                                           std::shared_ptr<SampleSink> track, WriterFlags flags) {
  for (;;) {
    auto item = co_await packets.recv();
    if (item.closed) co_return;
    if (item.lagged > 0) {
      // Everything buffered is stale: go live again.
      while (packets.try_recv().ok()) {
      }
      VLOG_DEBUG(kLogTarget, "Audio subscriber dropped {} stale packet(s)", item.lagged);
      continue;
    }
    if (!item.value || !*item.value) continue;
    if (!flags.connected->load()) continue;
    const AudioPacket& packet = *item.value;
    rtc::Sample sample{*packet, base::Clock::system_now(), AUDIO_SAMPLE_DURATION};
    auto st = co_await track->write(sample);
    if (!st.ok()) {
      VLOG_WARN(kLogTarget, "Audio track write failed; disconnecting stale viewer: {}", st.error());
      give_up(flags);
      co_return;
    }
  }
}

runtime::Task<void> run_rtcp_reader(std::shared_ptr<rtc::RtpSender> sender,
                                    std::shared_ptr<KeyframeRequests> keyframes) {
  // The stack reads into its own buffers; this one stands for the reader's fixed read size.
  std::vector<std::uint8_t> buffer(RTCP_READ_BUFFER_BYTES, 0);
  const std::uint32_t ssrc = sender->ssrc();
  for (;;) {
    auto r = co_await rtc::async_read_rtcp(*sender, boost::asio::use_awaitable);
    if (!r.ok()) co_return;
    if (!keyframes) continue;
    // A lost key frame beyond what NACKs repair leaves the viewer's picture broken until a new one.
    const auto asked = rtc::rtcp::key_frame_request(*r, ssrc);
    if (asked == rtc::rtcp::KeyFrameRequest::none) continue;
    const bool made = keyframes->picture_lost();
    VLOG_DEBUG(kLogTarget, "Viewer sent a {}: {}", asked == rtc::rtcp::KeyFrameRequest::pli ? "PLI" : "FIR",
               made ? "key frame requested" : "a key frame request stands");
  }
}

std::string describe_framing(std::span<const std::uint8_t> d, gpu_pipeline::VideoCodec codec) {
  std::vector<unsigned> types;
  const bool annex_b_codec = codec == gpu_pipeline::VideoCodec::H264 || codec == gpu_pipeline::VideoCodec::H265;
  std::size_t i = 0;
  while (i + 3 < d.size() && types.size() < MAX_FRAMING_NAL_TYPES) {
    std::size_t header;
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      header = i + 3;
    } else if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) {
      if (i + 4 >= d.size()) {
        i += 5;
        continue;
      }
      header = i + 4;
    } else {
      ++i;
      continue;
    }
    if (!annex_b_codec) break;
    std::uint8_t h = d[header];
    types.push_back(codec == gpu_pipeline::VideoCodec::H264 ? (h & 0x1F) : ((h >> 1) & 0x3F));
    i = header + 1;
  }
  if (!types.empty()) return fmt::format("framing=annex-b, nal_types=[{}]", fmt::join(types, ", "));
  std::string out = "framing=unknown, prefix=";
  for (std::size_t k = 0; k < d.size() && k < FRAMING_PREFIX_BYTES; ++k) out += fmt::format("{:02x}", d[k]);
  return out;
}

}  // namespace streaming
