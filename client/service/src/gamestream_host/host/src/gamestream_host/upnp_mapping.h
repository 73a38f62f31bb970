#pragma once
// The router forwardings of the port block: a background thread maps all four ports (TCP
// NVHTTP, UDP video, control, audio) on the UPnP gateway as one set, trying sixteen external
// blocks from (c + d) mod 16 of the local a.b.c.d, and publishes the external NVHTTP endpoint.
// Forwardings are leased and renewed while the host runs, and deleted when it stops. Each attempt
// carries its host start's generation: a superseded attempt publishes nothing and keeps nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gamestream_api/current_host.h"
#include "runtime/task.h"
#include "upnp/port_mapping.h"

namespace gamestream_host {

using upnp::PortForward;
using upnp::PortProtocol;

struct UpnpMappingInput {
  std::array<std::uint8_t, 4> local_ipv4{};
  std::uint16_t tcp_port = 0;
  std::uint16_t video_port = 0;
  std::uint16_t control_port = 0;
  std::uint16_t audio_port = 0;
  std::uint64_t generation = 0;  // the host start's, from reset_upnp_mapping_state
};

using UpnpCandidate = std::array<PortForward, 4>;  // TCP, video, control, audio

// Candidate i maps external block (s + i) mod 16, s = (c + d) mod 16.
std::vector<UpnpCandidate> upnp_candidates(const UpnpMappingInput& input);

// "PortForward { external_port: 47989, internal_port: 47989, protocol: Tcp }", and a list of
// them in square brackets.
std::string port_forward_text(const PortForward& f);
std::string port_forwards_text(std::span<const PortForward> list);

// Host start, before it binds a block: a new generation, with UPNP_MAPPING_STARTED,
// UPNP_MAPPING_DONE and UPNP_EXTERNAL_ENDPOINT cleared. Returns the generation.
std::uint64_t reset_upnp_mapping_state();

// Host start, once the block is bound: marks the attempt started and runs it on a detached
// thread when `local_ipv4` is a dotted IPv4 address; otherwise marks it done at once.
void start_upnp_port_mapping(const std::optional<std::string>& local_ipv4, const GameStreamPortBlock& block);

// The attempt itself (the thread body); blocks for the whole exchange with the router.
void upnp_port_mapping(UpnpMappingInput input);

// Host stop: supersedes a running attempt and deletes the forwardings kept for this run (router
// round trips: blocks). unmap_gamestream_ports does it on the blocking pool.
void stop_upnp_port_mapping();
runtime::Task<void> unmap_gamestream_ports();

// The forwardings the current run keeps (empty when none).
std::vector<PortForward> kept_upnp_forwards();

}  // namespace gamestream_host
