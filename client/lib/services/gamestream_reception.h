// Video reception of a GameStream session without its sockets: datagram acceptance, frame
// assembly with FEC repair and the hand-off gate between the reception thread and the session.
// Time comes in as an argument (microseconds of a monotonic clock), so tests drive it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "services/gamestream_wire.h"

namespace app {

inline constexpr int kGsMaxPacketsPerFrame = 16384;
inline constexpr std::size_t kGsMaxBufferedBytes = 33554432;
inline constexpr int kGsMaxBufferedFrames = 3;
inline constexpr std::int64_t kGsKeyFrameExpiryUs = 500000;
inline constexpr std::int64_t kGsFrameExpiryUs = 150000;

using GsShards = QList<std::optional<QByteArray>>;
// AES-GCM open of one datagram's payload: header (16 bytes, the additional data), ciphertext
// with tag, frame index, full packet index. None when it does not authenticate.
using GsVideoDecrypt =
    std::function<std::optional<QByteArray>(const std::uint8_t* header, const std::uint8_t* sealed, std::size_t sealedLen,
                                            std::uint32_t frameIndex, std::uint16_t packetIndex)>;
// Reed-Solomon recovery of one block: the data shards, or none.
using GsFecReconstruct = std::function<std::optional<QList<QByteArray>>(int data, int parity, int shardSize, const GsShards&)>;

struct GsAssembledFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint32_t frameIndex = 0;
  std::uint32_t timestamp = 0;
  bool keyFrame = false;
  int packetCount = 0;
};

struct GsReceptionCounters {
  std::int64_t packets = 0, lost = 0, incompleteFrames = 0, fecRecoveries = 0, datagrams = 0, decryptionFailures = 0;
};

class GameStreamMultiBlockFrame {
 public:
  enum class Add { stored, duplicate, invalid };
  explicit GameStreamMultiBlockFrame(int packetCount) : packetCount_(packetCount) {}
  Add addShard(std::uint16_t packetIndex, std::uint16_t fecField, QByteArray payload);
  bool complete() const;
  int receivedShards() const { return received_; }
  // Appends every block's data in block order; false on any failure. onRecovery per repaired block.
  bool assemble(std::vector<std::uint8_t>& out, const GsFecReconstruct& reconstruct, const std::function<void()>& onRecovery);

 private:
  struct Block {
    int data = 0, parity = 0, received = 0;
    GsShards shards;
  };
  int packetCount_;
  int declared_ = 0;
  int received_ = 0;
  std::map<int, Block> blocks_;
};

// Appends the data of one FEC block (data shards d, parity p, packets of equal size); false
// when the block cannot be rebuilt or a length prefix is out of range.
bool gsAssembleFecBlock(std::vector<std::uint8_t>& out, int data, int parity, const GsShards& shards,
                        const GsFecReconstruct& reconstruct, bool* recovered);

class GameStreamFrameAssembler {
 public:
  // The reception thread's rules, or the session's own when the thread could not start (the
  // oldest frame by first sight, old frames cleaned when a frame opens or is delivered).
  enum class Mode { worker, session };
  struct Callbacks {
    GsVideoDecrypt decrypt;
    GsFecReconstruct reconstruct;  // unset: frames that need repair are lost
    std::function<void(GsAssembledFrame)> deliver;
    std::function<void(const QString& reason)> requestKeyFrame;
    std::function<void(const VideoPacketHeader&, std::size_t bytes)> firstDatagram;
    std::function<void(std::uint32_t frame, std::uint16_t packet, std::int64_t failures)> decryptFailed;
  };
  GameStreamFrameAssembler(Mode mode, Callbacks callbacks) : mode_(mode), cb_(std::move(callbacks)) {}

  // One datagram already known to come from the host's video port.
  void processDatagram(const std::uint8_t* data, std::size_t size, std::int64_t nowUs);
  // The periodic expiry (worker: every 50 ms; session: with its cleaning).
  void expire(std::int64_t nowUs);
  void cleanOldFrames(std::int64_t nowUs);
  void reset();

  GsReceptionCounters takeCounters();
  const GsReceptionCounters& counters() const { return counters_; }
  std::size_t bufferedFrames() const { return frames_.size(); }
  std::size_t bufferedBytes() const { return bytes_; }
  std::optional<std::uint32_t> lastDelivered() const { return lastDelivered_; }

 private:
  struct Entry {
    std::uint32_t frameIndex = 0;
    int packetCount = 0;
    bool keyFrame = false;
    std::uint32_t timestamp = 0;
    bool multi = false;
    int dataShards = 0;
    std::int64_t firstSeenUs = 0;
    std::uint64_t order = 0;
    std::size_t bytes = 0;
    int received = 0;
    GsShards packets;
    std::unique_ptr<GameStreamMultiBlockFrame> multiBlock;
    bool complete() const;
  };
  using Frames = std::vector<std::unique_ptr<Entry>>;
  Frames::iterator find(std::uint32_t frameIndex);
  Frames::iterator oldest();
  void discard(Frames::iterator it, bool countLoss);
  void deliver(Frames::iterator it);
  bool assemble(Entry& e, std::vector<std::uint8_t>& out);

  Mode mode_;
  Callbacks cb_;
  Frames frames_;
  std::size_t bytes_ = 0;
  std::optional<std::uint32_t> lastDelivered_;
  std::optional<std::uint32_t> newest_;
  std::uint64_t nextOrder_ = 0;
  bool sawDatagram_ = false;
  GsReceptionCounters counters_;
};

// One assembled frame waiting to cross to the session.
struct GameStreamVideoHandoffFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint32_t frameIndex = 0;
  std::uint32_t timestamp = 0;
  bool keyFrame = false;
  int packetCount = 0;
  std::int64_t createdAtUs = 0;
};
struct GameStreamVideoHandoffDispatch {
  int id = 0;
  GameStreamVideoHandoffFrame frame;
};
struct GameStreamVideoHandoffUpdate {
  std::optional<GameStreamVideoHandoffDispatch> dispatch;
  bool requestKeyFrame = false;
  int dropped = 0;
};

// Exactly one frame in flight; the ones behind it wait while the decode chain holds, and a
// break drops to the next key frame (asking for one).
class GameStreamVideoHandoffGate {
 public:
  explicit GameStreamVideoHandoffGate(int maximumQueued = 72) : maximumQueued_(maximumQueued) {}
  GameStreamVideoHandoffUpdate offer(GameStreamVideoHandoffFrame frame);
  GameStreamVideoHandoffUpdate acknowledge(int id, bool accepted);
  bool awaitingKeyFrame() const { return awaitingKeyFrame_; }
  std::size_t queued() const { return queue_.size(); }
  std::optional<int> inFlightId() const { return inFlight_ ? std::optional<int>(inFlight_->id) : std::nullopt; }

 private:
  GameStreamVideoHandoffDispatch dispatch(GameStreamVideoHandoffFrame frame);
  void recover(GameStreamVideoHandoffUpdate& u, int dropped);

  int maximumQueued_;
  std::optional<GameStreamVideoHandoffDispatch> inFlight_;
  std::deque<GameStreamVideoHandoffFrame> queue_;
  std::optional<std::uint32_t> lastQueued_;
  int nextId_ = 1;
  bool awaitingKeyFrame_ = true;
  bool keyFrameRequested_ = false;
};

inline bool isGameStreamVideoHandoffStale(std::int64_t nowUs, std::int64_t createdUs) {
  return std::max<std::int64_t>(0, nowUs - createdUs) > 500000;
}

}  // namespace app
