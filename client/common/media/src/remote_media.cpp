#include "media/remote_media.h"

#include <fmt/format.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "media/opus_player.h"
#include "platform/audio/pulse.h"

namespace media {

std::optional<Codec> codec_for_mime(std::string_view mime_type) {
  const std::string lower = base::ascii_lower(mime_type);
  if (lower == "video/h264") return Codec::H264;
  if (lower == "video/h265") return Codec::H265;
  if (lower == "video/av1") return Codec::AV1;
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

// A video track: its frames wait in a small ring for the decoder thread, which publishes each
// picture to the stream's slot and reports it to the track.
class VideoConsumer final : public TrackConsumer, public PictureSink, public std::enable_shared_from_this<VideoConsumer> {
 public:
  static constexpr std::size_t kRing = 8;

  VideoConsumer(rtc::TrackRemote track, PictureSlot& slot, const RemoteMediaOptions& options)
      : TrackConsumer(std::move(track)), slot_(slot), options_(options) {}

  void start() override {
    std::weak_ptr<VideoConsumer> weak = shared_from_this();
    track_.on_frame([weak](rtc::Frame f) {
      if (auto self = weak.lock()) self->take(std::move(f));
    });
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  void set_enabled(bool enabled) override {
    track_.set_enabled(enabled);
    std::lock_guard g(mu_);
    enabled_ = enabled;
    if (!enabled) {
      count_ = 0;
      awaiting_keyframe_ = true;  // what follows a gap only decodes from a key frame
    }
  }

  void stop() override {
    track_.on_frame(nullptr);
    {
      std::lock_guard g(mu_);
      stopping_ = true;
      count_ = 0;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void add_counters(RemoteStreamCounters& c) const override {
    c.frames_received += received_.load();
    c.frames_dropped += dropped_.load();
    c.pictures += pictures_.load();
    c.decode_errors += errors_.load();
  }

  // On the decoder thread, for each picture.
  void picture(Picture& p) override {
    pictures_.fetch_add(1);
    const int w = p.width(), h = p.height();
    slot_.publish(p);
    track_.report_decoded_frame(w, h, decoder_->implementation());
  }

 private:
  // On the executor: the frame moves into the ring, no copy.
  void take(rtc::Frame f) {
    {
      std::lock_guard g(mu_);
      if (stopping_ || !enabled_) return;
      received_.fetch_add(1);
      if (count_ == kRing) {
        // The decoder fell behind: what waits is stale, and the next picture needs a key frame.
        dropped_.fetch_add(count_);
        count_ = 0;
        awaiting_keyframe_ = true;
      }
      if (awaiting_keyframe_) {
        if (!f.keyframe) {
          dropped_.fetch_add(1);
          return;
        }
        awaiting_keyframe_ = false;
      }
      ring_[(head_ + count_) % kRing] = std::move(f);
      ++count_;
    }
    cv_.notify_one();
  }

  void run() {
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
               fmt::format("Remote video track {}: {} ({} so far)", track_.id(), r.err().text, errors_.load()));
    }
    decoder_.reset();
  }

  bool open_decoder() {
    if (open_failed_) return false;
    const std::string mime = track_.codec().capability.mime_type;
    auto codec = codec_for_mime(mime);
    if (!codec) {
      open_failed_ = true;
      log_to(options_.log, logging::Level::Error,
             fmt::format("Remote video track {}: no decoder for {}", track_.id(), mime));
      return false;
    }
    DecoderOptions o;
    o.codec = *codec;
    o.acceleration = options_.acceleration;
    o.threads = options_.decoder_threads;
    o.log = options_.log;
    auto opened = VideoDecoder::open(std::move(o));
    if (!opened.ok()) {
      open_failed_ = true;
      log_to(options_.log, logging::Level::Error,
             fmt::format("Remote video track {}: {}", track_.id(), init_failed(opened.error())));
      return false;
    }
    decoder_ = std::move(opened).value();
    log_to(options_.log, logging::Level::Info,
           fmt::format("Remote video track {}: {} decoder ({})", track_.id(), debug_text(*codec),
                       decoder_->implementation()));
    return true;
  }

  PictureSlot& slot_;
  const RemoteMediaOptions& options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<rtc::Frame, kRing> ring_;
  std::size_t head_ = 0, count_ = 0;
  bool enabled_ = true;
  bool stopping_ = false;
  bool awaiting_keyframe_ = true;
  std::thread thread_;
  // The decoder thread's own.
  std::unique_ptr<VideoDecoder> decoder_;
  bool open_failed_ = false;
  std::atomic<std::uint64_t> received_{0}, dropped_{0}, pictures_{0}, errors_{0};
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
      log_to(options_.log, logging::Level::Error,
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
  for (auto& c : consumers_) c->stop();
}

std::vector<rtc::TrackRemote> RemoteStream::tracks() const {
  std::vector<rtc::TrackRemote> out;
  for (const auto& c : consumers_) out.push_back(c->track());
  return out;
}

void RemoteStream::set_audio_enabled(bool enabled) {
  for (auto& c : consumers_)
    if (c->track().kind() == rtc::MediaKind::Audio) c->set_enabled(enabled);
}

void RemoteStream::set_video_enabled(bool enabled) {
  for (auto& c : consumers_)
    if (c->track().kind() == rtc::MediaKind::Video) c->set_enabled(enabled);
}

RemoteStreamCounters RemoteStream::counters() const {
  RemoteStreamCounters c;
  for (const auto& consumer : consumers_) consumer->add_counters(c);
  return c;
}

RemoteMedia::RemoteMedia(std::string host_id, RemoteMediaOptions options)
    : host_id_(std::move(host_id)), options_(std::move(options)) {}

RemoteMedia::~RemoteMedia() { streams_.clear(); }

RemoteStream& RemoteMedia::add_track(rtc::TrackRemote track) {
  const std::string id = stream_id_for(track, host_id_);
  RemoteStream* stream = this->stream(id);
  if (!stream) stream = streams_.emplace_back(std::make_unique<RemoteStream>(id)).get();
  std::shared_ptr<TrackConsumer> consumer;
  if (track.kind() == rtc::MediaKind::Video)
    consumer = std::make_shared<VideoConsumer>(std::move(track), stream->pictures_, options_);
  else
    consumer = std::make_shared<AudioConsumer>(std::move(track), options_);
  consumer->start();
  stream->consumers_.push_back(std::move(consumer));
  return *stream;
}

RemoteStream* RemoteMedia::stream(std::string_view id) {
  for (auto& s : streams_)
    if (s->id() == id) return s.get();
  return nullptr;
}

std::vector<std::string> RemoteMedia::stream_ids() const {
  std::vector<std::string> out;
  for (const auto& s : streams_) out.push_back(s->id());
  return out;
}

}  // namespace media
