#include "services/gamestream_reception.h"

#include <algorithm>
#include <cstring>

#include "crypto/fec.h"

namespace app {

GameStreamMultiBlockFrame::Add GameStreamMultiBlockFrame::addShard(std::uint16_t packetIndex, std::uint16_t fecField,
                                                                   QByteArray payload) {
  const int data = fecField & 0xFF, parity = (fecField >> 8) & 0xFF;
  const int shard = packetIndex & 0x1FF, block = packetIndex >> 9;
  if (data == 0 || parity == 0 || shard >= data + parity || block >= packetCount_ ||
      data + parity > static_cast<int>(crypto::fec::kMaxShards))  // a block no reconstruction takes
    return Add::invalid;
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    if (declared_ + data + parity > packetCount_) return Add::invalid;
    Block b;
    b.data = data;
    b.parity = parity;
    b.shards.resize(data + parity);
    it = blocks_.emplace(block, std::move(b)).first;
    declared_ += data + parity;
  } else if (it->second.data != data || it->second.parity != parity) {
    return Add::invalid;
  }
  auto& slot = it->second.shards[shard];
  if (slot) return Add::duplicate;
  slot = std::move(payload);
  ++it->second.received;
  ++received_;
  return Add::stored;
}

bool GameStreamMultiBlockFrame::complete() const {
  if (declared_ != packetCount_ || blocks_.empty()) return false;
  if (blocks_.rbegin()->first != static_cast<int>(blocks_.size()) - 1) return false;  // numbered 0..n-1
  for (const auto& [index, b] : blocks_)
    if (b.received < b.data) return false;
  return true;
}

bool GameStreamMultiBlockFrame::assemble(std::vector<std::uint8_t>& out, const GsFecReconstruct& reconstruct,
                                         const std::function<void()>& onRecovery) {
  for (const auto& [index, b] : blocks_) {
    bool recovered = false;
    if (!gsAssembleFecBlock(out, b.data, b.parity, b.shards, reconstruct, &recovered)) return false;
    if (recovered && onRecovery) onRecovery();
  }
  return true;
}

bool gsAssembleFecBlock(std::vector<std::uint8_t>& out, int data, int parity, const GsShards& shards,
                        const GsFecReconstruct& reconstruct, bool* recovered) {
  *recovered = false;
  qsizetype shardSize = -1;
  for (const auto& s : shards) {
    if (!s) continue;
    if (shardSize < 0) shardSize = s->size();
    else if (s->size() != shardSize) return false;
  }
  if (shardSize < 2) return false;
  bool allData = true;
  for (int i = 0; i < data; ++i) allData = allData && shards[i].has_value();
  auto append = [&](const QByteArray& shard) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(shard.constData());
    const int length = p[0] | (p[1] << 8);
    if (2 + length > shardSize) return false;
    out.insert(out.end(), p + 2, p + 2 + length);
    return true;
  };
  if (allData) {
    for (int i = 0; i < data; ++i)
      if (!append(*shards[i])) return false;
    return true;
  }
  if (!reconstruct) return false;
  auto rebuilt = reconstruct(data, parity, static_cast<int>(shardSize), shards);
  if (!rebuilt || rebuilt->size() != data) return false;
  *recovered = true;
  for (const auto& s : *rebuilt)
    if (s.size() != shardSize || !append(s)) return false;
  return true;
}

bool GameStreamFrameAssembler::Entry::complete() const {
  if (multiBlock) return multiBlock->complete();
  if (dataShards > 0) return received >= dataShards;
  return received >= packetCount;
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

void GameStreamFrameAssembler::discard(Frames::iterator it, bool countLoss) {
  std::unique_ptr<Entry> e = std::move(*it);
  frames_.erase(it);
  bytes_ = bytes_ >= e->bytes ? bytes_ - e->bytes : 0;
  if (!countLoss) return;
  const int received = e->multiBlock ? e->multiBlock->receivedShards() : e->received;
  if (e->packetCount > received) counters_.lost += e->packetCount - received;
  ++counters_.incompleteFrames;
  if (cb_.requestKeyFrame)
    cb_.requestKeyFrame("incomplete UDP frame " + QString::number(e->frameIndex) + " (" + QString::number(received) + "/" +
                        QString::number(e->packetCount) + " packets, keyframe=" + (e->keyFrame ? "true" : "false") + ")");
}

void GameStreamFrameAssembler::reset() {
  frames_.clear();
  bytes_ = 0;
  lastDelivered_.reset();
  newest_.reset();
  sawDatagram_ = false;
  counters_ = {};
}

GsReceptionCounters GameStreamFrameAssembler::takeCounters() {
  auto c = counters_;
  counters_ = {};
  return c;
}

void GameStreamFrameAssembler::expire(std::int64_t nowUs) {
  for (std::size_t i = 0; i < frames_.size();) {
    const auto& e = frames_[i];
    if (nowUs - e->firstSeenUs > (e->keyFrame ? kGsKeyFrameExpiryUs : kGsFrameExpiryUs)) discard(frames_.begin() + i, true);
    else ++i;
  }
}

void GameStreamFrameAssembler::cleanOldFrames(std::int64_t nowUs) {
  for (std::size_t i = 0; i < frames_.size();) {
    const auto& e = frames_[i];
    const bool old = nowUs - e->firstSeenUs > (e->keyFrame ? kGsKeyFrameExpiryUs : kGsFrameExpiryUs);
    const bool superseded = lastDelivered_ && !isNewerUint32(e->frameIndex, *lastDelivered_);
    if (old || superseded) discard(frames_.begin() + i, true);
    else ++i;
  }
}

void GameStreamFrameAssembler::processDatagram(const std::uint8_t* data, std::size_t size, std::int64_t nowUs) {
  if (size < 32) return;
  const auto h = VideoPacketHeader::fromBytes(data, size);
  ++counters_.datagrams;
  if (!sawDatagram_) {
    sawDatagram_ = true;
    if (cb_.firstDatagram) cb_.firstDatagram(h, size);
  }
  if (h.packetCount < 1 || h.packetCount > kGsMaxPacketsPerFrame) return;
  if (h.multiBlock() ? (h.packetIndex >> 9) >= h.packetCount : h.packetIndex >= h.packetCount) return;
  if (lastDelivered_ && !isNewerUint32(h.frameIndex, *lastDelivered_)) return;
  if (newest_ && isNewerUint32(*newest_, h.frameIndex) && *newest_ - h.frameIndex >= 3) return;

  auto payload = cb_.decrypt(data, data + 16, size - 16, h.frameIndex, h.packetIndex);
  if (!payload) {
    ++counters_.decryptionFailures;
    if (cb_.decryptFailed) cb_.decryptFailed(h.frameIndex, h.packetIndex, counters_.decryptionFailures);
    return;
  }
  if (mode_ == Mode::session && (!newest_ || isNewerUint32(h.frameIndex, *newest_))) newest_ = h.frameIndex;

  const bool multi = h.multiBlock();
  // A single block larger than any reconstruction takes is received as if it had no FEC.
  const int dataShards =
      !multi && h.fecField < h.packetCount && h.packetCount <= crypto::fec::kMaxShards ? h.fecField : 0;
  auto it = find(h.frameIndex);
  if (it != frames_.end()) {
    const Entry& e = **it;
    if (e.packetCount != h.packetCount || e.keyFrame != h.keyFrame || e.timestamp != h.timestamp || e.multi != multi ||
        (!multi && e.dataShards != dataShards)) {
      discard(it, true);
      return;
    }
  } else {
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
    else e->packets.resize(h.packetCount);
    frames_.push_back(std::move(e));
    it = frames_.end() - 1;
    if (mode_ == Mode::worker && (!newest_ || isNewerUint32(h.frameIndex, *newest_))) newest_ = h.frameIndex;
  }

  Entry* e = it->get();
  if (!multi && e->packets[h.packetIndex]) return;  // duplicate
  const std::size_t length = static_cast<std::size_t>(payload->size());
  if (length > kGsMaxBufferedBytes) {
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
  if (multi) {
    switch (e->multiBlock->addShard(h.packetIndex, h.fecField, std::move(*payload))) {
      case GameStreamMultiBlockFrame::Add::invalid: discard(it, true); return;
      case GameStreamMultiBlockFrame::Add::duplicate: return;
      case GameStreamMultiBlockFrame::Add::stored: break;
    }
  } else {
    e->packets[h.packetIndex] = std::move(*payload);
    ++e->received;
  }
  e->bytes += length;
  bytes_ += length;
  ++counters_.packets;
  if (e->complete()) deliver(it);
}

bool GameStreamFrameAssembler::assemble(Entry& e, std::vector<std::uint8_t>& out) {
  if (e.multiBlock) return e.multiBlock->assemble(out, cb_.reconstruct, [this] { ++counters_.fecRecoveries; });
  if (e.dataShards == 0) {
    for (const auto& p : e.packets) {
      if (!p) return false;
      out.insert(out.end(), p->begin(), p->end());
    }
    return true;
  }
  bool recovered = false;
  if (!gsAssembleFecBlock(out, e.dataShards, e.packetCount - e.dataShards, e.packets, cb_.reconstruct, &recovered))
    return false;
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
  std::unique_ptr<Entry> e = std::move(*it);
  frames_.erase(it);
  bytes_ = bytes_ >= e->bytes ? bytes_ - e->bytes : 0;
  lastDelivered_ = e->frameIndex;
  if (mode_ == Mode::worker) {
    for (std::size_t i = 0; i < frames_.size();) {
      if (!isNewerUint32(frames_[i]->frameIndex, e->frameIndex)) discard(frames_.begin() + i, true);
      else ++i;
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
    if (!inFlight_) u.dispatch = dispatch(std::move(frame));
    else queue_.push_back(std::move(frame));
    return u;
  }
  if (!awaitingKeyFrame_ && lastQueued_ && frame.frameIndex == static_cast<std::uint32_t>(*lastQueued_ + 1)) {
    lastQueued_ = frame.frameIndex;
    if (!inFlight_ && queue_.empty()) u.dispatch = dispatch(std::move(frame));
    else if (static_cast<int>(queue_.size()) >= maximumQueued_) recover(u, static_cast<int>(queue_.size()) + 1);
    else queue_.push_back(std::move(frame));
    return u;
  }
  recover(u, awaitingKeyFrame_ ? 1 : static_cast<int>(queue_.size()) + 1);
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
