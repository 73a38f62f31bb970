#pragma once
// The direct-reach port mapping job: one blocking exchange with the router that maps the given
// UDP ports to this host, and the keeper that renews leased mappings (TCP or UDP, external and
// internal port apart) while hosting and deletes them when hosting stops.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "upnp/upnp.h"

namespace upnp {

// Mappings are leased, never unlimited: a host that dies without deleting them leaves nothing
// on the router for longer than this.
inline constexpr std::chrono::seconds kMappingLease{3600};

enum class PortProtocol : std::uint8_t { Udp = 0, Tcp = 1 };

// "UDP" or "TCP", as the SOAP actions name it.
std::string_view protocol_word(PortProtocol p);

// One forwarding on the router: its external port to `internal_port` on this host.
struct PortForward {
  std::uint16_t external_port = 0;
  std::uint16_t internal_port = 0;
  PortProtocol protocol = PortProtocol::Udp;
  bool operator==(const PortForward&) const = default;
};

// AddPortMapping for `local_ipv4` with lease kMappingLease; DeletePortMapping. Block.
bool add_forward(const IgdGateway& gateway, const PortForward& f, const std::string& local_ipv4);
bool delete_forward(const IgdGateway& gateway, const PortForward& f);

struct MappedPorts {
  std::string external_address;      // as the router reported it
  std::vector<std::uint16_t> ports;  // the ports mapped, in the order given
  IgdGateway gateway;                // where they were mapped (for renewal and deletion)
};

// Discovers the gateway on `local_ipv4`, asks its external address and maps each port (UDP,
// external = internal = the port, internal client `local_ipv4`, lease kMappingLease), one after
// another. Blocks for the whole exchange: run it as a blocking job.
std::optional<MappedPorts> map_streaming_ports(std::vector<std::uint16_t> ports, std::string local_ipv4);

// Renews a set of mappings on a thread of its own every `renew_every` (half the lease by
// default) and deletes them on stop(). stop() is idempotent and also runs on destruction.
class MappingKeeper {
 public:
  // The UDP ports of `mapped`, each external = internal.
  MappingKeeper(MappedPorts mapped, std::string local_ipv4, std::chrono::milliseconds renew_every = kMappingLease / 2);
  MappingKeeper(IgdGateway gateway, std::vector<PortForward> forwards, std::string local_ipv4,
                std::chrono::milliseconds renew_every = kMappingLease / 2);
  ~MappingKeeper();
  MappingKeeper(const MappingKeeper&) = delete;
  MappingKeeper& operator=(const MappingKeeper&) = delete;

  // Stops the renewals and sends DeletePortMapping for every forwarding. Blocks (router round
  // trips).
  void stop();
  int renewals() const;
  const std::vector<PortForward>& forwards() const { return forwards_; }

 private:
  void run();
  // "ports [..]" and the suffix when every forwarding is UDP to the same port, else the
  // forwardings.
  std::string describe(const std::vector<PortForward>& list, std::string_view udp_suffix) const;

  IgdGateway gateway_;
  std::vector<PortForward> forwards_;
  std::string local_ipv4_;
  std::chrono::milliseconds renew_every_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool deleted_ = false;
  int renewals_ = 0;
  std::thread thread_;
};

}  // namespace upnp
