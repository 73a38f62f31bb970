// The in-app host's screen: the host's own in-process capture (X11 MIT-SHM/XDamage) with an H.264
// encoder it names, VAAPI's or else libx264 (no search of the machine's encoders), on a capture
// thread, fed to the peer's video track by the host's track writer and RTCP reader on a small run
// time of this stream. Frames are moved from the capture channel into the broadcast that the
// writer reads; nothing is copied per frame.
// The host's headers come before Qt's, whose "slots" macro they would not survive.
#include "capture_frames/frame_channel.h"
#include "direct_capture/direct_capture.h"
#include "gpu_pipeline/encoder_config.h"
#include "platform/x11/connection.h"
#include "platform/x11/monitors.h"
#include "rtc/track.h"
#include "runtime/runtime.h"
#include "viewer_media/media.h"
#include "viewer_media/track_writers.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "in_app_host.h"
#include "async_task.h"

namespace app {
namespace {

constexpr std::int64_t kFirstFrameMs = 10'000;

void onQtLoop(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

class X11ScreenStream final : public LocalScreenStream, public std::enable_shared_from_this<X11ScreenStream> {
 public:
  explicit X11ScreenStream(Clock& clock)
      : clock_(clock),
        runtime_(runtime::RuntimeOptions{1, 1}),
        capture_(gpu_pipeline::Encoders{gpu_pipeline::named_encoder_factory({"h264_vaapi", "libx264"})}),
        frames_(runtime::broadcast::channel<streaming::VideoFrame>(streaming::kVideoFramesCapacity).first) {
    capture_.pinned_codec = gpu_pipeline::VideoCodec::H264;
  }
  ~X11ScreenStream() override { stop(); }

  // Starts the capture; the future ends with the first encoded frame, or with the error.
  Future<base::Status> begin(int fps) {
    capture_.fps->store(static_cast<std::uint32_t>(fps));
    auto started = capture_.start(static_cast<std::uint32_t>(fps));
    if (!started.ok()) return failedStep<void>(started.err());
    auto first = std::make_shared<Promise<base::Status>>();
    auto frames = frames_;
    tasks_.push_back(runtime_.spawn(forward(std::move(*started), frames, first)));
    return withTimeout(clock_, first->future(), kFirstFrameMs, "the screen gave no picture");
  }

  int trackCount() const override { return 1; }

  base::Result<std::vector<QString>> addTracksTo(SessionPeer& peer) override {
    track_ = std::make_shared<rtc::TrackLocalStaticSample>(
        streaming::video_codec_capability(gpu_pipeline::VideoCodec::H264), "video", "screen");
    VR_TRY(std::shared_ptr<rtc::RtpSender> sender, peer.addLocalTrack(track_));
    auto keyframes = std::make_shared<streaming::KeyframeRequests>(capture_.recovery_signal);
    tasks_.push_back(runtime_.spawn(streaming::run_rtcp_reader(sender, keyframes)));
    streaming::WriterFlags flags{connected_, nullptr};
    tasks_.push_back(runtime_.spawn(streaming::run_video_track_writer(
        frames_.subscribe(), streaming::track_sink(track_), flags, keyframes, gpu_pipeline::VideoCodec::H264)));
    return std::vector<QString>{QStringLiteral("video")};
  }

  void setConnected(bool connected) override {
    connected_->store(connected);
    if (connected) capture_.recovery_signal->store(true);  // a key frame for the new viewer
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    connected_->store(false);
    capture_.stop();
    for (auto& t : tasks_) t.abort();
    tasks_.clear();
    runtime_.stop();
  }

 private:
  static runtime::Task<void> forward(capture_receiver::FrameReceiver receiver, streaming::VideoFrames frames,
                                     std::shared_ptr<Promise<base::Status>> first) {
    bool seen = false;
    for (;;) {
      std::optional<capture_receiver::EncodedFrame> frame = co_await receiver.recv();
      if (!frame) break;
      if (!seen) {
        seen = true;
        onQtLoop([first] { first->resolve(base::ok()); });
      }
      ignoreFailure(frames.send(std::make_shared<const capture_receiver::EncodedFrame>(std::move(*frame))),
                    "with no viewer subscribed the frame has nobody to go to");
    }
    if (!seen) onQtLoop([first] { first->fail(base::Err("the screen could not be captured")); });
  }

  Clock& clock_;
  runtime::Runtime runtime_;
  direct_capture::DirectCapture capture_;
  streaming::VideoFrames frames_;
  streaming::Flag connected_ = streaming::make_flag(false);
  std::shared_ptr<rtc::TrackLocalStaticSample> track_;
  std::vector<runtime::JoinHandle<void>> tasks_;
  bool stopped_ = false;
};

class X11ScreenCapture final : public ScreenCaptureSource {
 public:
  explicit X11ScreenCapture(Clock& clock) : clock_(clock) {}

  base::Result<std::vector<ScreenSource>> listSources() override {
    auto conn = platform::x11::Connection::open("");
    if (!conn.ok()) return conn.err();
    auto monitors = platform::x11::count_monitors(**conn);
    const std::uint32_t count = monitors.ok() ? std::max<std::uint32_t>(*monitors, 0) : 1;
    std::vector<ScreenSource> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back({QStringLiteral("screen:%1").arg(i), true});
    return out;
  }

  Future<base::Result<std::shared_ptr<LocalScreenStream>>> open(const ScreenSource& source, int fps) override {
    (void)source;  // the capture takes the whole root window, which the first monitor starts
    auto stream = std::make_shared<X11ScreenStream>(clock_);
    Future<base::Status> first = stream->begin(fps);
    Promise<base::Result<std::shared_ptr<LocalScreenStream>>> out;
    first.then([stream, out](const base::Status& began) mutable {
      if (!began.ok()) {
        stream->stop();
        out.fail(began.err());
      } else {
        out.resolve(std::shared_ptr<LocalScreenStream>(stream));
      }
    });
    return out.future();
  }

 private:
  Clock& clock_;
};

}  // namespace

std::shared_ptr<ScreenCaptureSource> makeX11ScreenCapture(Clock& clock) {
  return std::make_shared<X11ScreenCapture>(clock);
}

}  // namespace app
