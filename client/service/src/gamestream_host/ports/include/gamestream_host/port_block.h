#pragma once
// The GameStream port block: the first of sixteen aligned blocks (TCP 47989, UDP 47998, 47999,
// 48000, each plus k * 1000) whose four ports bind, and the server-reflexive endpoint of each
// UDP socket as a public STUN server sees it. STUN never fails the selection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "gamestream_api/current_host.h"
#include "runtime/task.h"

namespace gamestream_host {

inline constexpr std::uint16_t kBaseTcpPort = 47989;
inline constexpr std::uint16_t kBaseVideoPort = 47998;
inline constexpr std::uint16_t kBaseControlPort = 47999;
inline constexpr std::uint16_t kBaseAudioPort = 48000;
inline constexpr int kPortBlockCandidates = 16;
inline constexpr std::uint16_t kStunPort = 19302;

struct SelectedPortBlock {
  std::shared_ptr<GameStreamPortBlock> block;
  // Not part of the block: the NVHTTP server takes it.
  boost::asio::ip::tcp::acceptor listener;
};

// A media port around a bound socket, its reflexive slot empty.
MediaPort new_media_port(boost::asio::ip::udp::socket socket);

// The two STUN host names, in order (the VELMORA_STUN_HOST_1/2 settings).
std::vector<std::string> gamestream_stun_servers();

// The first of `names` that resolves (within 2 s each, on the blocking pool) to an IPv4
// address, at `port`; names with only IPv6 addresses are passed over without a line.
runtime::Task<std::optional<SocketAddress>> resolve_stun_server(std::vector<std::string> names,
                                                                std::uint16_t port = kStunPort);

// One port's Binding exchange with `server`: up to three sends of the same request, waiting
// 500 ms, 1 s and 2 s. True when a response was accepted and stored in the port's slot.
runtime::Task<bool> stun_discover_port(SocketAddress server, MediaPort port, std::string_view kind);

// Binds the first free block and runs discovery on it; the error when no block binds.
runtime::Task<base::Result<SelectedPortBlock>> select_port_block();

// The host's outbound IPv4 address as text (the probe of platform::net), or none.
runtime::Task<std::optional<std::string>> local_ipv4();

}  // namespace gamestream_host
