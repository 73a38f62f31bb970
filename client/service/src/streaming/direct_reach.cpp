#include "streaming/direct_reach.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <exception>

#include "base/unique_fd.h"
#include "logging/log.h"
#include "runtime/blocking.h"

namespace streaming {
namespace {

using boost::asio::ip::address_v4;

constexpr std::uint16_t kRegularBase = 47654;
constexpr std::uint16_t kRelocatedBase = 48166;  // just past the last regular block (48158-48165)

bool block_collides(std::uint16_t base) {
  for (int i = 0; i < 8; ++i)
    if (is_gamestream_port(static_cast<std::uint16_t>(base + i))) return true;
  return false;
}

// True when nothing on this host holds the UDP port.
bool udp_port_free(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

DirectReachPtr prepare_blocking(const DirectReachSteps& steps, address_v4 local) {
  auto ports = direct_reach_ports(local);
  auto mapped = steps.map_ports(std::vector<std::uint16_t>(ports.begin(), ports.end()), local.to_string());
  if (!mapped) return nullptr;
  auto reach = std::make_shared<DirectReach>();
  reach->external_address = mapped->external_address;
  reach->ports = mapped->ports;
  reach->local_ipv4 = local;
  reach->mappings = std::make_shared<upnp::MappingKeeper>(std::move(*mapped), local.to_string(), steps.renew_every);
  return reach;
}

}  // namespace

DirectReachCell DIRECT_REACH;

bool is_gamestream_port(std::uint16_t port) {
  for (int k = 0; k < 16; ++k) {
    int p = port - 1000 * k;
    if (p == 47989 || (p >= 47998 && p <= 48000)) return true;
  }
  return false;
}

std::uint16_t direct_reach_base_port(address_v4 local) {
  unsigned slot = local.to_bytes()[3] % 64u;
  auto base = static_cast<std::uint16_t>(kRegularBase + 8 * slot);
  if (!block_collides(base)) return base;
  // The n-th colliding slot takes the n-th relocated block.
  unsigned index = 0;
  for (unsigned s = 0; s < slot; ++s)
    if (block_collides(static_cast<std::uint16_t>(kRegularBase + 8 * s))) ++index;
  return static_cast<std::uint16_t>(kRelocatedBase + 8 * index);
}

std::array<std::uint16_t, 8> direct_reach_ports(address_v4 local) {
  std::array<std::uint16_t, 8> out{};
  std::uint16_t base = direct_reach_base_port(local);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint16_t>(base + i);
  return out;
}

std::optional<address_v4> local_outbound_ipv4() {
  auto a = platform::net::outbound_ipv4();
  if (!a) return std::nullopt;
  auto b = a->to_bytes();
  if (b[0] == 127 || (b[0] == 169 && b[1] == 254) || a->is_unspecified()) return std::nullopt;
  return a;
}

std::vector<rtc::IceServer> stun_ice_servers() {
  rtc::IceServer s;
  s.urls = {"stun:" + platform::net::stun_host(1) + ":19302", "stun:" + platform::net::stun_host(2) + ":19302"};
  return {s};
}

runtime::Task<DirectReachPtr> DirectReachCell::get_or_prepare(DirectReachSteps steps) {
  // The guard is the initialisation permit: held across the preparation, returned if the
  // caller is cancelled, with the cell still empty.
  auto state = co_await state_.lock();
  if (state->set) co_return state->value;
  DirectReachPtr outcome;
  auto local = steps.local_ipv4 ? steps.local_ipv4() : std::nullopt;
  if (!local) {
    VLOG_INFO(kDirectReachLogTarget, "UPnP skipped: no private IPv4 found");
  } else {
    // The job's own failure is caught inside it: what reaches here is only the cancellation of
    // this caller, which must leave the cell empty.
    auto preparing = runtime::spawn_blocking([steps, l = *local]() -> DirectReachPtr {
      try {
        return prepare_blocking(steps, l);
      } catch (...) {
        return nullptr;
      }
    });
    outcome = co_await std::move(preparing);
    if (!outcome)
      VLOG_INFO(kDirectReachLogTarget, "UPnP unavailable; falling back to STUN-only ICE (works for cone/LAN peers)");
  }
  state->set = true;
  state->value = outcome;
  co_return outcome;
}

runtime::Task<void> DirectReachCell::unmap() {
  auto state = co_await state_.lock();
  DirectReachPtr reach = std::move(state->value);
  state->set = false;
  state->value = nullptr;
  if (reach && reach->mappings) {
    auto keeper = reach->mappings;
    auto stopping = runtime::spawn_blocking([keeper] {
      try {
        keeper->stop();
      } catch (...) {
      }
    });
    co_await std::move(stopping);
  }
}

runtime::Task<std::optional<DirectReachPtr>> DirectReachCell::peek() {
  auto state = co_await state_.lock();
  if (!state->set) co_return std::nullopt;
  co_return state->value;
}

runtime::Task<DirectReachPtr> prepare_direct_reach() { co_return co_await DIRECT_REACH.get_or_prepare(); }

runtime::Task<void> unmap_direct_reach() { co_await DIRECT_REACH.unmap(); }

std::string direct_reach_summary(const DirectReachPtr& reach) {
  if (!reach) return "Direct reachability off (UPnP unavailable); STUN-only ICE";
  return fmt::format("Direct reachability ready: srflx {} + host {} on ports {} (up to {} viewers)",
                     upnp::log_excerpt(reach->external_address), reach->local_ipv4.to_string(), reach->ports,
                     reach->ports.size());
}

void log_direct_reach_outcome(const DirectReachPtr& reach) {
  VLOG_INFO(kDirectReachLogTarget, "{}", direct_reach_summary(reach));
}

runtime::Task<std::optional<std::uint16_t>> lease_direct_reach_port(DirectReachLeaseSet& leases,
                                                                    const DirectReach& reach) {
  auto set = co_await leases.lock();
  for (std::uint16_t port : reach.ports) {
    if (set->count(port)) continue;
    if (!udp_port_free(port)) {
      VLOG_DEBUG(kDirectReachLogTarget, "Direct-reach port {} is in use on this host; not leased", port);
      continue;
    }
    set->insert(port);
    co_return port;
  }
  co_return std::nullopt;
}

runtime::Task<void> release_direct_reach_port(DirectReachLeaseSet& leases, std::uint16_t port) {
  auto set = co_await leases.lock();
  set->erase(port);
}

}  // namespace streaming
