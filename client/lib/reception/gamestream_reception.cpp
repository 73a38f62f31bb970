#include "reception/gamestream_reception.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "crypto/fec.h"

namespace app {

base::Result<VideoPacketHeader> VideoPacketHeader::fromBytes(const std::uint8_t* d, std::size_t size) {
  const auto read = crypto::gamestream::read_video_header(d, size);
  if (!read) return base::Err(base::ErrorKind::invalid_data, "Invalid header size");
  return VideoPacketHeader{read->flags,        read->frame_type == crypto::gamestream::kVideoKeyFrame,
                           read->packet_index, read->frame_index,
                           read->timestamp,    read->packet_count,
                           read->fec_field};
}

namespace {
// Kept buffers: enough for the frames in flight and a little more; a larger one goes back to the
// system, so a burst of huge frames is not held for the session's life.
constexpr std::size_t kPoolBuffers = 8;
constexpr std::size_t kPoolBufferMaxBytes = std::size_t{4} << 20;
}  // namespace

GsBufferPool::Buffer GsBufferPool::take(std::size_t bytes) {
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->capacity < bytes) continue;
    Buffer b = std::move(*it);
    free_.erase(it);
    return b;
  }
  const std::size_t capacity = std::max<std::size_t>(bytes, 1);
  return Buffer{std::make_unique_for_overwrite<std::uint8_t[]>(capacity), capacity};
}

void GsBufferPool::give(Buffer b) {
  if (!b.bytes || b.capacity > kPoolBufferMaxBytes) return;
  if (free_.size() >= kPoolBuffers) {
    auto smallest = std::min_element(free_.begin(), free_.end(),
                                     [](const auto& x, const auto& y) { return x.capacity < y.capacity; });
    if (smallest->capacity >= b.capacity) return;
    *smallest = std::move(b);
    return;
  }
  free_.push_back(std::move(b));
}

void GsPacketSlots::open(int count, std::size_t slot, bool even, GsBufferPool& pool) {
  buffer_ = pool.take(static_cast<std::size_t>(count) * slot);
  slot_ = slot;
  length_.assign(static_cast<std::size_t>(count), -1);
  held_ = 0;
  even_ = even;
  uneven_ = false;
}

void GsPacketSlots::close(GsBufferPool& pool) {
  pool.give(std::move(buffer_));
  buffer_ = {};
  length_.clear();
  held_ = 0;
}

void GsPacketSlots::hold(int i, std::size_t length, const std::uint8_t* from) {
  if (even_ && length != slot_) {
    uneven_ = true;
    length = 0;
  } else if (from) {
    std::memcpy(at(i), from, length);
  }
  length_[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(length);
  ++held_;
}

void GsPacketSlots::widen(std::size_t slot, GsBufferPool& pool) {
  auto wider = pool.take(length_.size() * slot);
  for (std::size_t i = 0; i < length_.size(); ++i)
    if (length_[i] > 0)
      std::memcpy(wider.bytes.get() + i * slot, at(static_cast<int>(i)), static_cast<std::size_t>(length_[i]));
  pool.give(std::move(buffer_));
  buffer_ = std::move(wider);
  slot_ = slot;
}

namespace {
struct ShardAddress {
  int data, parity, shard, block;
};
ShardAddress address(std::uint16_t packetIndex, std::uint16_t fecField) {
  return {fecField & 0xFF, (fecField >> 8) & 0xFF, packetIndex & 0x1FF, packetIndex >> 9};
}
}  // namespace

GameStreamMultiBlockFrame::Add GameStreamMultiBlockFrame::check(std::uint16_t packetIndex,
                                                                std::uint16_t fecField) const {
  const auto a = address(packetIndex, fecField);
  if (a.data == 0 || a.parity == 0 || a.shard >= a.data + a.parity || a.block >= packetCount_ ||
      a.data + a.parity > static_cast<int>(crypto::fec::kMaxShards))  // a block no reconstruction takes
    return Add::invalid;
  const auto it = blocks_.find(a.block);
  if (it == blocks_.end()) return declared_ + a.data + a.parity > packetCount_ ? Add::invalid : Add::stored;
  if (it->second.data != a.data || it->second.parity != a.parity) return Add::invalid;
  return it->second.shards.has(a.shard) ? Add::duplicate : Add::stored;
}

std::uint8_t* GameStreamMultiBlockFrame::place(std::uint16_t packetIndex, std::uint16_t fecField, std::size_t length) {
  const auto a = address(packetIndex, fecField);
  const auto it = blocks_.find(a.block);
  if (it == blocks_.end() || it->second.data != a.data || it->second.parity != a.parity) return nullptr;
  return a.shard < it->second.shards.count() ? it->second.shards.place(a.shard, length) : nullptr;
}

std::size_t GameStreamMultiBlockFrame::storageWith(std::uint16_t packetIndex, std::uint16_t fecField,
                                                   std::size_t length) const {
  const auto a = address(packetIndex, fecField);
  if (blocks_.count(a.block)) return storage_;
  return storage_ + static_cast<std::size_t>(a.data + a.parity) * length;
}

void GameStreamMultiBlockFrame::store(std::uint16_t packetIndex, std::uint16_t fecField, std::size_t length,
                                      const std::uint8_t* from, GsBufferPool& pool) {
  const auto a = address(packetIndex, fecField);
  auto it = blocks_.find(a.block);
  if (it == blocks_.end()) {
    it = blocks_.emplace(a.block, Block{a.data, a.parity, {}}).first;
    it->second.shards.open(a.data + a.parity, length, true, pool);
    declared_ += a.data + a.parity;
    storage_ += static_cast<std::size_t>(a.data + a.parity) * length;
  }
  it->second.shards.hold(a.shard, length, from);
  ++received_;
}

bool GameStreamMultiBlockFrame::complete() const {
  if (declared_ != packetCount_ || blocks_.empty()) return false;
  if (blocks_.rbegin()->first != static_cast<int>(blocks_.size()) - 1) return false;  // numbered 0..n-1
  for (const auto& [index, b] : blocks_)
    if (b.shards.held() < b.data) return false;
  return true;
}

bool GameStreamMultiBlockFrame::assemble(std::vector<std::uint8_t>& out, const GsFecReconstruct& reconstruct,
                                         const std::function<void()>& onRecovery) {
  for (auto& [index, b] : blocks_) {
    bool recovered = false;
    if (!gsAssembleFecBlock(out, b.data, b.shards, reconstruct, &recovered)) return false;
    if (recovered && onRecovery) onRecovery();
  }
  return true;
}

void GameStreamMultiBlockFrame::release(GsBufferPool& pool) {
  for (auto& [index, b] : blocks_) b.shards.close(pool);
}

bool gsAssembleFecBlock(std::vector<std::uint8_t>& out, int data, GsPacketSlots& block,
                        const GsFecReconstruct& reconstruct, bool* recovered) {
  *recovered = false;
  const std::size_t shardSize = block.slot();
  if (block.uneven() || shardSize < 2 || block.held() == 0) return false;
  bool allData = true;
  for (int i = 0; i < data; ++i) allData = allData && block.has(i);
  if (!allData) {
    if (!reconstruct) return false;
    thread_local std::vector<std::uint8_t> present;
    present.resize(static_cast<std::size_t>(block.count()));
    for (int i = 0; i < block.count(); ++i) present[static_cast<std::size_t>(i)] = block.has(i) ? 1 : 0;
    if (!reconstruct(data, block.count() - data, static_cast<int>(shardSize), block.at(0), present.data()))
      return false;
    *recovered = true;
  }
  for (int i = 0; i < data; ++i) {
    const std::uint8_t* p = block.at(i);
    const std::size_t length = base::load_le<std::uint16_t>(p);
    if (2 + length > shardSize) return false;
    out.insert(out.end(), p + 2, p + 2 + length);
  }
  return true;
}

bool GameStreamFrameAssembler::Entry::complete() const {
  if (multiBlock) return multiBlock->complete();
  if (dataShards > 0) return packets.held() >= dataShards;
  return packets.held() >= packetCount;
}

GameStreamFrameAssembler::Frames::iterator GameStreamFrameAssembler::find(std::uint32_t frameIndex) {
  return std::find_if(frames_.begin(), frames_.end(), [&](const auto& e) { return e->frameIndex == frameIndex; });
}

GameStreamFrameAssembler::Frames::iterator GameStreamFrameAssembler::oldest() {
  if (mode_ == Mode::worker) {
    return std::min_element(frames_.begin(), frames_.end(),
                            [](const auto& a, const auto& b) { return isNewerUint32(b->frameIndex, a->frameIndex); });
  }
  // Earliest first sight; on equal times the later-inserted entry.
  return std::min_element(frames_.begin(), frames_.end(), [](const auto& a, const auto& b) {
    if (a->firstSeenUs != b->firstSeenUs) return a->firstSeenUs < b->firstSeenUs;
    return a->order > b->order;
  });
}

std::unique_ptr<GameStreamFrameAssembler::Entry> GameStreamFrameAssembler::remove(Frames::iterator it) {
  std::unique_ptr<Entry> e = std::move(*it);
  frames_.erase(it);
  bytes_ = bytes_ >= e->bytes ? bytes_ - e->bytes : 0;
  return e;
}

void GameStreamFrameAssembler::release(Entry& e) {
  e.packets.close(pool_);
  if (e.multiBlock) e.multiBlock->release(pool_);
}

void GameStreamFrameAssembler::discard(Frames::iterator it, bool countLoss) {
  auto e = remove(it);
  const int received = e->received();
  release(*e);
  if (!countLoss) return;
  if (e->packetCount > received) counters_.lost += e->packetCount - received;
  ++counters_.incompleteFrames;
  if (cb_.requestKeyFrame)
    cb_.requestKeyFrame("incomplete UDP frame " + std::to_string(e->frameIndex) + " (" + std::to_string(received) +
                        "/" + std::to_string(e->packetCount) +
                        " packets, keyframe=" + (e->keyFrame ? "true" : "false") + ")");
}

void GameStreamFrameAssembler::discardMalformed(Frames::iterator it) {
  auto e = remove(it);
  release(*e);
  ++counters_.malformedFrames;
  malformed_[nextMalformed_] = e->frameIndex;
  nextMalformed_ = (nextMalformed_ + 1) % malformed_.size();
  if (cb_.requestKeyFrame) cb_.requestKeyFrame("malformed FEC header in UDP frame " + std::to_string(e->frameIndex));
}

bool GameStreamFrameAssembler::wasMalformed(std::uint32_t frameIndex) const {
  return std::find(malformed_.begin(), malformed_.end(), std::optional<std::uint32_t>(frameIndex)) != malformed_.end();
}

void GameStreamFrameAssembler::reset() {
  frames_.clear();
  pool_.clear();
  bytes_ = 0;
  lastDelivered_.reset();
  newest_.reset();
  sawDatagram_ = false;
  counters_ = {};
  malformed_ = {};
  nextMalformed_ = 0;
}

GsReceptionCounters GameStreamFrameAssembler::takeCounters() {
  auto c = counters_;
  counters_ = {};
  return c;
}

void GameStreamFrameAssembler::dropOld(std::int64_t nowUs, bool superseded) {
  for (std::size_t i = 0; i < frames_.size();) {
    const auto& e = frames_[i];
    const bool old = nowUs - e->firstSeenUs > (e->keyFrame ? kGsKeyFrameExpiryUs : kGsFrameExpiryUs);
    if (old || (superseded && lastDelivered_ && !isNewerUint32(e->frameIndex, *lastDelivered_)))
      discard(frames_.begin() + static_cast<std::ptrdiff_t>(i), true);
    else
      ++i;
  }
}

void GameStreamFrameAssembler::processDatagram(const std::uint8_t* data, std::size_t size, std::int64_t nowUs) {
  if (size < 32) return;
  const auto header = VideoPacketHeader::fromBytes(data, size);
  if (!header) return;
  const VideoPacketHeader& h = *header;
  ++counters_.datagrams;
  if (!sawDatagram_) {
    sawDatagram_ = true;
    if (cb_.firstDatagram) cb_.firstDatagram(h, size);
  }
  if (h.packetCount < 1 || h.packetCount > kGsMaxPacketsPerFrame) return;
  if (h.multiBlock() ? (h.packetIndex >> 9) >= h.packetCount : h.packetIndex >= h.packetCount) return;
  if (lastDelivered_ && !isNewerUint32(h.frameIndex, *lastDelivered_)) return;
  if (newest_ && isNewerUint32(*newest_, h.frameIndex) && *newest_ - h.frameIndex >= 3) return;
  if (wasMalformed(h.frameIndex)) return;

  const bool multi = h.multiBlock();
  // A single block larger than any reconstruction takes is received as if it had no FEC.
  const int dataShards =
      !multi && h.fecField < h.packetCount && h.packetCount <= crypto::fec::kMaxShards ? h.fecField : 0;
  const std::size_t sealedPayload = size - 32;
  auto it = find(h.frameIndex);
  Entry* known = nullptr;
  if (it != frames_.end()) {
    Entry& e = **it;
    if (e.packetCount == h.packetCount && e.keyFrame == h.keyFrame && e.timestamp == h.timestamp && e.multi == multi &&
        (multi || e.dataShards == dataShards))
      known = &e;
  }
  // A packet already held goes before it costs a decryption: after one it would go all the same.
  // A packet of a frame with storage is opened straight into its slot.
  std::uint8_t* target = nullptr;
  if (known) {
    if (multi) {
      if (known->multiBlock->check(h.packetIndex, h.fecField) == GameStreamMultiBlockFrame::Add::duplicate) return;
      target = known->multiBlock->place(h.packetIndex, h.fecField, sealedPayload);
    } else {
      if (known->packets.has(h.packetIndex)) return;
      target = known->packets.place(h.packetIndex, sealedPayload);
    }
  }
  const bool inPlace = target != nullptr;
  if (!inPlace) {
    if (scratch_.size() < std::max<std::size_t>(sealedPayload, 1))
      scratch_.resize(std::max<std::size_t>(sealedPayload, 1));
    target = scratch_.data();
  }
  const int opened = cb_.decrypt(data, data + 16, size - 16, h.frameIndex, h.packetIndex, target);
  if (opened < 0) {
    ++counters_.decryptionFailures;
    if (cb_.decryptFailed) cb_.decryptFailed(h.frameIndex, h.packetIndex, counters_.decryptionFailures);
    return;
  }
  const std::size_t length = static_cast<std::size_t>(opened);
  if (mode_ == Mode::session && (!newest_ || isNewerUint32(h.frameIndex, *newest_))) newest_ = h.frameIndex;

  if (it != frames_.end() && !known) {  // the header disagrees with the frame's
    discardMalformed(it);
    return;
  }
  if (it == frames_.end()) {
    if (mode_ == Mode::session) cleanOldFrames(nowUs);
    while (static_cast<int>(frames_.size()) >= kGsMaxBufferedFrames) discard(oldest(), true);
    auto e = std::make_unique<Entry>();
    e->frameIndex = h.frameIndex;
    e->packetCount = h.packetCount;
    e->keyFrame = h.keyFrame;
    e->timestamp = h.timestamp;
    e->multi = multi;
    e->dataShards = dataShards;
    e->firstSeenUs = nowUs;
    e->order = nextOrder_++;
    if (multi) e->multiBlock = std::make_unique<GameStreamMultiBlockFrame>(h.packetCount);
    frames_.push_back(std::move(e));
    it = frames_.end() - 1;
    if (mode_ == Mode::worker && (!newest_ || isNewerUint32(h.frameIndex, *newest_))) newest_ = h.frameIndex;
  }

  Entry* e = it->get();
  // The shard is judged before anything is evicted to make room for it.
  if (multi) {
    switch (e->multiBlock->check(h.packetIndex, h.fecField)) {
      case GameStreamMultiBlockFrame::Add::invalid: discardMalformed(it); return;
      case GameStreamMultiBlockFrame::Add::duplicate: return;
      case GameStreamMultiBlockFrame::Add::stored: break;
    }
  }
  // Storage for a frame without FEC is its packet count times its widest payload, for a
  // multi-block frame each block's shard count times its first shard's length: a frame that
  // would need more than the byte limit is dropped like one whose payload exceeds it.
  const bool widens = !multi && dataShards == 0 && e->packets.count() > 0 && length > e->packets.slot();
  const std::size_t storage = multi ? e->multiBlock->storageWith(h.packetIndex, h.fecField, length)
                                    : static_cast<std::size_t>(h.packetCount) * std::max(length, e->packets.slot());
  if (length > kGsMaxBufferedBytes || storage > kGsMaxBufferedBytes) {
    discard(it, true);
    return;
  }
  while (bytes_ + length > kGsMaxBufferedBytes && !frames_.empty()) {
    auto victim = oldest();
    const bool self = victim->get() == e;
    discard(victim, true);
    if (self) return;
  }
  it = find(h.frameIndex);
  const std::uint8_t* from = inPlace ? nullptr : scratch_.data();
  if (multi) {
    e->multiBlock->store(h.packetIndex, h.fecField, length, from, pool_);
  } else {
    if (e->packets.count() == 0)
      e->packets.open(h.packetCount, length, dataShards > 0, pool_);
    else if (widens)
      e->packets.widen(length, pool_);
    e->packets.hold(h.packetIndex, length, from);
  }
  e->bytes += length;
  bytes_ += length;
  ++counters_.packets;
  if (e->complete()) deliver(it);
}

bool GameStreamFrameAssembler::assemble(Entry& e, std::vector<std::uint8_t>& out) {
  if (e.multiBlock) return e.multiBlock->assemble(out, cb_.reconstruct, [this] { ++counters_.fecRecoveries; });
  if (e.dataShards == 0) {
    for (int i = 0; i < e.packets.count(); ++i) {
      if (!e.packets.has(i)) return false;
      out.insert(out.end(), e.packets.at(i), e.packets.at(i) + e.packets.length(i));
    }
    return true;
  }
  bool recovered = false;
  if (!gsAssembleFecBlock(out, e.dataShards, e.packets, cb_.reconstruct, &recovered)) return false;
  if (recovered) ++counters_.fecRecoveries;
  return true;
}

void GameStreamFrameAssembler::deliver(Frames::iterator it) {
  auto out = std::make_shared<std::vector<std::uint8_t>>();
  out->reserve((*it)->bytes);  // what arrived bounds the frame: one allocation, no regrowth
  if (!assemble(**it, *out)) {
    discard(it, true);
    return;
  }
  auto e = remove(it);
  release(*e);
  lastDelivered_ = e->frameIndex;
  if (mode_ == Mode::worker) {
    for (std::size_t i = 0; i < frames_.size();) {
      if (!isNewerUint32(frames_[i]->frameIndex, e->frameIndex))
        discard(frames_.begin() + static_cast<std::ptrdiff_t>(i), true);
      else
        ++i;
    }
  }
  GsAssembledFrame frame{std::move(out), e->frameIndex, e->timestamp, e->keyFrame, e->packetCount};
  if (cb_.deliver) cb_.deliver(std::move(frame));
}

GameStreamVideoHandoffDispatch GameStreamVideoHandoffGate::dispatch(GameStreamVideoHandoffFrame frame) {
  inFlight_ = GameStreamVideoHandoffDispatch{nextId_++, std::move(frame)};
  return *inFlight_;
}

void GameStreamVideoHandoffGate::recover(GameStreamVideoHandoffUpdate& u, int dropped) {
  queue_.clear();
  lastQueued_.reset();
  awaitingKeyFrame_ = true;
  u.dropped += dropped;
  if (!keyFrameRequested_) {
    keyFrameRequested_ = true;
    u.requestKeyFrame = true;
  }
}

GameStreamVideoHandoffUpdate GameStreamVideoHandoffGate::offer(GameStreamVideoHandoffFrame frame) {
  GameStreamVideoHandoffUpdate u;
  if (frame.keyFrame) {
    u.dropped = static_cast<int>(queue_.size());
    queue_.clear();
    awaitingKeyFrame_ = false;
    keyFrameRequested_ = false;
    lastQueued_ = frame.frameIndex;
    if (!inFlight_)
      u.dispatch = dispatch(std::move(frame));
    else
      queue_.push_back(std::move(frame));
    return u;
  }
  if (!awaitingKeyFrame_ && lastQueued_ && frame.frameIndex == static_cast<std::uint32_t>(*lastQueued_ + 1)) {
    lastQueued_ = frame.frameIndex;
    if (!inFlight_ && queue_.empty())
      u.dispatch = dispatch(std::move(frame));
    else if (static_cast<int>(queue_.size()) >= maximumQueued_)
      recover(u, static_cast<int>(queue_.size()) + 1);
    else
      queue_.push_back(std::move(frame));
    return u;
  }
  const int dropped = awaitingKeyFrame_ ? 1 : static_cast<int>(queue_.size()) + 1;
  recover(u, dropped);
  u.droppedAtBreak = dropped;
  return u;
}

GameStreamVideoHandoffUpdate GameStreamVideoHandoffGate::acknowledge(int id, bool accepted) {
  GameStreamVideoHandoffUpdate u;
  if (!inFlight_ || inFlight_->id != id) return u;
  inFlight_.reset();
  if (accepted) {
    if (!queue_.empty()) {
      auto next = std::move(queue_.front());
      queue_.pop_front();
      u.dispatch = dispatch(std::move(next));
    }
    return u;
  }
  while (!queue_.empty() && !queue_.front().keyFrame) {
    queue_.pop_front();
    ++u.dropped;
  }
  if (!queue_.empty()) {
    auto key = std::move(queue_.front());
    queue_.pop_front();
    u.dispatch = dispatch(std::move(key));
    return u;
  }
  lastQueued_.reset();
  awaitingKeyFrame_ = true;
  if (!keyFrameRequested_) {
    keyFrameRequested_ = true;
    u.requestKeyFrame = true;
  }
  return u;
}

}  // namespace app
