#include "gamestream_host/media_datagrams.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>

#include "base/byte_order.h"
#include "crypto/gamestream_media.h"
#include "base/error.h"
#include "logging/log.h"

namespace stream_output {
namespace {

base::Err socket_error(int code) { return base::Err(base::ErrorKind::os, base::os_error_text(code)); }

// The two addresses name the same host: same family and bytes, ports not compared.
bool same_ip(const SocketAddress& a, const SocketAddress& b) {
  return gamestream_host::same_ip(a.address(), b.address());
}

// The client's IP at a fixed port, with flow information and scope id 0.
SocketAddress fallback(const SocketAddress& client, std::uint16_t port) {
  auto ip = client.address();
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    return SocketAddress(boost::asio::ip::address_v6(v6.to_bytes(), 0), port);
  }
  return SocketAddress(ip, port);
}

base::Status key_sealers(const GameStreamOutputConfig& config, std::unique_ptr<crypto::GcmSealer>& video,
                         std::unique_ptr<crypto::GcmSealer>& audio) {
  if (config.video_key == config.audio_key) return base::Err("Video and audio encryption keys must be distinct");
  video = crypto::GcmSealer::create(config.video_key.data());
  audio = crypto::GcmSealer::create(config.audio_key.data());
  if (!video || !audio) return base::Err("Failed to key AES-128-GCM cipher");
  return base::ok();
}

}  // namespace

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes = o.bytes;
  }
  return *this;
}

SecretBytes::~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void FrameSlots::reserve(std::size_t slots) {
  if (slots > capacity()) storage_.resize(slots * kVideoDatagram);
}

void GameStreamOutput::clear() {
  video_socket.reset();
  audio_socket.reset();
  video_cipher.reset();  // the sealers wipe their key schedules
  audio_cipher.reset();
  observed_video.reset();
  observed_audio.reset();
  video_peer.reset();
  audio_peer.reset();
  audio_sequence = 0;
}

void log_fec_active(GameStreamOutput& out, GameStreamOutputConfig& config) {
  if (config.fec_parity_percent > kMaxParityPercent) config.fec_parity_percent = kMaxParityPercent;
  if (config.fec_enabled)
    VLOG_INFO(kLogTarget,
              "GameStream video FEC active for this session: 100% data + {}% Reed-Solomon parity ({} payload bytes per "
              "{}-byte shard)",
              config.fec_parity_percent, kShardPayload, kPacketPayload);
  out.clear();
  out.config = config;
  out.fec_cache = FecEncoderCache{};
}

namespace {

// Keys both sealers first, so a failure leaves the output as it was.
base::Status attach(GameStreamOutput& out, std::shared_ptr<UdpSocket> video, std::shared_ptr<UdpSocket> audio,
                    std::shared_ptr<PeerCell> video_peer, std::shared_ptr<PeerCell> audio_peer) {
  std::unique_ptr<crypto::GcmSealer> v, a;
  if (auto keyed = key_sealers(out.config, v, a); !keyed) return keyed;
  out.video_cipher = std::move(v);  // the replaced sealers wipe themselves
  out.audio_cipher = std::move(a);
  out.video_socket = std::move(video);
  out.audio_socket = std::move(audio);
  out.video_peer = std::move(video_peer);
  out.audio_peer = std::move(audio_peer);
  out.observed_video.reset();
  out.observed_audio.reset();
  out.audio_sequence = 0;
  return base::ok();
}

}  // namespace

base::Status split_output(GameStreamOutput& out, std::shared_ptr<UdpSocket> video, std::shared_ptr<UdpSocket> audio,
                          std::shared_ptr<PeerCell> video_peer, std::shared_ptr<PeerCell> audio_peer) {
  if (out.video_socket && out.audio_socket && out.video_cipher && out.audio_cipher) return base::ok();
  return attach(out, std::move(video), std::move(audio), std::move(video_peer), std::move(audio_peer));
}

base::Status attach_private(GameStreamOutput& out, std::shared_ptr<UdpSocket> video, std::shared_ptr<UdpSocket> audio) {
  return attach(out, std::move(video), std::move(audio), nullptr, nullptr);
}

base::Status open_private_sockets(GameStreamOutput& out, const boost::asio::any_io_executor& ex) {
  {
    std::unique_ptr<crypto::GcmSealer> v, a;
    if (auto keyed = key_sealers(out.config, v, a); !keyed) return keyed;
  }
  auto bind = [&ex](std::uint16_t port, std::string_view kind) -> base::Result<std::shared_ptr<UdpSocket>> {
    auto socket = std::make_shared<UdpSocket>(ex);
    boost::system::error_code ec;
    socket->open(boost::asio::ip::udp::v4(), ec);
    if (!ec) socket->bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), port), ec);
    if (ec)
      return base::Err(fmt::format("Failed to bind GameStream {} socket on 0.0.0.0:{}: {}", kind, port, ec.message()));
    return socket;
  };
  auto video = bind(kPrivateVideoPort, "video");
  if (!video) return video.err();
  auto audio = bind(kPrivateAudioPort, "audio");
  if (!audio) return audio.err();
  return attach_private(out, std::move(*video), std::move(*audio));
}

base::Result<GameStreamOutput> split_by_media_kind(const GameStreamOutput& out) {
  if (!out.video_socket || !out.audio_socket || !out.video_cipher || !out.audio_cipher)
    return base::Err("Cannot split an uninitialized GameStream output");
  GameStreamOutput audio;
  audio.config = out.config;
  if (auto keyed = key_sealers(audio.config, audio.video_cipher, audio.audio_cipher); !keyed) return keyed.err();
  audio.video_socket = out.video_socket;
  audio.audio_socket = out.audio_socket;
  audio.video_peer = out.video_peer;
  audio.audio_peer = out.audio_peer;
  return audio;
}

std::optional<SocketAddress> read_peer_cell(const std::shared_ptr<PeerCell>& cell) {
  if (!cell) return std::nullopt;
  return cell->get();
}

std::optional<SocketAddress> observe_peer(UdpSocket& socket, const SocketAddress& client,
                                          std::optional<SocketAddress> observed, std::string_view kind) {
  const int fd = socket.native_handle();
  for (;;) {
    std::uint8_t buf[64];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK)
        VLOG_DEBUG(kLogTarget, "GameStream {} punch receive failed: {}", kind, base::os_error_text(e));
      return observed;
    }
    if ((n != 1 && n != 5) || buf[0] != 0x00) continue;
    if (from.ss_family != AF_INET && from.ss_family != AF_INET6) continue;
    SocketAddress source;
    std::memcpy(source.data(), &from, from_len);
    source.resize(from_len);
    if (!same_ip(source, client)) continue;
    if (observed && same_endpoint(source, *observed)) continue;
    VLOG_INFO(kLogTarget, "GameStream {} P2P endpoint observed at {}", kind, endpoint_text(source));
    observed = source;
  }
}

base::Result<SocketAddress> choose_destination(GameStreamOutput& out, bool video) {
  if (!out.config.client_endpoint) return base::Err("Client address not set");
  const SocketAddress& client = *out.config.client_endpoint;
  auto& peer = video ? out.video_peer : out.audio_peer;
  auto& observed = video ? out.observed_video : out.observed_audio;
  auto& socket = video ? out.video_socket : out.audio_socket;
  if (!peer && socket) observed = observe_peer(*socket, client, observed, video ? "video" : "audio");
  if (auto cell = read_peer_cell(peer)) return *cell;
  if (observed) return *observed;
  return fallback(client, video ? kClientVideoPort : kClientAudioPort);
}

runtime::Task<base::Status> send_datagram(UdpSocket& socket, std::span<const std::uint8_t> datagram,
                                          const SocketAddress& destination) {
  for (;;) {
    const ssize_t n = ::sendto(socket.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                               destination.data(), static_cast<socklen_t>(destination.size()));
    if (n >= 0) {
      if (static_cast<std::size_t>(n) < datagram.size())
        co_return base::Err(fmt::format("UDP datagram was truncated while sending: {}/{} bytes", n, datagram.size()));
      co_return base::ok();
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return socket_error(e);
    co_await socket.async_wait(UdpSocket::wait_write, boost::asio::use_awaitable);
  }
}

runtime::Task<base::Status> send_audio_packet(GameStreamOutput& out, std::span<const std::uint8_t> opus,
                                              std::uint64_t capture_time_us) {
  if (!out.audio_socket) co_return base::Err("Audio socket not initialized");
  if (!out.audio_cipher) co_return base::Err("Audio cipher not initialized");
  if (opus.size() > kMaxAudioPacket)
    co_return base::Err(
        fmt::format("Encoded audio packet is too large: {} bytes (maximum {})", opus.size(), kMaxAudioPacket));
  auto dest = choose_destination(out, false);
  if (!dest) co_return base::Err(dest.error());
  std::uint8_t* d = out.audio_datagram.data();
  const std::uint16_t sequence = out.audio_sequence;
  const std::uint32_t timestamp = media_timestamp(capture_time_us, 48);
  base::store_le(d, sequence);
  base::store_le(d + 2, timestamp);
  d[6] = 0x13;
  d[7] = 0x00;
  const auto nonce = audio_nonce(out.config.iv, timestamp, sequence);
  out.audio_sequence = static_cast<std::uint16_t>(sequence + 1);  // used up from here on
  if (!out.audio_cipher->seal_to(nonce.data(), d, kAudioHeader, opus.data(), opus.size(), d + kAudioHeader,
                                 d + kAudioHeader + opus.size()))
    co_return base::Err("AES-128-GCM sealing failed");
  auto socket = out.audio_socket;  // the output may be cleared while the send waits
  co_return co_await send_datagram(*socket, std::span(d, kAudioHeader + opus.size() + kTag), *dest);
}

std::array<std::uint8_t, 12> video_nonce(const SecretBytes& iv, std::uint32_t frame_index, std::uint16_t packet_index) {
  return crypto::gamestream::media_nonce(iv.data(), frame_index, packet_index);
}

std::array<std::uint8_t, 12> audio_nonce(const SecretBytes& iv, std::uint32_t timestamp, std::uint16_t sequence) {
  return crypto::gamestream::media_nonce(iv.data(), timestamp, sequence);
}

std::uint32_t media_timestamp(std::uint64_t capture_us, std::uint32_t rate_per_ms) {
  const unsigned __int128 t = static_cast<unsigned __int128>(capture_us) * rate_per_ms / 1000;
  return static_cast<std::uint32_t>(t);
}

}  // namespace stream_output
