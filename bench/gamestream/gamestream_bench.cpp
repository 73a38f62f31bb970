// The GameStream host's video path beside what it is built on: build_fec (shards laid out in
// the datagram slots, parity with the kept encoder) beside ISA-L's ec_encode_data on the same
// shards with tables made once; the kept sealer beside a plain OpenSSL EVP AES-128-GCM loop on
// 1168-byte packets with a 16-byte AAD; and send_video_frame toward a loopback sink beside
// memcpy + ISA-L parity + EVP sealing + sendmmsg (and sendto) of the same datagrams. Every
// benchmark counts the allocations of its timed loop. run.sh prints the ratios.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <openssl/evp.h>

#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "../common/gamestream_host_config.h"
#include "../common/process_cpu.h"
#include "base/byte_order.h"
#include "crypto/fec.h"
#include "gamestream_host/media_datagrams.h"
#include "gamestream_host/video_packetizer.h"
#include "runtime/runtime.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace stream_output;
using boost::asio::ip::make_address;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(static_cast<std::uint32_t>(n));
  std::vector<std::uint8_t> b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Allocations of the timed loop, per unit.
class AllocCount {
 public:
  AllocCount() : start_(g_allocations.load()) {}
  void report(benchmark::State& st, double units, const char* unit) const {
    st.counters[std::string("allocs_per_") + unit] = double(g_allocations.load() - start_) / (units > 0 ? units : 1);
  }

 private:
  std::uint64_t start_;
};

GameStreamOutputConfig config(bool fec) { return bench::host_output_config(fec); }

// Frames of one length, or (second arg 4) of four lengths in turn, each a shard a block fewer
// than the one before: a stream's frames change their shard counts, and so the encoder, from frame to frame.
std::vector<std::size_t> frame_lengths(const benchmark::State& st) {
  std::vector<std::size_t> lengths;
  const auto n = static_cast<std::size_t>(st.range(0));
  const std::size_t blocks = n <= kMaxOneBlockFrame ? 1 : (n + 248357) / 248358;  // a shard fewer in each
  for (long i = 0; i < st.range(1); ++i) lengths.push_back(n - static_cast<std::size_t>(i) * blocks * kShardPayload);
  return lengths;
}

// Args: frame length, lengths in turn. 100,000 gives 86+18, 248,358 gives 213+43, 1,000,000 five
// blocks of 172+35.
void BM_BuildFec(benchmark::State& st) {
  const auto lengths = frame_lengths(st);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (auto n : lengths) payloads.push_back(random_bytes(n));
  GameStreamOutput out;
  auto c = config(true);
  log_fec_active(out, c);
  std::size_t shards = 0, turn = 0;
  auto run = [&] {
    const auto& payload = payloads[turn++ % payloads.size()];
    if (payload.size() <= kMaxOneBlockFrame) {
      auto b = build_fec(out, payload);
      shards += (*b)->data_shards;
    } else {
      auto plan = chunk_payload(out, payload);
      for (std::size_t i = 0; i < (*plan)->count; ++i) shards += (*plan)->blocks[i].data_shards;
    }
  };
  run();  // the encoder and the slots, once
  shards = 0;
  AllocCount allocs;
  for (auto _ : st) {
    run();
    benchmark::ClobberMemory();
  }
  allocs.report(st, double(st.iterations()), "frame");
  st.SetBytesProcessed(static_cast<std::int64_t>(shards * kPacketPayload));
}

// ISA-L alone on the same shard shapes: the parity of already laid-out shards, the tables of
// every shape made once. The frames share one output's slots, as build_fec's do; the parity
// build_fec left there is checked against ISA-L's first.
void BM_IsalParity(benchmark::State& st) {
  struct Block {
    std::size_t d, p;
    std::vector<unsigned char> tables;
    std::vector<unsigned char*> ins, outs;
  };
  GameStreamOutput out;
  auto c = config(true);
  log_fec_active(out, c);
  std::vector<std::vector<FecBlock>> plans;
  for (auto length : frame_lengths(st)) {
    auto& blocks = plans.emplace_back();
    if (length <= kMaxOneBlockFrame) {
      blocks.push_back(**build_fec(out, random_bytes(length)));
    } else {
      auto plan = **chunk_payload(out, random_bytes(length));
      blocks.assign(plan.blocks.begin(), plan.blocks.begin() + static_cast<std::ptrdiff_t>(plan.count));
    }
  }
  // The slots no longer move: the pointers are taken once every frame is laid out.
  std::vector<std::vector<Block>> frames;
  for (const auto& blocks : plans) {
    auto& frame = frames.emplace_back();
    for (const auto& b : blocks) {
      Block x{b.data_shards, b.parity_shards, std::vector<unsigned char>(b.data_shards * b.parity_shards * 32), {}, {}};
      auto e = crypto::fec::encoding_matrix(x.d, x.d + x.p);
      ec_init_tables(int(x.d), int(x.p), e.data() + x.d * x.d, x.tables.data());
      for (std::size_t i = 0; i < x.d; ++i) x.ins.push_back(out.slots.payload(b.first_slot + i));
      for (std::size_t i = 0; i < x.p; ++i) x.outs.push_back(out.slots.payload(b.first_slot + x.d + i));
      frame.push_back(std::move(x));
    }
  }
  // build_fec's parity of the frame last laid out, which is in the slots, is ISA-L's byte for byte.
  std::vector<std::uint8_t> ours;
  for (const auto& b : frames.back())
    for (auto* q : b.outs) ours.insert(ours.end(), q, q + kPacketPayload);
  for (auto& b : frames.back())
    ec_encode_data(int(kPacketPayload), int(b.d), int(b.p), b.tables.data(), b.ins.data(), b.outs.data());
  std::size_t at = 0;
  for (const auto& b : frames.back())
    for (auto* q : b.outs) {
      if (!std::equal(q, q + kPacketPayload, ours.begin() + static_cast<std::ptrdiff_t>(at)))
        return st.SkipWithError("build_fec's parity differs from ec_encode_data's");
      at += kPacketPayload;
    }
  std::size_t shards = 0, turn = 0;
  for (auto _ : st) {
    for (auto& b : frames[turn++ % frames.size()]) {
      ec_encode_data(int(kPacketPayload), int(b.d), int(b.p), b.tables.data(), b.ins.data(), b.outs.data());
      shards += b.d;
    }
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(shards * kPacketPayload));
}

void fec_frames(benchmark::internal::Benchmark* b) {
  for (long turns : {1L, 4L})
    for (long n : {100000L, 248358L, 1000000L}) b->Args({n, turns});
}
BENCHMARK(BM_BuildFec)->Apply(fec_frames);
BENCHMARK(BM_IsalParity)->Apply(fec_frames);

constexpr std::size_t kPackets = 1024;

// The kept sealer on 1168-byte packets with their 16-byte header as AAD, in place.
void BM_SealPacket(benchmark::State& st) {
  auto c = config(false);
  auto sealer = crypto::GcmSealer::create(c.video_key.data());
  std::vector<std::uint8_t> buf(kVideoDatagram, 7);
  std::uint16_t i = 0;
  AllocCount allocs;
  for (auto _ : st) {
    auto nonce = video_nonce(c.iv, 1, ++i);
    benchmark::DoNotOptimize(
        sealer->seal(nonce.data(), buf.data(), kVideoHeader, buf.data() + kVideoHeader, kPacketPayload,
                     buf.data() + kVideoHeader + kPacketPayload));
    benchmark::ClobberMemory();
  }
  allocs.report(st, double(st.iterations()), "packet");
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kPacketPayload));
}
BENCHMARK(BM_SealPacket);

// OpenSSL's EVP loop as a caller would write it with one context: new IV, AAD, data, tag.
void evp_seal(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, std::uint8_t* d, std::size_t body) {
  int len = 0;
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
  EVP_EncryptUpdate(ctx, nullptr, &len, d, int(kVideoHeader));
  EVP_EncryptUpdate(ctx, d + kVideoHeader, &len, d + kVideoHeader, int(body));
  unsigned char tail[16];
  EVP_EncryptFinal_ex(ctx, tail, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, d + kVideoHeader + body);
}

EVP_CIPHER_CTX* evp_context(const std::uint8_t* key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nullptr);
  return ctx;
}

void BM_EvpSealPacket(benchmark::State& st) {
  auto c = config(false);
  EVP_CIPHER_CTX* ctx = evp_context(c.video_key.data());
  std::vector<std::uint8_t> buf(kVideoDatagram, 7);
  std::uint16_t i = 0;
  for (auto _ : st) {
    auto nonce = video_nonce(c.iv, 1, ++i);
    evp_seal(ctx, nonce.data(), buf.data(), kPacketPayload);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kPacketPayload));
}
BENCHMARK(BM_EvpSealPacket);

// A loopback sink with a small queue: what it cannot hold the kernel drops, so the senders do
// the whole send and nothing has to drain it.
struct Loopback {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  boost::asio::ip::udp::socket sink{rt.context(), {make_address("127.0.0.1"), 0}};
  std::shared_ptr<UdpSocket> sender =
      std::make_shared<UdpSocket>(rt.context(), boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
  Loopback() {
    int small = 4096;
    ::setsockopt(sink.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int big = 8 << 20;
    ::setsockopt(sender->native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  }
};

// Arg: frame length; a frame that is not a key frame toward the local network (no pacing).
void BM_SendVideoFrame(benchmark::State& st) {
  Loopback lo;
  const auto payload = random_bytes(static_cast<std::size_t>(st.range(0)));
  GameStreamOutput out;
  auto c = config(true);
  c.client_endpoint = lo.sink.local_endpoint();
  log_fec_active(out, c);
  auto cell = std::make_shared<PeerCell>();
  cell->set(lo.sink.local_endpoint());
  (void)split_output(out, lo.sender, lo.sender, cell, cell);
  auto first = lo.rt.block_on(send_video_frame(out, VideoFrameIn{payload, 0, 0, false}));
  if (!first) st.SkipWithError(first.error().c_str());
  const std::size_t d = (payload.size() + kShardPayload - 1) / kShardPayload;
  const std::size_t packets = d + std::min(std::max<std::size_t>(1, (d * 20 + 99) / 100), 256 - d);
  std::uint64_t frames = 0;
  lo.rt.block_on([&]() -> runtime::Task<void> {
    bench::ProcessCpu cpu;
    AllocCount allocs;
    for (auto _ : st) {
      auto r = co_await send_video_frame(out, VideoFrameIn{payload, frames * 16667, ++frames, false});
      benchmark::DoNotOptimize(r);
    }
    cpu.report(st, double(st.iterations()), "frame", true);
    allocs.report(st, double(st.iterations()) * double(packets), "packet");
  }());
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * payload.size()));
}

// The same datagrams by hand: copy into shards, ISA-L parity with tables made once, EVP sealing,
// then sendmmsg in batches of 64 (or sendto one by one).
void reference_send(benchmark::State& st, bool mmsg) {
  Loopback lo;
  const auto payload = random_bytes(static_cast<std::size_t>(st.range(0)));
  const std::size_t d = (payload.size() + kShardPayload - 1) / kShardPayload;
  const std::size_t p = std::min(std::max<std::size_t>(1, (d * 20 + 99) / 100), 256 - d);
  const std::size_t n = d + p;
  std::vector<std::uint8_t> slots(n * kVideoDatagram);
  auto e = crypto::fec::encoding_matrix(d, n);
  std::vector<unsigned char> tables(d * p * 32);
  ec_init_tables(int(d), int(p), e.data() + d * d, tables.data());
  std::vector<unsigned char*> ins, outs;
  for (std::size_t i = 0; i < d; ++i) ins.push_back(&slots[i * kVideoDatagram + kVideoHeader]);
  for (std::size_t i = d; i < n; ++i) outs.push_back(&slots[i * kVideoDatagram + kVideoHeader]);
  auto c = config(true);
  EVP_CIPHER_CTX* ctx = evp_context(c.video_key.data());
  const auto dest = lo.sink.local_endpoint();
  std::vector<mmsghdr> msgs(n);
  std::vector<iovec> iovs(n);
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i] = {&slots[i * kVideoDatagram], kVideoDatagram};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(dest.data()));
    msgs[i].msg_hdr.msg_namelen = socklen_t(dest.size());
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int fd = lo.sender->native_handle();
  std::uint32_t frame = 0;
  bench::ProcessCpu cpu;
  for (auto _ : st) {
    ++frame;
    for (std::size_t i = 0; i < d; ++i) {
      std::uint8_t* s = ins[i];
      const std::size_t off = i * kShardPayload, chunk = std::min(kShardPayload, payload.size() - off);
      base::store_le(s, std::uint16_t(chunk));
      std::memcpy(s + 2, payload.data() + off, chunk);
      if (chunk < kShardPayload) std::memset(s + 2 + chunk, 0, kShardPayload - chunk);
    }
    ec_encode_data(int(kPacketPayload), int(d), int(p), tables.data(), ins.data(), outs.data());
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t* dg = &slots[i * kVideoDatagram];
      VideoHeader h{std::uint8_t(0x04 | (i == 0 ? 1 : 0) | (i + 1 == n ? 2 : 0)), 2, std::uint16_t(i), frame, frame * 1500,
                    std::uint16_t(n), std::uint16_t(d)};
      write_video_header(dg, h);
      auto nonce = video_nonce(c.iv, frame, std::uint16_t(i));
      evp_seal(ctx, nonce.data(), dg, kPacketPayload);
    }
    if (mmsg) {
      for (std::size_t off = 0; off < n; off += 64) ::sendmmsg(fd, &msgs[off], unsigned(std::min<std::size_t>(64, n - off)), 0);
    } else {
      for (std::size_t i = 0; i < n; ++i)
        ::sendto(fd, &slots[i * kVideoDatagram], kVideoDatagram, 0, dest.data(), socklen_t(dest.size()));
    }
    benchmark::ClobberMemory();
  }
  cpu.report(st, double(st.iterations()), "frame", true);
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * payload.size()));
}
void BM_ReferenceSendmmsg(benchmark::State& st) { reference_send(st, true); }
void BM_ReferenceSendto(benchmark::State& st) { reference_send(st, false); }

void send_frames(benchmark::internal::Benchmark* b) {
  for (long n : {40000L, 250000L}) b->Arg(n);
  b->UseRealTime();
}
BENCHMARK(BM_SendVideoFrame)->Apply(send_frames);
BENCHMARK(BM_ReferenceSendmmsg)->Apply(send_frames);
BENCHMARK(BM_ReferenceSendto)->Apply(send_frames);

}  // namespace
