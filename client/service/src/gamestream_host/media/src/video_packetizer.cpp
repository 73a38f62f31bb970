#include "gamestream_host/video_packetizer.h"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/byte_order.h"
#include "base/error.h"
#include "logging/log.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace stream_output {
namespace {

namespace gsm = crypto::gamestream;

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// One frame's packets as they are sealed and sent: a batch of datagrams waits in the slots'
// message headers until the next pacing point, a full batch or the last packet.
class Batch {
 public:
  Batch(GameStreamOutput& out, const SocketAddress& dest) : out_(out), dest_(dest) {}

  bool full() const { return count_ == FrameSlots::kBatch; }
  void add(std::uint8_t* datagram, std::size_t len) {
    auto& iov = out_.slots.iovs[count_];
    iov.iov_base = datagram;
    iov.iov_len = len;
    auto& m = out_.slots.msgs[count_];
    m = mmsghdr{};
    m.msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(dest_.data()));
    m.msg_hdr.msg_namelen = static_cast<socklen_t>(dest_.size());
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
    ++count_;
  }

  // Sends what is batched, waiting for writability while the socket would block.
  runtime::Task<base::Status> flush(UdpSocket& socket) {
    std::size_t done = 0;
    while (done < count_) {
      const int r = ::sendmmsg(socket.native_handle(), out_.slots.msgs.data() + done,
                               static_cast<unsigned>(count_ - done), MSG_DONTWAIT);
      if (r < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) {
          count_ = 0;
          co_return base::Err(base::ErrorKind::os, base::os_error_text(e));
        }
        co_await socket.async_wait(UdpSocket::wait_write, boost::asio::use_awaitable);
        continue;
      }
      for (std::size_t j = done; j < done + static_cast<std::size_t>(r); ++j) {
        const std::size_t want = out_.slots.iovs[j].iov_len, sent = out_.slots.msgs[j].msg_len;
        if (sent < want) {
          count_ = 0;
          co_return base::Err(fmt::format("UDP datagram was truncated while sending: {}/{} bytes", sent, want));
        }
      }
      done += static_cast<std::size_t>(r);
    }
    count_ = 0;
    co_return base::ok();
  }

 private:
  GameStreamOutput& out_;
  const SocketAddress& dest_;
  std::size_t count_ = 0;
};

}  // namespace

Pause pause_after(Layout layout, bool keyframe, bool routable, std::size_t k, std::size_t n) {
  if (k >= n) return Pause::None;
  if (layout != Layout::Plain) {
    if (!keyframe || k % 8 != 0) return Pause::None;
    return routable ? Pause::Sleep : Pause::Yield;
  }
  const bool large = n > 256;
  if (keyframe) {
    if (routable) return k % 8 == 0 ? Pause::Sleep : Pause::None;
    if (large && k % 32 == 0) return Pause::Sleep;
    return k % 8 == 0 ? Pause::Yield : Pause::None;
  }
  if (!large) return Pause::None;
  if (routable) return k % 8 == 0 ? Pause::Sleep : Pause::None;
  return k % 32 == 0 ? Pause::Sleep : Pause::None;
}

base::Result<std::optional<FecBlock>> build_fec(GameStreamOutput& out, std::span<const std::uint8_t> payload,
                                                std::size_t first_slot) {
  const std::size_t len = payload.size(), percent = out.config.fec_parity_percent;
  const std::size_t d = ceil_div(len, kShardPayload);
  std::size_t p = std::max<std::size_t>(1, ceil_div(d * percent, 100));
  if (d < kMaxBlockShards) p = std::min(p, kMaxBlockShards - d);
  if (len > kMaxOneBlockFrame) {
    VLOG_DEBUG(
        kLogTarget,
        "Video frame of {} bytes needs {} data shards, beyond the {}-shard Reed-Solomon block; sending without FEC",
        len, d, kMaxBlockShards);
    return std::optional<FecBlock>();
  }
  auto& cache = out.fec_cache;
  if (!cache.encoder || cache.data_shards != d || cache.parity_shards != p) {
    // The previous encoder takes the new shape in its own storage: shard counts change from
    // frame to frame.
    const bool made =
        cache.encoder ? cache.encoder->prepare(d, p) : (cache.encoder = crypto::fec::Encoder::create(d, p)) != nullptr;
    if (!made)
      return base::Err(fmt::format("Failed to build Reed-Solomon encoder for {}+{} shards: {}", d, p,
                                   "shard counts outside 1..256 in all"));
    cache.data_shards = d;
    cache.parity_shards = p;
    ++cache.prepared;
  }
  auto& slots = out.slots;
  slots.reserve(first_slot + d + p);
  slots.data_ptrs.resize(d);
  slots.parity_ptrs.resize(p);
  for (std::size_t i = 0; i < d; ++i) {
    std::uint8_t* shard = slots.payload(first_slot + i);
    const std::size_t off = i * kShardPayload;
    std::size_t chunk = std::min(kShardPayload, len - off);
    base::store_le(shard, static_cast<std::uint16_t>(chunk));
    // Knowing the length is at most 1166, GCC copies with rep movsq, slow to an odd address (an
    // eighth of build_fec's time on 86+18); hidden, the length goes to the library's memcpy.
    asm("" : "+r"(chunk));
    std::memcpy(shard + 2, payload.data() + off, chunk);
    if (chunk < kShardPayload) std::memset(shard + 2 + chunk, 0, kShardPayload - chunk);
    slots.data_ptrs[i] = shard;
  }
  for (std::size_t q = 0; q < p; ++q) slots.parity_ptrs[q] = slots.payload(first_slot + d + q);
  if (cache.encoder->encode(kPacketPayload, slots.data_ptrs.data(), slots.parity_ptrs.data()) != 0)
    return base::Err(fmt::format("Reed-Solomon encode failed: {}", "bad shard pointers"));
  return std::optional<FecBlock>(FecBlock{d, p, first_slot});
}

base::Result<std::optional<BlockPlan>> chunk_payload(GameStreamOutput& out, std::span<const std::uint8_t> payload) {
  const std::size_t len = payload.size(), percent = out.config.fec_parity_percent;
  const std::size_t m = std::max<std::size_t>(percent, 1);
  std::size_t n = 25600 / (m + 100);
  while (n + ceil_div(m * n, 100) > kMaxBlockShards && n > 1) --n;
  const std::size_t capacity = n * kShardPayload;
  const std::size_t k = ceil_div(len, capacity);
  if (k < 2 || k > kMaxBlocks) return std::optional<BlockPlan>();
  const std::size_t s = ceil_div(len, k), f = ceil_div(s, kShardPayload);
  if (f + ceil_div(percent * f, 100) > kBlockPlaces) return std::optional<BlockPlan>();
  BlockPlan plan;
  std::size_t slot = 0;
  for (std::size_t b = 0; b < k; ++b) {
    const std::size_t off = b * s, chunk = b + 1 == k ? len - off : s;
    auto block = build_fec(out, payload.subspan(off, chunk), slot);
    if (!block) return base::Err(block.error());
    if (!*block) return std::optional<BlockPlan>();
    plan.blocks[plan.count++] = **block;
    slot += (*block)->data_shards + (*block)->parity_shards;
  }
  return std::optional<BlockPlan>(plan);
}

runtime::Task<base::Status> send_video_frame(GameStreamOutput& out, const VideoFrameIn& frame) {
  const auto payload = frame.payload;
  if (payload.empty()) co_return base::Err("Cannot send an empty video frame");
  if (frame.frame_index > kMaxFrameIndex) co_return base::Err("Video frame index exhausted; re-key");
  if (!out.video_socket) co_return base::Err("Video socket not initialized");
  if (!out.video_cipher) co_return base::Err("Video cipher not initialized");
  auto dest = choose_destination(out, true);
  if (!dest) co_return base::Err(dest.error());

  VideoHeader h;
  h.frame_type = frame.keyframe ? gsm::kVideoKeyFrame : 2;
  h.frame_index = static_cast<std::uint32_t>(frame.frame_index);
  h.timestamp = media_timestamp(frame.capture_time_us, 90);

  Layout layout = Layout::Plain;
  BlockPlan plan;
  if (out.config.fec_enabled) {
    auto one = build_fec(out, payload, 0);
    if (!one) co_return base::Err(one.error());
    if (*one) {
      layout = Layout::OneBlock;
      plan.blocks[0] = **one;
      plan.count = 1;
    } else if (out.config.multi_block_fec) {
      auto several = chunk_payload(out, payload);
      if (!several) co_return base::Err(several.error());
      if (*several) {
        layout = Layout::SeveralBlocks;
        plan = **several;
      }
    }
  }
  std::size_t n = 0;
  if (layout == Layout::Plain) {
    n = ceil_div(payload.size(), kPacketPayload);
    if (n > kMaxPlainPackets)
      co_return base::Err(fmt::format("Video frame requires too many packets: {} (maximum {})", n, kMaxPlainPackets));
    out.slots.reserve(FrameSlots::kBatch);
  } else {
    for (std::size_t b = 0; b < plan.count; ++b) n += plan.blocks[b].data_shards + plan.blocks[b].parity_shards;
  }
  h.packet_count = static_cast<std::uint16_t>(n);

  auto socket = out.video_socket;  // kept while a send waits
  auto& sealer = *out.video_cipher;
  const bool routable = out.config.client_publicly_routable;
  Batch batch(out, *dest);
  std::size_t block = 0, place = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* dgram = nullptr;
    std::size_t body = kPacketPayload;
    const std::uint8_t flags =
        static_cast<std::uint8_t>((i == 0 ? gsm::kVideoFirstPacket : 0) | (i + 1 == n ? gsm::kVideoLastPacket : 0));
    if (layout == Layout::Plain) {
      dgram = out.slots.datagram(i % FrameSlots::kBatch);
      const std::size_t off = i * kPacketPayload;
      body = std::min(kPacketPayload, payload.size() - off);
      h.flags = static_cast<std::uint8_t>(gsm::kVideoPictureData | flags);
      h.packet_index = static_cast<std::uint16_t>(i);
      h.fec_field = 0;
      write_video_header(dgram, h);
      const auto nonce = video_nonce(out.config.iv, h.frame_index, h.packet_index);
      if (!sealer.seal_to(nonce.data(), dgram, kVideoHeader, payload.data() + off, body, dgram + kVideoHeader,
                          dgram + kVideoHeader + body)) {
        if (auto sent = co_await batch.flush(*socket); !sent) co_return sent;
        co_return base::Err("AES-128-GCM sealing failed");
      }
    } else {
      const FecBlock& b = plan.blocks[block];
      dgram = out.slots.datagram(b.first_slot + place);
      if (layout == Layout::OneBlock) {
        h.flags = static_cast<std::uint8_t>(gsm::kVideoPictureData | flags);
        h.packet_index = static_cast<std::uint16_t>(i);
        h.fec_field = static_cast<std::uint16_t>(b.data_shards);
      } else {
        h.flags = static_cast<std::uint8_t>(gsm::kVideoPictureData | gsm::kVideoMultiBlock | flags);
        h.packet_index = static_cast<std::uint16_t>(block * kBlockPlaces + place);
        h.fec_field = static_cast<std::uint16_t>(b.data_shards | b.parity_shards << 8);
      }
      write_video_header(dgram, h);
      const auto nonce = video_nonce(out.config.iv, h.frame_index, h.packet_index);
      if (!sealer.seal(nonce.data(), dgram, kVideoHeader, dgram + kVideoHeader, kPacketPayload,
                       dgram + kVideoHeader + kPacketPayload)) {
        if (auto sent = co_await batch.flush(*socket); !sent) co_return sent;
        co_return base::Err("AES-128-GCM sealing failed");
      }
      if (++place == b.data_shards + b.parity_shards) {
        ++block;
        place = 0;
      }
    }
    batch.add(dgram, kVideoHeader + body + kTag);
    const Pause pause = pause_after(layout, frame.keyframe, routable, i + 1, n);
    // Plain slots are reused batch after batch, so a full batch always leaves before the next.
    if (pause != Pause::None || batch.full() || i + 1 == n) {
      if (auto sent = co_await batch.flush(*socket); !sent) co_return sent;
    }
    if (pause == Pause::Sleep) co_await runtime::sleep(std::chrono::milliseconds(1));
    if (pause == Pause::Yield) co_await runtime::yield_now();
  }
  co_return base::ok();
}

}  // namespace stream_output
