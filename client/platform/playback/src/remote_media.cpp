#include "playback/remote_media.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "base/ascii.h"
#include "playback/opus_player.h"
#include "media/video_pipeline.h"
#include "platform/audio/pulse.h"

namespace playback {

std::optional<media::Codec> codec_for_mime(std::string_view mime_type) {
  const std::string lower = base::ascii_lower(mime_type);
  if (lower == "video/h264") return media::Codec::H264;
  if (lower == "video/h265") return media::Codec::H265;
  if (lower == "video/av1") return media::Codec::AV1;
  return std::nullopt;
}

std::string stream_id_for(const rtc::TrackRemote& track, std::string_view host_id) {
  std::string id = track.stream_id();
  return id.empty() ? "remote-" + std::string(host_id) : id;
}

class TrackConsumer {
 public:
  explicit TrackConsumer(rtc::TrackRemote track) : track_(std::move(track)) {}
  virtual ~TrackConsumer() = default;
  virtual void start() = 0;
  virtual void set_enabled(bool enabled) = 0;
  // After stop no frame reaches the consumer.
  virtual void stop() = 0;
  virtual void add_counters(RemoteStreamCounters& c) const = 0;
  const rtc::TrackRemote& track() const { return track_; }

 protected:
  rtc::TrackRemote track_;
};

namespace {

// A video track: its frames go into a pipeline that decodes them into the stream's slot, each
// picture reported to the track.
class VideoConsumer final : public TrackConsumer, public std::enable_shared_from_this<VideoConsumer> {
 public:
  VideoConsumer(rtc::TrackRemote track, media::PictureSlot& slot, const RemoteMediaOptions& options)
      : TrackConsumer(std::move(track)),
        pipeline_(media::VideoPipelineOptions{codec_for_mime(track_.codec().capability.mime_type), options.acceleration,
                                              options.decoder_threads, track_.id(), options.log,
                                              [t = track_]() mutable { t.request_key_frame(); }},
                  slot, [t = track_](int w, int h, const std::string& implementation) mutable {
                    t.report_decoded_frame(w, h, implementation);
                  }) {}

  void start() override {
    std::weak_ptr<VideoConsumer> weak = shared_from_this();
    track_.on_frame([weak](rtc::Frame f) {
      if (auto self = weak.lock()) self->pipeline_.push(std::move(f));
    });
  }

  void set_enabled(bool enabled) override {
    track_.set_enabled(enabled);
    pipeline_.set_enabled(enabled);
  }

  void stop() override {
    track_.on_frame(nullptr);
    pipeline_.stop();
  }

  void add_counters(RemoteStreamCounters& c) const override {
    c.frames_received += pipeline_.received();
    c.frames_dropped += pipeline_.dropped();
    c.pictures += pipeline_.pictures();
    c.decode_errors += pipeline_.errors();
  }

 private:
  media::VideoPipeline pipeline_;
};

// An audio track: its packets go to an Opus player of its own while it is enabled.
class AudioConsumer final : public TrackConsumer, public std::enable_shared_from_this<AudioConsumer> {
 public:
  AudioConsumer(rtc::TrackRemote track, const RemoteMediaOptions& options)
      : TrackConsumer(std::move(track)), options_(options) {}

  void start() override {
    set_enabled(true);
    std::weak_ptr<AudioConsumer> weak = shared_from_this();
    track_.on_frame([weak](rtc::Frame f) {
      if (auto self = weak.lock()) self->take(f);
    });
  }

  void set_enabled(bool enabled) override {
    track_.set_enabled(enabled);
    std::unique_ptr<OpusPlayer> old;
    {
      std::lock_guard g(mu_);
      if (enabled == static_cast<bool>(player_) || stopped_) return;
      if (!enabled) old = std::move(player_);
    }
    if (!enabled) return;  // `old` closes its stream here, outside the lock
    OpusPlayerOptions o;
    o.name = "Remote";
    o.thread_name = "remote-audio";
    o.log = options_.log;
    auto host = options_.audio_host ? options_.audio_host : platform::audio::pulse_host();
    auto player = OpusPlayer::start(std::move(host), std::move(o));
    if (!player.ok()) {
      media::log_to(options_.log, logging::Level::Error,
                    fmt::format("Remote audio track {} does not play: {}", track_.id(), player.error()));
      return;
    }
    std::lock_guard g(mu_);
    if (!stopped_) player_ = std::move(player).value();
  }

  void stop() override {
    track_.on_frame(nullptr);
    std::unique_ptr<OpusPlayer> old;
    std::lock_guard g(mu_);
    stopped_ = true;
    old = std::move(player_);
  }

  void add_counters(RemoteStreamCounters& c) const override { c.audio_packets += packets_.load(); }

 private:
  void take(const rtc::Frame& f) {
    std::lock_guard g(mu_);
    if (!player_) return;
    packets_.fetch_add(1);
    (void)player_->submit(f.data);
  }

  const RemoteMediaOptions& options_;
  std::mutex mu_;
  std::unique_ptr<OpusPlayer> player_;
  bool stopped_ = false;
  std::atomic<std::uint64_t> packets_{0};
};

}  // namespace

RemoteStream::RemoteStream(std::string id) : id_(std::move(id)) {}

RemoteStream::~RemoteStream() {
  std::lock_guard g(mu_);
  for (auto& c : consumers_) c->stop();
}

void RemoteStream::add(std::shared_ptr<TrackConsumer> consumer) {
  std::lock_guard g(mu_);
  consumers_.push_back(std::move(consumer));
}

std::vector<rtc::TrackRemote> RemoteStream::tracks() const {
  std::lock_guard g(mu_);
  std::vector<rtc::TrackRemote> out;
  for (const auto& c : consumers_) out.push_back(c->track());
  return out;
}

void RemoteStream::set_audio_enabled(bool enabled) {
  std::lock_guard g(mu_);
  for (auto& c : consumers_)
    if (c->track().kind() == rtc::MediaKind::Audio) c->set_enabled(enabled);
}

void RemoteStream::set_video_enabled(bool enabled) {
  std::lock_guard g(mu_);
  for (auto& c : consumers_)
    if (c->track().kind() == rtc::MediaKind::Video) c->set_enabled(enabled);
}

RemoteStreamCounters RemoteStream::counters() const {
  std::lock_guard g(mu_);
  RemoteStreamCounters c;
  for (const auto& consumer : consumers_) consumer->add_counters(c);
  return c;
}

RemoteMedia::RemoteMedia(std::string host_id, RemoteMediaOptions options)
    : host_id_(std::move(host_id)), options_(std::move(options)) {}

RemoteMedia::~RemoteMedia() {
  std::lock_guard g(mu_);
  streams_.clear();
}

RemoteStream& RemoteMedia::add_track(rtc::TrackRemote track) {
  const std::string id = stream_id_for(track, host_id_);
  std::lock_guard g(mu_);
  RemoteStream* stream = nullptr;
  for (auto& s : streams_)
    if (s->id() == id) stream = s.get();
  if (!stream) stream = streams_.emplace_back(std::make_unique<RemoteStream>(id)).get();
  std::shared_ptr<TrackConsumer> consumer;
  if (track.kind() == rtc::MediaKind::Video)
    consumer = std::make_shared<VideoConsumer>(std::move(track), *stream->pictures_, options_);
  else
    consumer = std::make_shared<AudioConsumer>(std::move(track), options_);
  consumer->start();
  stream->add(std::move(consumer));
  return *stream;
}

RemoteStream* RemoteMedia::stream(std::string_view id) {
  std::lock_guard g(mu_);
  for (auto& s : streams_)
    if (s->id() == id) return s.get();
  return nullptr;
}

std::vector<std::string> RemoteMedia::stream_ids() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& s : streams_) out.push_back(s->id());
  return out;
}

}  // namespace playback
