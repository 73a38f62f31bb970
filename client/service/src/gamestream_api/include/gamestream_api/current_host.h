#pragma once
// The process-wide slot CURRENT_HOST that the running GameStream host is published in, the
// record of it that the registration reads, and the router-mapping state. Only the members that
// the registration reads are here; the GameStream host fills and extends them. Everything else
// reaches the host through gamestream_api.h.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "runtime/core.h"

namespace boost::asio::ssl {
class context;
}

namespace gamestream_host {

using SocketAddress = boost::asio::ip::udp::endpoint;

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const SocketAddress& a);

// The media peer table (gamestream_host/peer_table.h).
class MediaPeerTable;
// The sessions' tables, the shared capture registry and channels (gamestream_host/capture_registry.h).
struct HostMedia;
// The host's configuration, published status, launch rights and task state (gamestream_host/host_state.h).
struct HostControl;

// A lock-protected optional socket address: the last server-reflexive endpoint of one socket.
struct ReflexiveSlot {
  mutable std::mutex mu;
  std::optional<SocketAddress> address;
};

struct MediaPort {
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  std::shared_ptr<ReflexiveSlot> reflexive = std::make_shared<ReflexiveSlot>();
};

// The bound block of ports; fixed after creation except behind the reflexive slots' locks.
struct GameStreamPortBlock {
  std::uint16_t offset = 0;
  std::uint16_t tcp_port = 47989;
  std::uint16_t video_port = 47998;
  std::uint16_t control_port = 47999;
  std::uint16_t audio_port = 48000;
  std::optional<SocketAddress> stun_server;
  MediaPort video, audio, control;
  // Per-session media peers; created empty with the block.
  std::shared_ptr<MediaPeerTable> peer_registry;
};

struct TlsIdentity {
  std::string certificate_sha256;  // 64 lower-case hex digits
  // The server side of every NVHTTP connection: this one certificate, its key, no client
  // certificate asked for (made by gamestream_host/tls_identity.h).
  std::shared_ptr<boost::asio::ssl::context> server_config;
};

struct GameStreamHost {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const TlsIdentity> tls_identity;  // absent when making it failed

  std::mutex udp_network_mu;
  std::shared_ptr<GameStreamPortBlock> udp_network;  // absent until the block is bound

  // Made with the host, before it is published.
  std::shared_ptr<HostMedia> media;
  std::shared_ptr<HostControl> control;
};

// The id rule: 1 to 128 bytes of A-Z a-z 0-9 - . _ :
bool is_valid_id(std::string_view id);

// The running host, if one is published; the slot holds a non-owning reference.
std::shared_ptr<GameStreamHost> current_host();
// Publishes `host` (or empties the slot with nullptr).
void publish_current_host(const std::shared_ptr<GameStreamHost>& host);
// Empties the slot when it holds `host`; a newer host stays published.
void withdraw_current_host(const std::shared_ptr<GameStreamHost>& host);

// Router port mapping of the block (written by the GameStream host's start and mapping thread).
extern std::atomic<bool> UPNP_MAPPING_STARTED;
extern std::atomic<bool> UPNP_MAPPING_DONE;
// The mapped external endpoint: address text and external HTTPS port.
std::optional<std::pair<std::string, std::uint16_t>> upnp_external_endpoint();
void set_upnp_external_endpoint(std::optional<std::pair<std::string, std::uint16_t>> endpoint);

}  // namespace gamestream_host
