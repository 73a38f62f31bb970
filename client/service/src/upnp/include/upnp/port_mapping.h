#pragma once
// The direct-reach port mapping job: one blocking exchange with the router that maps the given
// UDP ports to this host, and the keeper that renews those mappings while hosting and deletes
// them when hosting stops.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "upnp/upnp.h"

namespace upnp {

// Mappings are leased, never unlimited: a host that dies without deleting them leaves nothing
// on the router for longer than this.
inline constexpr std::chrono::seconds kMappingLease{3600};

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
  MappingKeeper(MappedPorts mapped, std::string local_ipv4, std::chrono::milliseconds renew_every = kMappingLease / 2);
  ~MappingKeeper();
  MappingKeeper(const MappingKeeper&) = delete;
  MappingKeeper& operator=(const MappingKeeper&) = delete;

  // Stops the renewals and sends DeletePortMapping for every port. Blocks (router round trips).
  void stop();
  int renewals() const;

 private:
  void run();

  MappedPorts mapped_;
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
