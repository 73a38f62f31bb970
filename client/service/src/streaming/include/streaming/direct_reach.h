#pragma once
// Direct reachability: once per worker process the host maps eight UDP ports on its router by
// UPnP and keeps the outcome; viewers lease one of the mapped ports each, or use STUN-only ICE.

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/net/outbound.h"
#include "rtc/types.h"
#include "runtime/async_mutex.h"
#include "runtime/task.h"
#include "upnp/port_mapping.h"

namespace streaming {

inline constexpr std::string_view kDirectReachLogTarget = "velmora_host::streaming";

// Settings (environment), shared with the GameStream host: the outbound probe address and the
// two STUN host names.
inline constexpr const char* kOutboundProbeEnv = platform::net::kOutboundProbeEnv;
inline constexpr const char* kStunHost1Env = platform::net::kStunHost1Env;
inline constexpr const char* kStunHost2Env = platform::net::kStunHost2Env;
inline constexpr const char* kDefaultOutboundProbe = platform::net::kDefaultOutboundProbe;
inline constexpr const char* kDefaultStunHost1 = platform::net::kDefaultStunHost1;
inline constexpr const char* kDefaultStunHost2 = platform::net::kDefaultStunHost2;

struct DirectReach {
  std::string external_address;      // as the router reported it
  std::vector<std::uint16_t> ports;  // mapped, in the order tried; 1 to 8 entries
  boost::asio::ip::address_v4 local_ipv4;
  // Renews the mappings while hosting; deletes them when stopped (or dropped).
  std::shared_ptr<upnp::MappingKeeper> mappings;
};

using DirectReachPtr = std::shared_ptr<const DirectReach>;

// The lease set itself (the service shares it as `direct_reach_leases`).
using DirectReachLeaseSet = runtime::AsyncMutex<std::set<std::uint16_t>>;

// True for the GameStream ports of the 16 port blocks: 47989 and 47998-48000, each plus k*1000.
bool is_gamestream_port(std::uint16_t port);

// 47654 + 8 * (d mod 64), d the last octet. The two slots whose eight ports would hold a
// GameStream port (41: 47982-47989, 43: 47998-48005) move past the regular range, in slot
// order, to 48166 and 48174, so every slot keeps eight consecutive ports of its own.
std::uint16_t direct_reach_base_port(boost::asio::ip::address_v4 local);
std::array<std::uint16_t, 8> direct_reach_ports(boost::asio::ip::address_v4 local);

// platform::net::outbound_ipv4, but none for loopback (127/8), link-local (169.254/16) or the
// unspecified address. Sends nothing.
std::optional<boost::asio::ip::address_v4> local_outbound_ipv4();

// One entry with "stun:<host1>:19302" and "stun:<host2>:19302", no user name or credential.
std::vector<rtc::IceServer> stun_ice_servers();

// The steps of a preparation, replaceable in tests.
struct DirectReachSteps {
  std::function<std::optional<boost::asio::ip::address_v4>()> local_ipv4 = local_outbound_ipv4;
  std::function<std::optional<upnp::MappedPorts>(std::vector<std::uint16_t>, std::string)> map_ports =
      upnp::map_streaming_ports;
  std::chrono::milliseconds renew_every = upnp::kMappingLease / 2;
};

// An asynchronously initialised once-cell of the outcome. Concurrent callers wait for the one
// preparing; an abandoned preparation leaves the cell empty for the next caller.
class DirectReachCell {
 public:
  // The kept outcome, preparing it first when the cell is empty.
  runtime::Task<DirectReachPtr> get_or_prepare(DirectReachSteps steps = {});
  // Stops the renewals, deletes the mappings on the router and empties the cell, so that the
  // next hosting prepares again. For the host to call when hosting stops.
  runtime::Task<void> unmap();
  // The outcome when set (nullopt while empty).
  runtime::Task<std::optional<DirectReachPtr>> peek();

 private:
  struct State {
    bool set = false;
    DirectReachPtr value;
  };
  runtime::AsyncMutex<State> state_;
};

// The process-wide cell.
extern DirectReachCell DIRECT_REACH;

// DIRECT_REACH.get_or_prepare(): never fails; none when there is no direct reachability.
runtime::Task<DirectReachPtr> prepare_direct_reach();
// DIRECT_REACH.unmap().
runtime::Task<void> unmap_direct_reach();

// The start-up line: "Direct reachability ready: ..." or "Direct reachability off ...".
std::string direct_reach_summary(const DirectReachPtr& reach);
void log_direct_reach_outcome(const DirectReachPtr& reach);

// The first port of reach.ports, in list order, that is neither leased nor in use on this host
// (a UDP bind on it succeeds); added to the set. None when every port is taken.
runtime::Task<std::optional<std::uint16_t>> lease_direct_reach_port(DirectReachLeaseSet& leases,
                                                                    const DirectReach& reach);
runtime::Task<void> release_direct_reach_port(DirectReachLeaseSet& leases, std::uint16_t port);

}  // namespace streaming
