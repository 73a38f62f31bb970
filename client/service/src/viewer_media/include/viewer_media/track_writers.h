#pragma once
// The four media tasks of a viewer: the video and audio track writers and the two RTCP readers.

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "rtc/rtp_sender.h"
#include "rtc/track.h"
#include "runtime/broadcast.h"
#include "runtime/task.h"
#include "video_codec/video_codec.h"
#include "viewer_media/feeds.h"

namespace streaming {

inline constexpr std::chrono::microseconds VIDEO_SAMPLE_DURATION{16'666};
inline constexpr std::chrono::milliseconds AUDIO_SAMPLE_DURATION{20};
inline constexpr std::chrono::milliseconds KEYFRAME_REQUEST_INTERVAL{250};
// A viewer whose picture-loss reports keep coming although key frames were sent to it waits
// twice as long for each next one, up to this; a report this long after the last key frame it
// brought about is news.
inline constexpr std::chrono::seconds PICTURE_LOSS_MAX_INTERVAL{4};
inline constexpr std::chrono::seconds PICTURE_LOSS_QUIET{8};
inline constexpr std::size_t RTCP_READ_BUFFER_BYTES = 1500;
inline constexpr std::size_t MAX_FRAMING_NAL_TYPES = 12;
inline constexpr std::size_t FRAMING_PREFIX_BYTES = 8;

// Where a writer puts its samples: a sample track of the stack, or a test's recorder.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual runtime::Task<base::Status> write(const rtc::Sample& sample) = 0;
};
std::shared_ptr<SampleSink> track_sink(std::shared_ptr<rtc::TrackLocalStaticSample> track);

// What the writers touch of their viewer.
struct WriterFlags {
  Flag connected;
  // Raised with the clear of `connected` when a write fails (may be null).
  Flag media_failed;
};

// The key-frame request rule of one viewer's video: raises `keyframe_request` at most once per
// KEYFRAME_REQUEST_INTERVAL, whether the writer or the viewer's picture-loss report asks.
// Shared by the video writer and the video sender's RTCP reader, which run on any thread.
class KeyframeRequests {
 public:
  explicit KeyframeRequests(Flag keyframe_request) : flag_(std::move(keyframe_request)) {}
  // True when this call raised the flag; a request time later than now makes no request.
  bool request();
  // The viewer reported a lost picture (PLI or FIR). The key frame goes to every viewer, so a
  // viewer that cannot take one (a lossy link, a receiver that cannot hold it) and keeps asking
  // must not force one on all of them four times a second, nor every second or two: each report
  // granted within PICTURE_LOSS_QUIET of the last one granted doubles the wait for the next, up
  // to PICTURE_LOSS_MAX_INTERVAL; one that comes later starts again at KEYFRAME_REQUEST_INTERVAL.
  bool picture_lost();
  // The next request goes at once (the writer's reset on a disconnect).
  void forget();

 private:
  static constexpr std::int64_t kNone = INT64_MIN;
  Flag flag_;
  std::atomic<std::int64_t> last_{kNone};  // steady ns of the last request
  // Only the RTCP reader reports losses: no lock needed between these two.
  std::int64_t last_loss_ = kNone;  // steady ns of the last report that raised the flag
  std::int64_t loss_wait_ = std::chrono::nanoseconds(KEYFRAME_REQUEST_INTERVAL).count();
};

runtime::Task<void> run_video_track_writer(runtime::broadcast::Receiver<VideoFrame> frames,
                                           std::shared_ptr<SampleSink> track, WriterFlags flags, Flag keyframe_request,
                                           gpu_pipeline::VideoCodec codec);
runtime::Task<void> run_video_track_writer(runtime::broadcast::Receiver<VideoFrame> frames,
                                           std::shared_ptr<SampleSink> track, WriterFlags flags,
                                           std::shared_ptr<KeyframeRequests> keyframes, gpu_pipeline::VideoCodec codec);
runtime::Task<void> run_audio_track_writer(runtime::broadcast::Receiver<AudioPacket> packets,
                                           std::shared_ptr<SampleSink> track, WriterFlags flags);
// Reads the sender's RTCP until a read fails. With `keyframes` (the video sender's), a PLI or FIR
// naming the sender asks for a key frame through the writer's rule; everything else is left to
// the stack, which has seen it already.
runtime::Task<void> run_rtcp_reader(std::shared_ptr<rtc::RtpSender> sender,
                                    std::shared_ptr<KeyframeRequests> keyframes = nullptr);

// One line about an access unit's framing: its Annex-B NAL types, or its first bytes.
std::string describe_framing(std::span<const std::uint8_t> data, gpu_pipeline::VideoCodec codec);

}  // namespace streaming
