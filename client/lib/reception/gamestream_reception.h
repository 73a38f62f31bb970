// Video reception of a GameStream session without its sockets: datagram acceptance, frame
// assembly with FEC repair and the hand-off gate between the reception thread and the session.
// Time comes in as an argument (microseconds of a monotonic clock), so tests drive it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reception/gamestream_media_header.h"

namespace app {

inline constexpr int kGsMaxPacketsPerFrame = 16384;
inline constexpr std::size_t kGsMaxBufferedBytes = 33554432;
inline constexpr int kGsMaxBufferedFrames = 3;
inline constexpr std::int64_t kGsKeyFrameExpiryUs = 500000;
inline constexpr std::int64_t kGsFrameExpiryUs = 150000;

// AES-GCM open of one datagram's payload into `out` (sealedLen - 16 bytes): header (16 bytes,
// the additional data), ciphertext with tag, frame index, full packet index. The plaintext
// length, or -1 when it does not authenticate.
using GsVideoDecrypt = std::function<int(const std::uint8_t* header, const std::uint8_t* sealed, std::size_t sealedLen,
                                         std::uint32_t frameIndex, std::uint16_t packetIndex, std::uint8_t* out)>;
// Reed-Solomon recovery of one block in place: `shards` holds data then parity shards of
// shardSize bytes each, present[i] whether shard i arrived. False when it cannot be rebuilt.
using GsFecReconstruct =
    std::function<bool(int data, int parity, int shardSize, std::uint8_t* shards, const std::uint8_t* present)>;

struct GsAssembledFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint32_t frameIndex = 0;
  std::uint32_t timestamp = 0;
  bool keyFrame = false;
  int packetCount = 0;
};

struct GsReceptionCounters {
  std::int64_t packets = 0, lost = 0, incompleteFrames = 0, fecRecoveries = 0, datagrams = 0, decryptionFailures = 0;
  // Frames dropped for FEC headers that contradict themselves or the frame's first datagram: a
  // sender's fault, not the network's, so neither loss nor an incomplete frame.
  std::int64_t malformedFrames = 0;
};

// Buffers for packet storage, kept between frames: a stream's frames have much the same size,
// so after the first few no frame allocates its storage.
class GsBufferPool {
 public:
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
  };
  Buffer take(std::size_t bytes);
  void give(Buffer b);
  void clear() { free_.clear(); }

 private:
  std::vector<Buffer> free_;
};

// The payloads of one run of packets (a frame without FEC, or one FEC block) in one buffer, packet
// i at i x slot bytes: decryption writes straight into its slot and FEC repairs the block where
// it lies.
class GsPacketSlots {
 public:
  // `even`: an FEC block, whose payloads all have the slot's length.
  void open(int count, std::size_t slot, bool even, GsBufferPool& pool);
  void close(GsBufferPool& pool);
  int count() const { return static_cast<int>(length_.size()); }
  int held() const { return held_; }
  bool has(int i) const { return length_[static_cast<std::size_t>(i)] >= 0; }
  std::size_t slot() const { return slot_; }
  int length(int i) const { return length_[static_cast<std::size_t>(i)]; }
  // Where a payload of `length` bytes for packet i is decrypted: null when it does not fit.
  std::uint8_t* place(int i, std::size_t length) {
    return has(i) || (even_ ? length != slot_ : length > slot_) ? nullptr : at(i);
  }
  std::uint8_t* at(int i) { return buffer_.bytes.get() + static_cast<std::size_t>(i) * slot_; }
  const std::uint8_t* at(int i) const { return buffer_.bytes.get() + static_cast<std::size_t>(i) * slot_; }
  // Marks packet i held, its bytes already in place (from place()) or copied from `from`. In an
  // FEC block a payload of another length is counted but not kept: the block cannot assemble.
  void hold(int i, std::size_t length, const std::uint8_t* from);
  bool uneven() const { return uneven_; }
  // Frames without FEC: a payload longer than the slot moves the held ones to wider slots.
  void widen(std::size_t slot, GsBufferPool& pool);

 private:
  GsBufferPool::Buffer buffer_;
  std::size_t slot_ = 0;
  std::vector<std::int32_t> length_;  // -1 while missing
  int held_ = 0;
  bool even_ = false;
  bool uneven_ = false;
};

// Appends the data of one FEC block (d data shards then p parity, all of one size); false when
// the block cannot be rebuilt or a length prefix is out of range. The block is repaired in place.
bool gsAssembleFecBlock(std::vector<std::uint8_t>& out, int data, GsPacketSlots& block,
                        const GsFecReconstruct& reconstruct, bool* recovered);

class GameStreamMultiBlockFrame {
 public:
  enum class Add { stored, duplicate, invalid };
  explicit GameStreamMultiBlockFrame(int packetCount) : packetCount_(packetCount) {}
  // What adding this shard would do, without changing anything.
  Add check(std::uint16_t packetIndex, std::uint16_t fecField) const;
  // The slot a payload of `length` bytes would be decrypted into, when its block is open.
  std::uint8_t* place(std::uint16_t packetIndex, std::uint16_t fecField, std::size_t length);
  // Stores a shard check() found storable; `from` is null when the bytes are already in place.
  void store(std::uint16_t packetIndex, std::uint16_t fecField, std::size_t length, const std::uint8_t* from,
             GsBufferPool& pool);
  bool complete() const;
  int receivedShards() const { return received_; }
  // The storage the frame's blocks take once this shard is stored: a new block takes room for
  // all its shards at this shard's length.
  std::size_t storageWith(std::uint16_t packetIndex, std::uint16_t fecField, std::size_t length) const;
  // Appends every block's data in block order; false on any failure. onRecovery per repaired block.
  bool assemble(std::vector<std::uint8_t>& out, const GsFecReconstruct& reconstruct,
                const std::function<void()>& onRecovery);
  void release(GsBufferPool& pool);

 private:
  struct Block {
    int data = 0, parity = 0;
    GsPacketSlots shards;
  };
  int packetCount_;
  int declared_ = 0;
  int received_ = 0;
  std::size_t storage_ = 0;
  std::map<int, Block> blocks_;
};

class GameStreamFrameAssembler {
 public:
  // The reception thread's rules, or the session's own when the thread could not start (the
  // oldest frame by first sight, old frames cleaned when a frame opens or is delivered).
  enum class Mode { worker, session };
  struct Callbacks {
    GsVideoDecrypt decrypt;
    GsFecReconstruct reconstruct;  // unset: frames that need repair are lost
    std::function<void(GsAssembledFrame)> deliver;
    std::function<void(const std::string& reason)> requestKeyFrame;
    std::function<void(const VideoPacketHeader&, std::size_t bytes)> firstDatagram;
    std::function<void(std::uint32_t frame, std::uint16_t packet, std::int64_t failures)> decryptFailed;
  };
  GameStreamFrameAssembler(Mode mode, Callbacks callbacks) : mode_(mode), cb_(std::move(callbacks)) {}

  // One datagram already known to come from the host's video port.
  void processDatagram(const std::uint8_t* data, std::size_t size, std::int64_t nowUs);
  // The periodic expiry (worker: every 50 ms); the session's cleaning also drops frames not newer
  // than the last delivered.
  void expire(std::int64_t nowUs) { dropOld(nowUs, false); }
  void cleanOldFrames(std::int64_t nowUs) { dropOld(nowUs, true); }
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
    GsPacketSlots packets;  // frames of one block or none
    std::unique_ptr<GameStreamMultiBlockFrame> multiBlock;
    bool complete() const;
    int received() const { return multiBlock ? multiBlock->receivedShards() : packets.held(); }
  };
  using Frames = std::vector<std::unique_ptr<Entry>>;
  Frames::iterator find(std::uint32_t frameIndex);
  Frames::iterator oldest();
  void dropOld(std::int64_t nowUs, bool superseded);
  void discard(Frames::iterator it, bool countLoss);
  void discardMalformed(Frames::iterator it);
  bool wasMalformed(std::uint32_t frameIndex) const;
  std::unique_ptr<Entry> remove(Frames::iterator it);
  void release(Entry& e);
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
  GsBufferPool pool_;
  std::vector<std::uint8_t> scratch_;  // a payload with no slot of its own yet
  // The last frames dropped as malformed: their later datagrams are ignored, not counted again.
  std::array<std::optional<std::uint32_t>, 4> malformed_{};
  std::size_t nextMalformed_ = 0;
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
  // Of those, the frames dropped because the chain broke (a frame missing before them, or a key
  // frame awaited), not because the session fell behind: no sign of an overloaded decoder.
  int droppedAtBreak = 0;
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
