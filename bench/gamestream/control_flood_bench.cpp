// The control channel of a host with four sessions flooded over loopback with datagrams no
// session's key verifies, beside a plain receive loop doing what such a datagram costs at the
// least: for each of the four sessions the OpenSSL SHA-256 of label, key and IV, then
// HMAC-SHA256 of the same bytes. Both sides get the same datagrams from the same flooding thread
// in batches, each batch closed by one authenticated heartbeat whose acknowledgement shows the
// batch was taken. Reported: whole-process CPU per datagram.

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "../common/gamestream_host_config.h"
#include "../common/process_cpu.h"
#include "base/byte_order.h"
#include "crypto/control_mac.h"
#include "gamestream_host/control_channel.h"
#include "gamestream_host/peer_table.h"
#include "gamestream_host/port_block.h"
#include "runtime/runtime.h"

namespace {

using namespace gamestream_host;
namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;

constexpr std::size_t kBatch = 512;
constexpr std::size_t kSessions = 4;
constexpr std::size_t kDatagram = 64;

SessionKey key_bytes(std::uint8_t seed) {
  SessionKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 29 + i * 7);
  return k;
}

int bound_socket(std::uint16_t* port) { return bench::loopback_udp_socket(port); }

// The flooding end: the same unauthenticated datagrams each batch, then a heartbeat of session 0
// whose acknowledgement it waits for.
class Flooder {
 public:
  explicit Flooder(std::uint16_t host_port) {
    std::mt19937 rng(45);
    for (auto& d : junk_) {
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
      d[0] = 4;  // a heartbeat's type, so only the tag tells it apart
    }
    fd_ = bound_socket(&port_);
    int big = 16 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(host_port);
    for (std::size_t i = 0; i < kBatch; ++i) {
      iovs_[i] = {junk_[i].data(), junk_[i].size()};
      msgs_[i] = mmsghdr{};
      msgs_[i].msg_hdr.msg_name = &to_;
      msgs_[i].msg_hdr.msg_namelen = sizeof to_;
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    key_ = crypto::control_mac_key(key_bytes(1), key_bytes(2));
  }
  ~Flooder() { ::close(fd_); }

  // One batch and its heartbeat; false when the heartbeat is not acknowledged.
  bool batch() {
    for (std::size_t off = 0; off < kBatch;) {
      const int n = ::sendmmsg(fd_, &msgs_[off], unsigned(kBatch - off), 0);
      if (n <= 0) return false;
      off += std::size_t(n);
    }
    std::vector<std::uint8_t> body(5);
    body[0] = 4;
    base::store_le(body.data() + 1, ++sequence_);
    const auto beat = control_mac(body, key_);
    ::sendto(fd_, beat.data(), beat.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    std::array<std::uint8_t, 256> answer{};
    const auto got = ::recv(fd_, answer.data(), answer.size(), 0);
    return got >= 21 && base::load_le<std::uint32_t>(&answer[1]) == sequence_;
  }

  std::uint16_t port() const { return port_; }
  const std::array<std::uint8_t, kDatagram>& sample() const { return junk_[0]; }

 private:
  std::array<std::array<std::uint8_t, kDatagram>, kBatch> junk_{};
  std::array<iovec, kBatch> iovs_{};
  std::array<mmsghdr, kBatch> msgs_{};
  sockaddr_in to_{};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint32_t sequence_ = 1000;
  crypto::ControlMacKey key_;
};

// The timed loop, the same for both sides: whole-process CPU per datagram sent.
void run_batches(benchmark::State& st, Flooder& flood) {
  bench::ProcessCpu cpu;
  for (auto _ : st) {
    if (!flood.batch()) {
      st.SkipWithError("a heartbeat went unanswered");
      break;
    }
  }
  cpu.report(st, double(st.iterations()) * double(kBatch), "datagram", true);
}

void big_receive_buffer(int fd) {
  int big = 16 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
}

void BM_ControlChannelFlood(benchmark::State& st) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto socket = std::make_shared<UdpSocket>(rt.context(), udp::endpoint(make_address("127.0.0.1"), 0));
  big_receive_buffer(socket->native_handle());
  auto network = std::make_shared<GameStreamPortBlock>();
  network->peer_registry = std::make_shared<MediaPeerTable>();
  auto media = std::make_shared<HostMedia>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  rt.block_on(
      [](std::shared_ptr<HostMedia> media, std::shared_ptr<GameStreamPortBlock> network) -> runtime::Task<void> {
        auto sessions = co_await media->sessions->lock();
        for (std::uint32_t id = 1; id <= kSessions; ++id) {
          GameStreamSession s;
          s.session_id = id;
          s.client_id = "client-" + std::to_string(id);
          s.session_key = key_bytes(static_cast<std::uint8_t>(2 * id - 1));
          s.iv = key_bytes(static_cast<std::uint8_t>(2 * id));
          s.width = 1920;
          s.height = 1080;
          s.fps = 60;
          s.bitrate_kbps = 20000;
          s.state = SessionState::Active;
          s.last_control_activity = base::SteadyClock::now();
          (*sessions)[id] = s;
          network->peer_registry->insert(id, PeerEntry{});
        }
      }(media, network));
  ControlChannelContext ctx;
  ctx.socket = socket;
  ctx.network = network;
  ctx.running = running;
  ctx.media = media;
  ctx.active_client = std::make_shared<ActiveClientSlot>();
  ctx.keyframe_request = std::make_shared<std::atomic<bool>>(false);
  auto task = rt.spawn(run_control_channel(std::move(ctx)));
  Flooder flood(socket->local_endpoint().port());
  if (!flood.batch()) st.SkipWithError("the control channel did not answer");
  run_batches(st, flood);
  running->store(false);
  task.abort();
  (void)rt.block_on(task.join());
}
BENCHMARK(BM_ControlChannelFlood)->UseRealTime();

// The least a datagram costs: per session the key's SHA-256 and the HMAC-SHA256 of the bytes,
// compared in constant time; the heartbeat that verifies is acknowledged.
void BM_ReferenceFlood(benchmark::State& st) {
  std::uint16_t port = 0;
  const int fd = bound_socket(&port);
  big_receive_buffer(fd);
  std::array<std::array<std::uint8_t, 54>, kSessions> inputs{};
  for (std::size_t s = 0; s < kSessions; ++s) {
    auto k = key_bytes(static_cast<std::uint8_t>(2 * s + 1)), iv = key_bytes(static_cast<std::uint8_t>(2 * s + 2));
    auto* p = std::copy(crypto::kControlMacLabel.begin(), crypto::kControlMacLabel.end(), inputs[s].begin());
    p = std::copy(k.begin(), k.end(), p);
    std::copy(iv.begin(), iv.end(), p);
  }
  std::atomic<bool> stop{false};
  std::thread host([&] {
    std::array<std::uint8_t, 8192> buf{};
    sockaddr_in from{};
    while (!stop.load(std::memory_order_relaxed)) {
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 21) continue;
      const std::size_t body = std::size_t(n) - 16;
      for (std::size_t s = 0; s < kSessions; ++s) {
        std::array<std::uint8_t, 32> key{}, tag{};
        unsigned int tlen = 0;
        SHA256(inputs[s].data(), inputs[s].size(), key.data());
        HMAC(EVP_sha256(), key.data(), int(key.size()), buf.data(), body, tag.data(), &tlen);
        if (CRYPTO_memcmp(tag.data(), buf.data() + body, 16) == 0) {
          std::vector<std::uint8_t> ack(buf.begin(), buf.begin() + 5);
          ack[0] = 16;
          crypto::ControlMacKey k;
          k.bytes() = key;
          const auto out = control_mac(ack, k);
          ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    }
  });
  Flooder flood(port);
  run_batches(st, flood);
  stop.store(true);
  ::shutdown(fd, SHUT_RDWR);  // wakes the receive
  host.join();
  ::close(fd);
}
BENCHMARK(BM_ReferenceFlood)->UseRealTime();

}  // namespace
