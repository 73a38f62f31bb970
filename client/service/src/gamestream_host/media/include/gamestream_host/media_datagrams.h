#pragma once
// A GameStream session's media output: its video and audio sockets, the two AES-128-GCM sealers,
// where the client is and where it has shown itself, and the FEC settings; with the wire formats
// of the video, audio and punch datagrams. The video and the audio sender each own one output of
// the session (they share only the sockets and the peer cells) and hold its asynchronous lock for
// a whole frame or packet.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "crypto/fec.h"
#include "crypto/gamestream_media.h"
#include "crypto/gcm.h"
#include "gamestream_host/peer_table.h"
#include "gamestream_host/stun.h"
#include "runtime/core.h"

namespace stream_output {

using SocketAddress = gamestream_host::SocketAddress;
using UdpSocket = boost::asio::ip::udp::socket;
using PeerCell = gamestream_host::PeerCell;

inline constexpr std::string_view kLogTarget = "velmora_host::stream_output";

inline constexpr std::size_t kPacketPayload = 1168;  // plain packet payload and FEC shard size
inline constexpr std::size_t kShardPayload = 1166;   // frame bytes one shard carries
inline constexpr std::size_t kVideoHeader = crypto::gamestream::kVideoHeaderBytes;
inline constexpr std::size_t kAudioHeader = 8;
inline constexpr std::size_t kTag = crypto::kGcmTagBytes;
inline constexpr std::size_t kVideoDatagram = kVideoHeader + kPacketPayload + kTag;  // 1200
inline constexpr std::size_t kMaxAudioPacket = 1168;
inline constexpr std::uint16_t kClientVideoPort = 47998;  // whatever the host's port block
inline constexpr std::uint16_t kClientAudioPort = 48000;
// A session's private sockets, without the host's port-block offset.
inline constexpr std::uint16_t kPrivateVideoPort = 47998;
inline constexpr std::uint16_t kPrivateAudioPort = 48000;
inline constexpr std::uint8_t kMaxParityPercent = 50;

// 16 secret bytes, wiped when replaced or dropped.
struct SecretBytes {
  std::array<std::uint8_t, 16> bytes{};
  SecretBytes() = default;
  explicit SecretBytes(const std::array<std::uint8_t, 16>& b) : bytes(b) {}
  SecretBytes(const SecretBytes& o) : bytes(o.bytes) {}
  SecretBytes& operator=(const SecretBytes& o);
  ~SecretBytes();
  bool operator==(const SecretBytes& o) const { return bytes == o.bytes; }
  const std::uint8_t* data() const { return bytes.data(); }
};

struct GameStreamOutputConfig {
  std::optional<SocketAddress> client_endpoint;  // only its IP address is used
  SecretBytes video_key;
  SecretBytes audio_key;
  SecretBytes iv;  // bytes 0..5 begin every nonce of both streams
  bool fec_enabled = false;
  bool client_publicly_routable = false;  // selects the pacing of large frames
  bool multi_block_fec = false;
  std::uint8_t fec_parity_percent = 20;
};

// The last prepared Reed-Solomon encoder, reused while frames give the same shard counts.
struct FecEncoderCache {
  std::size_t data_shards = 0;
  std::size_t parity_shards = 0;
  std::unique_ptr<crypto::fec::Encoder> encoder;
  std::uint64_t prepared = 0;  // how many encoders were prepared so far
};

// The datagrams of one frame, built in place: slot i is one 1200-byte datagram whose bytes
// 16..1183 are the packet payload (for FEC, the shard, on which the parity is computed) and
// which is sealed where it lies. Kept from frame to frame, so a frame allocates only when it is
// larger than every one before.
class FrameSlots {
 public:
  static constexpr std::size_t kBatch = 64;  // datagrams per sendmmsg
  void reserve(std::size_t slots);
  std::uint8_t* datagram(std::size_t i) { return storage_.data() + i * kVideoDatagram; }
  std::uint8_t* payload(std::size_t i) { return datagram(i) + kVideoHeader; }
  std::size_t capacity() const { return storage_.size() / kVideoDatagram; }

  std::vector<const std::uint8_t*> data_ptrs;  // encoder inputs and outputs of one block
  std::vector<std::uint8_t*> parity_ptrs;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};

 private:
  std::vector<std::uint8_t> storage_;
};

struct GameStreamOutput {
  GameStreamOutputConfig config;
  std::shared_ptr<UdpSocket> video_socket;
  std::shared_ptr<UdpSocket> audio_socket;
  std::unique_ptr<crypto::GcmSealer> video_cipher;
  std::unique_ptr<crypto::GcmSealer> audio_cipher;
  std::optional<SocketAddress> observed_video;
  std::optional<SocketAddress> observed_audio;
  std::shared_ptr<PeerCell> video_peer;  // only while the host's shared sockets are attached
  std::shared_ptr<PeerCell> audio_peer;
  std::uint16_t audio_sequence = 0;
  FecEncoderCache fec_cache;
  FrameSlots slots;
  std::array<std::uint8_t, kAudioHeader + kMaxAudioPacket + kTag> audio_datagram{};

  // Drops the sockets, the sealers (wiping them), the observed endpoints and the peer cells, and
  // sets the audio sequence to 0; the configuration and the encoder cache stay.
  void clear();
};

// The constructor: caps the record's parity percent at 50 in place (the caller's record too),
// logs the FEC line when FEC is on, and sets `out` to the record, unattached.
void log_fec_active(GameStreamOutput& out, GameStreamOutputConfig& config);

// Attaches the host's shared sockets and the session's peer cells and keys both sealers. Changes
// nothing when both sockets and both sealers are already there. Errors (the output unchanged):
// "Video and audio encryption keys must be distinct", or the sealer's.
base::Status split_output(GameStreamOutput& out, std::shared_ptr<UdpSocket> video, std::shared_ptr<UdpSocket> audio,
                          std::shared_ptr<PeerCell> video_peer, std::shared_ptr<PeerCell> audio_peer);
// A session's private socket pair, no peer cells; the same key check.
base::Status attach_private(GameStreamOutput& out, std::shared_ptr<UdpSocket> video, std::shared_ptr<UdpSocket> audio);
// Without the host's port block: the key check, then a private pair bound on 0.0.0.0 at the fixed
// ports 47998 (video) and 48000 (audio), attached without peer cells. Errors: the key check's,
// or "Failed to bind GameStream {video|audio} socket on 0.0.0.0:{port}: {reason}".
base::Status open_private_sockets(GameStreamOutput& out, const boost::asio::any_io_executor& ex);
// The output by media kind: `out` stays the video part and the audio part returned beside it
// shares its configuration, sockets and peer cells, with sealers of its own from the keys.
// Errors: "Cannot split an uninitialized GameStream output" when a socket or sealer is missing,
// or the sealers'.
base::Result<GameStreamOutput> split_by_media_kind(const GameStreamOutput& out);

// Seals one Opus packet into an audio datagram and sends it. Errors: "Audio socket not
// initialized", "Audio cipher not initialized", "Encoded audio packet is too large: {} bytes
// (maximum {})", "Client address not set", the sealer's, the send's. The sequence number is used
// up once the checks pass, whatever follows.
runtime::Task<base::Status> send_audio_packet(GameStreamOutput& out, std::span<const std::uint8_t> opus,
                                              std::uint64_t capture_time_us);

// The destination of the next video frame (video) or audio packet: the kind's peer cell, else
// the endpoint observed on a private socket, else the client's IP at 47998 or 48000.
base::Result<SocketAddress> choose_destination(GameStreamOutput& out, bool video);

// Drains the punches pending on a private socket without waiting; the observed endpoint after.
std::optional<SocketAddress> observe_peer(UdpSocket& socket, const SocketAddress& client,
                                          std::optional<SocketAddress> observed, std::string_view kind);

// The cell's value; none without a cell.
std::optional<SocketAddress> read_peer_cell(const std::shared_ptr<PeerCell>& cell);

// Sends one datagram, waiting for writability as long as the socket would block. Errors:
// "UDP datagram was truncated while sending: {}/{} bytes", or the socket's.
runtime::Task<base::Status> send_datagram(UdpSocket& socket, std::span<const std::uint8_t> datagram,
                                          const SocketAddress& destination);

// Wire helpers.
using crypto::gamestream::VideoHeader;
using crypto::gamestream::write_video_header;
// IV[0..5], BE frame index, BE packet index field.
std::array<std::uint8_t, 12> video_nonce(const SecretBytes& iv, std::uint32_t frame_index, std::uint16_t packet_index);
// IV[0..5], BE timestamp, BE sequence.
std::array<std::uint8_t, 12> audio_nonce(const SecretBytes& iv, std::uint32_t timestamp, std::uint16_t sequence);
// capture_us * rate / 1000, rounded down, modulo 2^32 (90 for video, 48 for audio).
std::uint32_t media_timestamp(std::uint64_t capture_us, std::uint32_t rate_per_ms);
using gamestream_host::endpoint_text;
using gamestream_host::same_endpoint;

}  // namespace stream_output
