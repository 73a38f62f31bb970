// The viewer session's media part, without the session: the host's tracks gathered into one
// remote stream (audio joins the stream of its msid, so that muting and teardown reach it), the
// sink that decodes and plays them, and whether remote audio plays. Video is announced as it
// comes.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "session_lifecycle.h"
#include "session_peer.h"

namespace app {

class Clock;

class RemoteMediaSink;

class RemoteSessionMedia {
 public:
  using SinkFactory = std::function<std::unique_ptr<RemoteMediaSink>()>;

  // Timers run in context's name; a stream without an msid is "remote-<hostId>"; the sink is
  // made with the first track.
  RemoteSessionMedia(Clock& clock, QObject* context, QString hostId, SinkFactory makeSink);
  ~RemoteSessionMedia();
  RemoteSessionMedia(const RemoteSessionMedia&) = delete;
  RemoteSessionMedia& operator=(const RemoteSessionMedia&) = delete;

  void addTrack(const std::shared_ptr<SessionTrack>& track);
  void setAudioEnabled(bool enabled);
  bool audioEnabled() const { return audioEnabled_; }
  // Audio tracks off, and on again 100 ms later while audio is still wanted and the part open
  // (the output device changed).
  void refreshAudio();
  // The tracks stopped and the sink gone: a new connection starts a new stream.
  void release();
  // No refresh comes back any more.
  void close() { gate_.close(); }
  const std::optional<RemoteMediaStream>& stream() const { return stream_; }

  // The stream whenever a video track joins it.
  std::function<void(const RemoteMediaStream&)> onVideo;

 private:
  void join(const std::shared_ptr<SessionTrack>& track);
  void announceVideo(const std::shared_ptr<SessionTrack>& track);

  Clock& clock_;
  QObject* context_;
  QString hostId_;
  SinkFactory makeSink_;
  bool audioEnabled_ = true;
  std::optional<RemoteMediaStream> stream_;
  std::unique_ptr<RemoteMediaSink> sink_;
  SessionLifecycleGate gate_;  // closed by close()
};

}  // namespace app
