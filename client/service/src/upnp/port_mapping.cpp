#include "upnp/port_mapping.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.h"

namespace upnp {
namespace {

bool add_mapping(const IgdGateway& gateway, std::uint16_t port, const std::string& local_ipv4) {
  auto body = add_port_mapping_body(gateway.service_type, port, "UDP", port, local_ipv4,
                                    static_cast<std::uint32_t>(kMappingLease.count()));
  return soap_call(gateway, "AddPortMapping", body).has_value();
}

}  // namespace

std::optional<MappedPorts> map_streaming_ports(std::vector<std::uint16_t> ports, std::string local_ipv4) {
  auto gateway = discover_gateway(local_ipv4);
  if (!gateway) {
    VLOG_INFO(kLogTarget, "UPnP: no IGD discovered (SSDP, via {})", local_ipv4);
    return std::nullopt;
  }
  VLOG_INFO(kLogTarget, "UPnP: IGD control endpoint {}", log_excerpt(gateway->control_url));
  auto external = get_external_ip(*gateway);
  if (!external) {
    VLOG_INFO(kLogTarget, "UPnP: GetExternalIPAddress failed");
    return std::nullopt;
  }
  std::vector<std::uint16_t> mapped;
  for (std::uint16_t port : ports) {
    if (add_mapping(*gateway, port, local_ipv4)) {
      mapped.push_back(port);
    } else {
      VLOG_INFO(kLogTarget, "UPnP: AddPortMapping failed for port {}", port);
    }
  }
  if (mapped.empty()) {
    VLOG_INFO(kLogTarget, "UPnP: no ports could be mapped");
    return std::nullopt;
  }
  VLOG_INFO(kLogTarget, "UPnP: mapped external {} ports {}/udp -> {} (host now directly reachable)",
            log_excerpt(*external), mapped, local_ipv4);
  return MappedPorts{std::move(*external), std::move(mapped), std::move(*gateway)};
}

MappingKeeper::MappingKeeper(MappedPorts mapped, std::string local_ipv4, std::chrono::milliseconds renew_every)
    : mapped_(std::move(mapped)), local_ipv4_(std::move(local_ipv4)), renew_every_(renew_every) {
  thread_ = std::thread([this] { run(); });
}

MappingKeeper::~MappingKeeper() { stop(); }

int MappingKeeper::renewals() const {
  std::lock_guard l(mu_);
  return renewals_;
}

void MappingKeeper::run() {
  std::unique_lock l(mu_);
  for (;;) {
    if (cv_.wait_for(l, renew_every_, [this] { return stopping_; })) return;
    l.unlock();
    for (std::uint16_t port : mapped_.ports) {
      if (!add_mapping(mapped_.gateway, port, local_ipv4_))
        VLOG_INFO(kLogTarget, "UPnP: renewing the mapping of port {} failed", port);
    }
    l.lock();
    ++renewals_;
  }
}

void MappingKeeper::stop() {
  {
    std::lock_guard l(mu_);
    if (deleted_) return;
    stopping_ = true;
    deleted_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::vector<std::uint16_t> failed;
  for (std::uint16_t port : mapped_.ports) {
    auto body = delete_port_mapping_body(mapped_.gateway.service_type, port, "UDP");
    if (!soap_call(mapped_.gateway, "DeletePortMapping", body)) failed.push_back(port);
  }
  if (failed.empty()) {
    VLOG_INFO(kLogTarget, "UPnP: removed the mappings of ports {}/udp", mapped_.ports);
  } else {
    VLOG_INFO(kLogTarget, "UPnP: DeletePortMapping failed for ports {}", failed);
  }
}

}  // namespace upnp
