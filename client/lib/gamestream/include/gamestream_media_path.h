// The media path of one GameStream session: the video and audio sockets and the punches that keep
// them open, video on the reception thread (or, when that thread cannot start, assembled from the
// path's own socket), audio opened and put in order. It keeps the launch's media keys and adds
// what it receives to the session's counters; whole frames and audio packets go to the session.
// Runs on the Qt loop; it reads the session's gate, so a retired generation delivers nothing.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/gcm.h"
#include "gamestream_wire.h"
#include "reception/gamestream_reception.h"
#include "session_lifecycle.h"

class QObject;
class QUdpSocket;

namespace app {

class Clock;
class NativeBridge;
class GameStreamVideoReceiver;

// What tests and the statistics read: the session's totals.
struct GameStreamSessionCounters {
  std::int64_t receivedPackets = 0, lostPackets = 0, incompleteFrames = 0, fecRecoveries = 0, videoDatagrams = 0,
               videoDecryptionFailures = 0, handoffCount = 0, handoffAgeSumUs = 0, handoffAgeMaxUs = 0,
               handoffDrops = 0, backpressureEvents = 0, assembledFrames = 0, malformedFrames = 0;
};

// The host's address and its media and control ports.
struct GameStreamMediaTarget {
  QHostAddress address;
  quint16 videoPort = 0, audioPort = 0, controlPort = 0;
};

// One whole encoded frame; `viaWorker` when the reception thread assembled it.
struct GameStreamMediaFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint32_t frameIndex = 0, timestamp = 0;
  bool keyFrame = false;
  int packetCount = 0;
  bool viaWorker = false;
};

class GameStreamMediaPath {
 public:
  struct Events {
    std::function<void(GameStreamMediaFrame)> frame;
    std::function<void(const QString& reason)> keyFrameRequest;
    std::function<void(const std::vector<std::uint8_t>& unit)> audio;
  };

  // `context` holds the timers and the sockets' connections; `counters` outlive the path.
  GameStreamMediaPath(Clock& clock, const SessionLifecycleGate& gate, QObject* context, NativeBridge& bridge,
                      GameStreamSessionCounters& counters, Events events);
  ~GameStreamMediaPath();
  GameStreamMediaPath(const GameStreamMediaPath&) = delete;
  GameStreamMediaPath& operator=(const GameStreamMediaPath&) = delete;

  // The launch's keys and game session; the software openers are keyed anew when first needed.
  void setKeys(const GameStreamSessionKeys& keys, std::optional<std::int64_t> gameSession);
  const std::optional<GameStreamSessionKeys>& keys() const { return keys_; }

  // Video to the reception thread when it starts (else to the path's own assembler), audio read.
  void open(std::int64_t generation, std::unique_ptr<QUdpSocket> video, std::unique_ptr<QUdpSocket> audio,
            const GameStreamMediaTarget& target);
  // The receiver stopped and the sockets closed; the keys stay until reset.
  void close();
  // A new session: no assembler, no audio order, no keys.
  void reset();

  bool isOpen() const { return audioSocket_ && (videoSocket_ || receiver_); }
  bool receivesVideoItself() const { return videoSocket_ != nullptr; }
  bool hasReceiver() const { return receiver_ != nullptr; }
  const GameStreamMediaTarget& target() const { return target_; }

  // The punches that open the path: the receiver's, then one datagram to each media port.
  QByteArray punchDatagram() const;
  void punchReceiver();
  void sendPunches(const QByteArray& punch);
  // From now on every 15 s, while the generation is current.
  void keepPunching(std::int64_t generation, QByteArray punch);

  // The side of a hand-off from the reception thread (now on the trace clock).
  void handleHandoff(const GameStreamVideoHandoffDispatch& dispatch, std::int64_t nowUs);
  // The fallback assembler's window added to the counters; the window's largest hand-off age,
  // and a new window begun.
  std::int64_t takeWindow(std::int64_t nowUs);

 private:
  void startVideoReception(std::int64_t generation, std::unique_ptr<QUdpSocket> video);
  void schedulePunch(std::int64_t generation);
  void onVideoReadable();
  void onAudioReadable();
  void countMalformed(std::int64_t frames);
  int decryptVideo(const std::uint8_t* header, const std::uint8_t* sealed, std::size_t len, std::uint32_t frame,
                   std::uint16_t packet, std::uint8_t* out);
  // A media datagram the software AES-GCM refused: warned about, rate-bounded.
  void softwareGcmFailed();

  Clock& clock_;
  const SessionLifecycleGate& gate_;
  QObject* context_;
  NativeBridge& bridge_;
  GameStreamSessionCounters& counters_;
  Events events_;

  std::optional<GameStreamSessionKeys> keys_;
  std::optional<std::int64_t> gameSession_;
  std::unique_ptr<crypto::GcmOpener> videoOpener_, audioOpener_;  // the software path, keyed once
  GsGcmFailureWarnings gcmFailures_;

  std::unique_ptr<QUdpSocket> videoSocket_, audioSocket_;
  GameStreamMediaTarget target_;
  bool targetSet_ = false;
  std::unique_ptr<GameStreamVideoReceiver> receiver_;
  std::optional<GameStreamFrameAssembler> assembler_;
  GsSequenceTracker audioTracker_;
  std::vector<std::uint8_t> audioScratch_;
  QByteArray punch_;
  std::uint64_t punchTimer_ = 0;
  std::int64_t windowHandoffMaxUs_ = 0;
};

}  // namespace app
