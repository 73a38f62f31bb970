#pragma once
// The GameStream fields of the host's registration, computed from the GameStream host published
// in CURRENT_HOST (the host's registration() gives them).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "gamestream_api/current_host.h"
#include "gamestream_api/gamestream_api.h"
#include "runtime/core.h"
#include "messages/signaling.h"

namespace signaling {

// Appends one (video, audio, control) triple unless an equal triple is already listed.
void push_unique(GameStreamUdpCandidates& candidates, std::string video, std::string audio, std::string control);

// A copy of one reflexive endpoint cell, read under its lock.
std::optional<gamestream_host::SocketAddress> read_endpoint_cell(const gamestream_host::ReflexiveSlot& cell);

// The four fields, or none when no ready GameStream host runs or a required member is missing.
// Waits (25 ms steps, at most 5 s) while a router mapping is in progress. Logs nothing.
runtime::Task<std::optional<gamestream_host::Registration>> collect_registration_addresses();

// The host's outbound IPv4 address (the viewer sessions' local_outbound_ipv4); the worker wires
// it in. Without a source there is no local address and the result is none.
using LocalIpv4Source = std::function<std::optional<boost::asio::ip::address_v4>()>;
void set_local_outbound_ipv4_source(LocalIpv4Source source);

}  // namespace signaling
