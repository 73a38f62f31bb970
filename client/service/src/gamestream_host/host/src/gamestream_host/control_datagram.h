#pragma once
// GameStream control datagrams, both directions: type, sequence, payload, then the 16-byte tag
// of the per-session key (crypto/control_mac.h). The host's four answers are built, tagged and
// sent here, each once, from the control socket to the request's source.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "crypto/control_mac.h"
#include "gamestream_host/session.h"
#include "platform/input/display_modes.h"
#include "platform/input/display_settings.h"
#include "runtime/core.h"

namespace gamestream_host {

enum class GameStreamControlType : std::uint8_t {
  ControlHello = 0,
  Input = 1,
  IdrRequest = 2,
  QualityV1 = 3,
  Heartbeat = 4,
  Terminate = 5,
  DisplayModesRequest = 6,
  DisplayResolutionRequest = 7,
  QualityV2 = 8,
  Ack = 16,
  DisplayModes = 17,
  DisplayChangeResult = 18,
  QualityCommit = 19,
};

inline constexpr std::size_t kControlHeaderBytes = 5;
inline constexpr std::size_t kMinControlDatagram = kControlHeaderBytes + crypto::kControlTagBytes;
inline constexpr std::size_t kMaxListedModes = 128;

// Derived afresh for each datagram; wiped when it goes.
inline crypto::ControlMacKey control_mac_key(const GameStreamSession& session) {
  return crypto::control_mac_key(session.session_key, session.iv);
}
inline crypto::ControlMacKey control_mac_key(const SessionKeyCopy& keys) {
  return crypto::control_mac_key(keys.session_key, keys.iv);
}

// The body followed by its tag.
std::vector<std::uint8_t> control_mac(std::span<const std::uint8_t> body, const crypto::ControlMacKey& key);

// The answers' bodies (without the tag).
std::vector<std::uint8_t> ack_body(std::uint32_t sequence);
// Current size 0 x 0 when unknown; a side of 65536 or more goes out as 0. Modes in list order
// with both sides within 1..65535, at most the first 128, refresh rates above 65535 as 65535.
std::vector<std::uint8_t> display_modes_body(std::uint32_t sequence,
                                             std::optional<platform::input::DisplayMode> current,
                                             const std::vector<DisplayMode>& modes);
std::vector<std::uint8_t> display_change_result_body(std::uint32_t sequence, bool applied, std::uint16_t width,
                                                     std::uint16_t height);
std::vector<std::uint8_t> quality_commit_body(std::uint32_t sequence, std::uint32_t width, std::uint32_t height);

using UdpSocket = boost::asio::ip::udp::socket;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

// Each completes once the socket took the datagram; the error is the socket's. The socket and
// the key are borrowed until then (the dispatcher awaits each answer before the next datagram).
runtime::Task<base::Status> send_control_ack(UdpSocket& socket, UdpEndpoint destination,
                                             const crypto::ControlMacKey& key, std::uint32_t sequence);
// The mode list and current mode of `display`, read on the blocking pool (none: no modes,
// current unknown).
runtime::Task<base::Status> send_display_modes(UdpSocket& socket, UdpEndpoint destination,
                                               const crypto::ControlMacKey& key, std::uint32_t sequence,
                                               std::shared_ptr<platform::input::DisplaySettings> display);
// Applies width x height on the blocking pool and answers whether it took; logs the outcome at
// INFO once the answer is sent.
runtime::Task<base::Status> change_display_resolution(UdpSocket& socket, UdpEndpoint destination,
                                                      const crypto::ControlMacKey& key, std::uint32_t sequence,
                                                      std::uint16_t width, std::uint16_t height,
                                                      std::shared_ptr<platform::input::DisplaySettings> display);
runtime::Task<base::Status> send_quality_commit(UdpSocket& socket, UdpEndpoint destination,
                                                const crypto::ControlMacKey& key, std::uint32_t sequence,
                                                std::uint32_t width, std::uint32_t height);

}  // namespace gamestream_host
