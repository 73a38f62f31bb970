#include "remote_session_media.h"

#include "async_task.h"
#include "clock.h"
#include "viewer_context.h"
#include "app_log.h"

namespace app {

namespace {
constexpr const char* kRemoteSessionMediaTag = "RemoteSession";
}  // namespace

RemoteSessionMedia::RemoteSessionMedia(Clock& clock, QObject* context, QString hostId, SinkFactory makeSink)
    : clock_(clock), context_(context), hostId_(std::move(hostId)), makeSink_(std::move(makeSink)) {}

RemoteSessionMedia::~RemoteSessionMedia() { close(); }

void RemoteSessionMedia::addTrack(const std::shared_ptr<SessionTrack>& track) {
  const bool video = track->kind() == rtc::MediaKind::Video;
  logs::info(kRemoteSessionMediaTag, QString("Received track: ") + (video ? "video" : "audio"));
  if (!sink_ && makeSink_) sink_ = makeSink_();
  if (sink_) sink_->setAudioEnabled(audioEnabled_);
  if (video) {
    track->setEnabled(true);
    announceVideo(track);
  } else {
    track->setEnabled(audioEnabled_);
    logs::info(kRemoteSessionMediaTag, QString("Audio track enabled: %1, muted: %2")
                                           .arg(audioEnabled_ ? "true" : "false", audioEnabled_ ? "false" : "true"));
    join(track);
  }
  if (sink_) sink_->attachTrack(track);
}

void RemoteSessionMedia::join(const std::shared_ptr<SessionTrack>& track) {
  QString streamId = track->streamId().isEmpty() ? "remote-" + hostId_ : track->streamId();
  if (!stream_) stream_ = RemoteMediaStream{streamId, {}};
  if (!stream_->hasTrack(track->id())) stream_->tracks.push_back(track);
}

void RemoteSessionMedia::announceVideo(const std::shared_ptr<SessionTrack>& track) {
  join(track);
  int videos = 0;
  for (const auto& t : stream_->tracks) videos += t->kind() == rtc::MediaKind::Video ? 1 : 0;
  logs::info(kRemoteSessionMediaTag,
             "Attaching remote video stream " + logs::quoted(stream_->id) + QString(" (%1 video tracks)").arg(videos));
  if (onVideo) onVideo(*stream_);
}

void RemoteSessionMedia::setAudioEnabled(bool enabled) {
  audioEnabled_ = enabled;
  if (stream_) {
    for (auto& t : stream_->audioTracks()) t->setEnabled(enabled);
  }
  if (sink_) sink_->setAudioEnabled(enabled);
  logs::info(kRemoteSessionMediaTag, QString("WebRTC remote audio ") + (enabled ? "enabled" : "muted"));
}

void RemoteSessionMedia::refreshAudio() {
  if (!stream_ || !audioEnabled_) return;
  for (auto& t : stream_->audioTracks()) {
    logs::info(kRemoteSessionMediaTag,
               "Refreshing audio track: " + logs::quoted(t->id()) + ", enabled=" + (t->enabled() ? "true" : "false"));
    t->setEnabled(false);
    std::weak_ptr<SessionTrack> track = t;
    clock_.callLater(100, context_, gate_.bind([this, track] {
      auto tr = track.lock();
      if (!tr || !audioEnabled_) return;
      tr->setEnabled(true);
      logs::info(kRemoteSessionMediaTag, "Audio track re-enabled: " + logs::quoted(tr->id()));
    }));
  }
}

void RemoteSessionMedia::release() {
  if (stream_) {
    for (auto& t : stream_->tracks) t->stop();
    stream_.reset();
  }
  if (sink_) {
    sink_->detachAll();
    sink_.reset();
  }
}

}  // namespace app
