#include "gamestream_host/upnp_mapping.h"

#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "gamestream_host/stun.h"
#include "logging/log.h"
#include "runtime/blocking.h"

namespace gamestream_host {
namespace {

// One exchange with the router at a time, so a superseded attempt has rolled back before the
// next one maps the same external ports.
std::mutex g_attempt_mu;

// The current generation and what it keeps; publication happens under this lock, so a start
// that supersedes an attempt cannot interleave with that attempt's publication.
std::mutex g_state_mu;
std::uint64_t g_generation = 0;
std::shared_ptr<upnp::MappingKeeper> g_keeper;

bool is_current(std::uint64_t generation) {
  std::lock_guard l(g_state_mu);
  return generation == g_generation;
}

const char* protocol_name(PortProtocol p) { return p == PortProtocol::Tcp ? "Tcp" : "Udp"; }

// Deletes, newest first, what a candidate mapped.
void roll_back(const upnp::IgdGateway& gateway, const std::vector<PortForward>& mapped) {
  for (auto it = mapped.rbegin(); it != mapped.rend(); ++it) {
    if (!upnp::delete_forward(gateway, *it))
      VLOG_WARN(upnp::kLogTarget, "UPnP: failed to roll back external {}/{}", it->external_port,
                protocol_name(it->protocol));
  }
}

void finish(std::uint64_t generation) {
  std::lock_guard l(g_state_mu);
  if (generation == g_generation) UPNP_MAPPING_DONE.store(true);
}

void warn_manual(const UpnpMappingInput& in) {
  VLOG_WARN(kGameStreamLogTarget,
            "GameStream UPnP: no router mapping available. Cross-NAT viewers need a manual port-forward (TCP {}, UDP "
            "{}/{}/{}).",
            in.tcp_port, in.video_port, in.control_port, in.audio_port);
}

std::string dotted(const std::array<std::uint8_t, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

}  // namespace

std::vector<UpnpCandidate> upnp_candidates(const UpnpMappingInput& in) {
  const unsigned s = (static_cast<unsigned>(in.local_ipv4[2]) + in.local_ipv4[3]) % 16;
  std::vector<UpnpCandidate> out;
  out.reserve(16);
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned e = (s + i) % 16;
    auto ext = [e](unsigned base) { return static_cast<std::uint16_t>(base + 1000 * e); };
    out.push_back(UpnpCandidate{PortForward{ext(47989), in.tcp_port, PortProtocol::Tcp},
                                PortForward{ext(47998), in.video_port, PortProtocol::Udp},
                                PortForward{ext(47999), in.control_port, PortProtocol::Udp},
                                PortForward{ext(48000), in.audio_port, PortProtocol::Udp}});
  }
  return out;
}

std::string port_forward_text(const PortForward& f) {
  return fmt::format("PortForward {{ external_port: {}, internal_port: {}, protocol: {} }}", f.external_port,
                     f.internal_port, protocol_name(f.protocol));
}

std::string port_forwards_text(std::span<const PortForward> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += port_forward_text(list[i]);
  }
  return out + "]";
}

std::uint64_t reset_upnp_mapping_state() {
  std::shared_ptr<upnp::MappingKeeper> left;
  std::uint64_t generation;
  {
    std::lock_guard l(g_state_mu);
    generation = ++g_generation;
    left = std::move(g_keeper);
    UPNP_MAPPING_STARTED.store(false);
    UPNP_MAPPING_DONE.store(false);
    set_upnp_external_endpoint(std::nullopt);
  }
  // A run that was never stopped: its forwardings go, off the caller's thread.
  if (left) std::thread([left] { left->stop(); }).detach();
  return generation;
}

void start_upnp_port_mapping(const std::optional<std::string>& local_ipv4, const GameStreamPortBlock& block) {
  bool expected = false;
  if (!UPNP_MAPPING_STARTED.compare_exchange_strong(expected, true)) return;
  UpnpMappingInput in;
  boost::system::error_code ec;
  auto address = local_ipv4 ? boost::asio::ip::make_address_v4(*local_ipv4, ec) : boost::asio::ip::address_v4();
  if (!local_ipv4 || ec) {
    UPNP_MAPPING_DONE.store(true);
    return;
  }
  in.local_ipv4 = address.to_bytes();
  in.tcp_port = block.tcp_port;
  in.video_port = block.video_port;
  in.control_port = block.control_port;
  in.audio_port = block.audio_port;
  {
    std::lock_guard l(g_state_mu);
    in.generation = g_generation;
  }
  std::thread([in] { upnp_port_mapping(in); }).detach();
}

void upnp_port_mapping(UpnpMappingInput in) {
  std::lock_guard attempt(g_attempt_mu);
  if (!is_current(in.generation)) return;
  const std::string local = dotted(in.local_ipv4);
  const auto candidates = upnp_candidates(in);

  auto gateway = upnp::discover_gateway(local);
  if (!gateway) {
    VLOG_INFO(upnp::kLogTarget, "UPnP: no IGD discovered (SSDP, via {})", local);
    warn_manual(in);
    return finish(in.generation);
  }
  VLOG_INFO(upnp::kLogTarget, "UPnP: IGD control endpoint {}", upnp::log_excerpt(gateway->control_url));
  auto external = upnp::get_external_ip(*gateway);
  if (!external) {
    VLOG_INFO(upnp::kLogTarget, "UPnP: GetExternalIPAddress failed");
    warn_manual(in);
    return finish(in.generation);
  }
  if (!is_current(in.generation)) return;

  for (const UpnpCandidate& candidate : candidates) {
    std::vector<PortForward> mapped;
    bool failed = false;
    for (const PortForward& f : candidate) {
      const bool ok = upnp::add_forward(*gateway, f, local);
      if (ok) mapped.push_back(f);
      if (!is_current(in.generation)) return roll_back(*gateway, mapped);
      if (!ok) {
        VLOG_INFO(upnp::kLogTarget, "UPnP: AddPortMapping failed for external {}/{} -> internal {}", f.external_port,
                  protocol_name(f.protocol), f.internal_port);
        roll_back(*gateway, mapped);
        failed = true;
        break;
      }
    }
    if (failed) continue;

    VLOG_INFO(upnp::kLogTarget, "UPnP: atomically mapped external {} ports {} -> {} (GameStream directly reachable)",
              upnp::log_excerpt(*external), port_forwards_text(mapped), local);
    const std::uint16_t external_tcp = candidate[0].external_port;
    std::unique_lock l(g_state_mu);
    if (in.generation != g_generation) {
      l.unlock();
      return roll_back(*gateway, mapped);
    }
    VLOG_INFO(kGameStreamLogTarget, "GameStream UPnP: external {} nvhttp {}, all {} ports mapped atomically",
              upnp::log_excerpt(*external), external_tcp, mapped.size());
    set_upnp_external_endpoint(std::pair{*external, external_tcp});
    g_keeper = std::make_shared<upnp::MappingKeeper>(std::move(*gateway), std::move(mapped), local);
    UPNP_MAPPING_DONE.store(true);
    return;
  }
  VLOG_INFO(upnp::kLogTarget, "UPnP: no complete GameStream port set could be mapped");
  VLOG_WARN(kGameStreamLogTarget, "GameStream UPnP: no free external port block found after {} atomic attempts",
            candidates.size());
  finish(in.generation);
}

void stop_upnp_port_mapping() {
  std::shared_ptr<upnp::MappingKeeper> keeper;
  {
    std::lock_guard l(g_state_mu);
    ++g_generation;
    keeper = std::move(g_keeper);
  }
  if (keeper) keeper->stop();
}

runtime::Task<void> unmap_gamestream_ports() {
  co_await runtime::spawn_blocking([] { stop_upnp_port_mapping(); });
}

std::vector<PortForward> kept_upnp_forwards() {
  std::lock_guard l(g_state_mu);
  return g_keeper ? g_keeper->forwards() : std::vector<PortForward>{};
}

}  // namespace gamestream_host
