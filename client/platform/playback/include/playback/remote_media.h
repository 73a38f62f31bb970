#pragma once
// The viewer's remote media: the host's tracks, grouped into streams by their msid, each video
// track decoded on a thread of its own into the stream's latest picture (every picture reported
// to the track for its statistics), each audio track played on the default output device.
//
// Any thread may add tracks, look streams up and enable them (the app's loop, the peer
// connection's executor); frames arrive on the executor; pictures are leased from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/codec.h"
#include "media/picture_slot.h"
#include "media/video_decoder.h"
#include "platform/audio/facility.h"
#include "rtc/track.h"

namespace playback {

// The codec of a track's negotiated mime type ("video/H264"), if we decode it.
std::optional<media::Codec> codec_for_mime(std::string_view mime_type);

// The stream a track belongs to: its msid's stream id, else "remote-" + the host's id.
std::string stream_id_for(const rtc::TrackRemote& track, std::string_view host_id);

struct RemoteMediaOptions {
  // The output device's facility; the PulseAudio one when unset.
  std::shared_ptr<platform::audio::AudioHost> audio_host;
  media::Acceleration acceleration = media::Acceleration::Auto;
  int decoder_threads = 1;
  media::LogFn log;
};

// What a stream's tracks did so far.
struct RemoteStreamCounters {
  std::uint64_t frames_received = 0;  // video access units taken from the tracks
  std::uint64_t frames_dropped = 0;   // units dropped behind a slow decoder or before a key frame
  std::uint64_t pictures = 0;         // pictures decoded
  std::uint64_t decode_errors = 0;
  std::uint64_t audio_packets = 0;  // Opus packets handed to the player
};

class TrackConsumer;

class RemoteStream {
 public:
  explicit RemoteStream(std::string id);
  ~RemoteStream();
  RemoteStream(const RemoteStream&) = delete;
  RemoteStream& operator=(const RemoteStream&) = delete;

  const std::string& id() const { return id_; }
  std::vector<rtc::TrackRemote> tracks() const;
  // The latest picture of the stream's video; shared, so that a view converting its picture can
  // hold it past the stream.
  const media::PictureSlot& pictures() const { return *pictures_; }
  std::shared_ptr<const media::PictureSlot> shared_pictures() const { return pictures_; }
  // A disabled track drops what arrives; disabled audio has its output stream closed, so that
  // nothing of it plays.
  void set_audio_enabled(bool enabled);
  void set_video_enabled(bool enabled);
  RemoteStreamCounters counters() const;

 private:
  friend class RemoteMedia;
  void add(std::shared_ptr<TrackConsumer> consumer);
  std::string id_;
  std::shared_ptr<media::PictureSlot> pictures_ = std::make_shared<media::PictureSlot>();
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<TrackConsumer>> consumers_;
};

class RemoteMedia {
 public:
  RemoteMedia(std::string host_id, RemoteMediaOptions options = {});
  // Stops every track's consumer: no handler of ours runs once it has returned.
  ~RemoteMedia();
  RemoteMedia(const RemoteMedia&) = delete;
  RemoteMedia& operator=(const RemoteMedia&) = delete;

  // A track from on_track: it joins its stream, and its frames are decoded or played from now on.
  RemoteStream& add_track(rtc::TrackRemote track);
  // Streams live as long as the RemoteMedia.
  RemoteStream* stream(std::string_view id);
  std::vector<std::string> stream_ids() const;

 private:
  std::string host_id_;
  RemoteMediaOptions options_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<RemoteStream>> streams_;
};

}  // namespace playback
