#include "gamestream_media_path.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <algorithm>

#include "clock.h"
#include "crypto/gamestream_media.h"
#include "gamestream_control_channel.h"
#include "gamestream_video_receiver.h"
#include "native_bridge.h"
#include "app_log.h"

namespace app {

namespace {
constexpr const char* kMediaPathTag = kGameStreamSessionLogTag;

// What a reception window counted, into the session's totals (malformed frames are counted apart).
void addReception(GameStreamSessionCounters& k, const GsReceptionCounters& c) {
  k.receivedPackets += c.packets;
  k.lostPackets += c.lost;
  k.incompleteFrames += c.incompleteFrames;
  k.fecRecoveries += c.fecRecoveries;
  k.videoDatagrams += c.datagrams;
  k.videoDecryptionFailures += c.decryptionFailures;
}
}  // namespace

GameStreamMediaPath::GameStreamMediaPath(Clock& clock, const SessionLifecycleGate& gate, QObject* context,
                                         NativeBridge& bridge, GameStreamSessionCounters& counters, Events events)
    : clock_(clock), gate_(gate), context_(context), bridge_(bridge), counters_(counters), events_(std::move(events)) {}

GameStreamMediaPath::~GameStreamMediaPath() {
  close();
  reset();
}

void GameStreamMediaPath::setKeys(const GameStreamSessionKeys& keys, std::optional<std::int64_t> gameSession) {
  if (keys_) keys_->zeroize();
  keys_ = keys;
  videoOpener_.reset();  // keyed anew from these keys when first needed
  audioOpener_.reset();
  gameSession_ = gameSession;
}

void GameStreamMediaPath::open(std::int64_t g, std::unique_ptr<QUdpSocket> video, std::unique_ptr<QUdpSocket> audio,
                               const GameStreamMediaTarget& target) {
  target_ = target;
  targetSet_ = true;
  startVideoReception(g, std::move(video));
  audioSocket_ = std::move(audio);
  QObject::connect(audioSocket_.get(), &QUdpSocket::readyRead, context_, [this] { onAudioReadable(); });
  QObject::connect(audioSocket_.get(), &QUdpSocket::errorOccurred, context_, [this] {
    logs::warning(kMediaPathTag, "Audio socket error: " + (audioSocket_ ? audioSocket_->errorString() : QString()));
  });
}

void GameStreamMediaPath::close() {
  if (punchTimer_) clock_.cancel(punchTimer_);
  punchTimer_ = 0;
  if (receiver_) {
    receiver_->stop();
    receiver_.reset();
  }
  closeGameStreamSocket(videoSocket_);
  closeGameStreamSocket(audioSocket_);
  target_ = {};
  targetSet_ = false;
}

void GameStreamMediaPath::reset() {
  assembler_.reset();
  audioTracker_.reset();
  windowHandoffMaxUs_ = 0;
  if (keys_) keys_->zeroize();
  keys_.reset();
  videoOpener_.reset();  // wipes its key schedule
  audioOpener_.reset();
  gameSession_.reset();
}

// Video goes to the reception thread when it starts; else the path receives it itself.
void GameStreamMediaPath::startVideoReception(std::int64_t g, std::unique_ptr<QUdpSocket> video) {
  if (keys_) {
    GameStreamVideoReceiver::Init init;
    init.hostAddress = target_.address.toString();
    init.videoPort = target_.videoPort;
    init.sessionKey = keys_->sessionKey;
    init.iv = keys_->iv;
    init.gameSession = gameSession_;
    init.nativeLibraryPath = bridge_.libraryPath();
    // The receiver stops before the path goes: `this` outlives its events.
    GameStreamVideoReceiver::Events events;
    events.frame = [this, g](const GameStreamVideoHandoffDispatch& d) {
      if (gate_.isCurrent(g)) handleHandoff(d, gsTraceClockUs());
    };
    events.keyFrameRequest = [this, g](const QString& reason) {
      if (gate_.isCurrent(g) && events_.keyFrameRequest) events_.keyFrameRequest(reason);
    };
    events.stats = [this, g](const GsReceptionCounters& c, std::int64_t drops, std::int64_t atBreak) {
      if (!gate_.isCurrent(g)) return;
      auto& k = counters_;
      addReception(k, c);
      countMalformed(c.malformedFrames);
      k.handoffDrops += drops;
      if (c.decryptionFailures > 0)
        logs::warning(kMediaPathTag, "GameStream video isolate rejected " + QString::number(c.decryptionFailures) +
                                         " encrypted datagram(s) in the last second (total=" +
                                         QString::number(k.videoDecryptionFailures) + ")");
      // A break of the chain drops frames too: that is reception's fault, not the decoder's.
      if (drops > atBreak) k.backpressureEvents += drops - atBreak;
    };
    events.log = [this, g](const QString& text) {
      if (gate_.isCurrent(g)) logs::info(kMediaPathTag, text);
    };
    events.warning = [this, g](const QString& text) {
      if (gate_.isCurrent(g)) logs::warning(kMediaPathTag, text);
    };
    receiver_ = GameStreamVideoReceiver::start(std::move(init), context_, std::move(events));
  }
  if (receiver_) {
    closeGameStreamSocket(video);
    return;
  }
  videoSocket_ = std::move(video);
  GameStreamFrameAssembler::Callbacks cb;
  cb.decrypt = [this](const std::uint8_t* h, const std::uint8_t* s, std::size_t n, std::uint32_t f, std::uint16_t p,
                      std::uint8_t* out) { return decryptVideo(h, s, n, f, p, out); };
  if (bridge_.hasRecovery())
    cb.reconstruct = [this](int d, int p, int size, std::uint8_t* shards, const std::uint8_t* present) {
      return bridge_.fecReconstructInPlace(d, p, size, shards, present);
    };
  cb.deliver = [this](GsAssembledFrame f) {
    if (events_.frame) events_.frame({std::move(f.data), f.frameIndex, f.timestamp, f.keyFrame, f.packetCount, false});
    if (assembler_) assembler_->cleanOldFrames(gameStreamSessionNowUs(clock_));
  };
  cb.requestKeyFrame = [this](const std::string& reason) {
    if (events_.keyFrameRequest) events_.keyFrameRequest(QString::fromStdString(reason));
  };
  cb.firstDatagram = [](const VideoPacketHeader& h, std::size_t bytes) {
    logs::info(kMediaPathTag, "Received first GameStream video datagram (frame=" + QString::number(h.frameIndex) +
                                  ", packet=" + QString::number(h.packetIndex) + "/" + QString::number(h.packetCount) +
                                  ", bytes=" + QString::number(bytes) + ")");
  };
  cb.decryptFailed = [](std::uint32_t f, std::uint16_t p, std::int64_t total) {
    if (total == 1 || total % 64 == 0)
      logs::warning(kMediaPathTag, "Failed to decrypt GameStream video datagram " + QString::number(f) + ":" +
                                       QString::number(p) + " (failures=" + QString::number(total) + ")");
  };
  assembler_.emplace(GameStreamFrameAssembler::Mode::session, std::move(cb));
  QObject::connect(videoSocket_.get(), &QUdpSocket::readyRead, context_, [this] { onVideoReadable(); });
  QObject::connect(videoSocket_.get(), &QUdpSocket::errorOccurred, context_, [this] {
    logs::warning(kMediaPathTag, "Video socket error: " + (videoSocket_ ? videoSocket_->errorString() : QString()));
  });
}

QByteArray GameStreamMediaPath::punchDatagram() const { return gameStreamMediaPunch(gameSession_); }

void GameStreamMediaPath::punchReceiver() {
  if (receiver_) receiver_->punch();
}

void GameStreamMediaPath::sendPunches(const QByteArray& punch) {
  if (videoSocket_) videoSocket_->writeDatagram(punch, target_.address, target_.videoPort);
  if (audioSocket_) audioSocket_->writeDatagram(punch, target_.address, target_.audioPort);
}

void GameStreamMediaPath::keepPunching(std::int64_t g, QByteArray punch) {
  punch_ = std::move(punch);
  if (punchTimer_) clock_.cancel(punchTimer_);
  schedulePunch(g);
}

void GameStreamMediaPath::schedulePunch(std::int64_t g) {
  punchTimer_ = clock_.callLater(15000, context_, [this, g] {
    punchTimer_ = 0;
    if (!gate_.isCurrent(g)) return;
    punchReceiver();
    sendPunches(punch_);
    schedulePunch(g);
  });
}

int GameStreamMediaPath::decryptVideo(const std::uint8_t* header, const std::uint8_t* sealed, std::size_t len,
                                      std::uint32_t frame, std::uint16_t packet, std::uint8_t* out) {
  if (!keys_) return -1;
  // A failure is counted and reported, 1 in 64, by the caller.
  const auto nonce = crypto::gamestream::media_nonce(keys_->iv.data(), frame, packet);
  const std::int32_t n =
      bridge_.openMediaInto(keys_->sessionKey.data(), nonce.data(), header, 16, sealed, len, videoOpener_, out);
  if (n < 0) softwareGcmFailed();
  return n;
}

void GameStreamMediaPath::softwareGcmFailed() {
  if (bridge_.hasDecrypt()) return;  // the native library's refusals are only counted
  if (auto warning = gcmFailures_.failed(clock_.nowMs())) logs::warning(kMediaPathTag, *warning);
}

void GameStreamMediaPath::onVideoReadable() {
  while (videoSocket_ && videoSocket_->hasPendingDatagrams()) {
    const QNetworkDatagram dg = videoSocket_->receiveDatagram();
    if (targetSet_ &&
        (dg.senderAddress().toIPv4Address() != target_.address.toIPv4Address() || dg.senderPort() != target_.videoPort))
      continue;
    const QByteArray data = dg.data();
    // The assembler drops what it cannot read; a throw out of it or its sinks is a bug.
    if (assembler_)
      callListener([&] {
        assembler_->processDatagram(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                    static_cast<std::size_t>(data.size()), gameStreamSessionNowUs(clock_));
      });
  }
}

void GameStreamMediaPath::onAudioReadable() {
  while (!gate_.closed() && audioSocket_ && audioSocket_->hasPendingDatagrams()) {
    const QNetworkDatagram dg = audioSocket_->receiveDatagram();
    if (targetSet_ &&
        (dg.senderAddress().toIPv4Address() != target_.address.toIPv4Address() || dg.senderPort() != target_.audioPort))
      continue;
    const QByteArray data = dg.data();
    if (data.size() < 24) continue;
    const auto* d = reinterpret_cast<const std::uint8_t*>(data.constData());
    const auto header = AudioPacketHeader::fromBytes(d, static_cast<std::size_t>(data.size()));
    if (!header) {
      logs::warning(kMediaPathTag, "Error processing audio packet: " + QString::fromStdString(header.error()));
      continue;
    }
    const AudioPacketHeader& h = *header;
    bool opened = false;
    if (keys_) {
      const auto nonce = crypto::gamestream::media_nonce(keys_->iv.data(), h.timestamp, h.sequence);
      const std::size_t sealed = static_cast<std::size_t>(data.size()) - 8;
      audioScratch_.resize(sealed - crypto::kGcmTagBytes);
      // Opened straight into the packet handed to the sink.
      const std::int32_t n = bridge_.openMediaInto(keys_->audioKey.data(), nonce.data(), d, 8, d + 8, sealed,
                                                   audioOpener_, audioScratch_.data());
      opened = n >= 0;
      if (opened)
        audioScratch_.resize(static_cast<std::size_t>(n));
      else
        softwareGcmFailed();
    }
    if (!opened) {
      logs::debug(kMediaPathTag, "Failed to decrypt audio packet " + QString::number(h.sequence));
      continue;
    }
    const auto seen = audioTracker_.observe(h.sequence);
    if (!seen.accepted) continue;
    ++counters_.receivedPackets;
    counters_.lostPackets += seen.lost;
    callListener(events_.audio, audioScratch_);
  }
}

void GameStreamMediaPath::handleHandoff(const GameStreamVideoHandoffDispatch& d, std::int64_t nowUs) {
  const std::int64_t age = std::max<std::int64_t>(0, nowUs - d.frame.createdAtUs);
  const bool stale = isGameStreamVideoHandoffStale(nowUs, d.frame.createdAtUs);
  ++counters_.handoffCount;
  counters_.handoffAgeSumUs += age;
  counters_.handoffAgeMaxUs = std::max(counters_.handoffAgeMaxUs, age);
  windowHandoffMaxUs_ = std::max(windowHandoffMaxUs_, age);
  if (stale) {
    ++counters_.handoffDrops;
    ++counters_.backpressureEvents;
    logs::info(kMediaPathTag, "Dropping stale GameStream handoff (frame=" + QString::number(d.frame.frameIndex) +
                                  ", age=" + QString::number(static_cast<double>(age) / 1000.0) + "ms)");
    if (receiver_) receiver_->acknowledge(d.id, false);
    return;
  }
  // The receiver gets its slot back even when the sink breaks: refused unless the frame went.
  struct Acknowledge {
    GameStreamMediaPath* path;
    int id;
    bool delivered = false;
    ~Acknowledge() {
      if (path->receiver_) path->receiver_->acknowledge(id, delivered);
    }
  } acknowledge{this, d.id};
  if (events_.frame)
    events_.frame({d.frame.data, d.frame.frameIndex, d.frame.timestamp, d.frame.keyFrame, d.frame.packetCount, true});
  acknowledge.delivered = true;
}

std::int64_t GameStreamMediaPath::takeWindow(std::int64_t nowUs) {
  if (assembler_) {
    assembler_->cleanOldFrames(nowUs);
    const auto c = assembler_->takeCounters();
    addReception(counters_, c);
    countMalformed(c.malformedFrames);
  }
  return std::exchange(windowHandoffMaxUs_, 0);
}

void GameStreamMediaPath::countMalformed(std::int64_t frames) {
  if (frames <= 0) return;
  counters_.malformedFrames += frames;
  logs::warning(kMediaPathTag, "GameStream video dropped " + QString::number(frames) +
                                   " frame(s) with malformed FEC headers in the last second (total=" +
                                   QString::number(counters_.malformedFrames) + ")");
}

}  // namespace app
