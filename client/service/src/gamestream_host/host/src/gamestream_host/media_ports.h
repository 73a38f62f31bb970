#pragma once
// The media-port listeners: one task per shared media socket (video, audio) that learns each
// session's media endpoint from the client's punch datagrams and keeps the socket's public
// mapping alive with a STUN Binding request every 15 s.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "gamestream_api/current_host.h"
#include "gamestream_host/peer_table.h"
#include "gamestream_host/stun.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace gamestream_host {

inline constexpr std::chrono::seconds kStunKeepAlive{15};

// Sends one Binding request with a fresh id from `socket` to `server`; the id, or none when
// no id could be drawn or the send failed (each logged at DEBUG). Does not wait for an answer.
runtime::Task<std::optional<TransactionId>> stun_refresh(SocketAddress server,
                                                         std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                         std::string_view kind);

// One wait of a port's loop: a datagram taken into `buffer`, a receive error, or `deadline`
// (none: no deadline) passing first. It waits for readiness, so a datagram is never lost to
// the deadline; `again` is a readiness whose datagram was already taken.
struct PortReceive {
  bool deadline_passed = false;
  bool again = false;
  boost::system::error_code error;
  std::size_t size = 0;
  SocketAddress from;
};
runtime::Task<PortReceive> receive_datagram(boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                            std::optional<runtime::TimePoint> deadline);

// A punch stored: for which session (none: untagged) and where.
struct StoredPunch {
  std::optional<std::uint32_t> session_id;
  SocketAddress endpoint;
};

// Matches one datagram from `source` as a punch (1 byte 0x00, or 0x00 and a little-endian
// session id) against the table and stores it in the kind's cell; what was stored, if anything.
std::optional<StoredPunch> apply_punch(MediaPeerTable& table, bool video, std::span<const std::uint8_t> datagram,
                                       const SocketAddress& source);

// Runs until `running` is seen cleared after a datagram or tick, or the task is aborted (host
// stop aborts it even when idle). A stored video punch sets `media_run`.
runtime::Task<void> run_media_port_listener(std::shared_ptr<GameStreamPortBlock> block, bool video,
                                            std::shared_ptr<std::atomic<bool>> running,
                                            std::shared_ptr<std::atomic<bool>> media_run);

}  // namespace gamestream_host
