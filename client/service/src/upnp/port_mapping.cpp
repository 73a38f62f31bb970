#include "upnp/port_mapping.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "logging/log.h"

namespace upnp {
namespace {

bool add_mapping(const IgdGateway& gateway, std::uint16_t port, const std::string& local_ipv4) {
  return add_forward(gateway, PortForward{port, port, PortProtocol::Udp}, local_ipv4);
}

bool same_port_udp(const PortForward& f) {
  return f.protocol == PortProtocol::Udp && f.external_port == f.internal_port;
}

std::string forward_text(const PortForward& f) {
  if (same_port_udp(f)) return fmt::format("port {}", f.external_port);
  return fmt::format("external {}/{} -> internal {}", f.external_port, protocol_word(f.protocol), f.internal_port);
}

}  // namespace

std::string_view protocol_word(PortProtocol p) { return p == PortProtocol::Tcp ? "TCP" : "UDP"; }

bool add_forward(const IgdGateway& gateway, const PortForward& f, const std::string& local_ipv4) {
  auto body = add_port_mapping_body(gateway.service_type, f.external_port, protocol_word(f.protocol), f.internal_port,
                                    local_ipv4, static_cast<std::uint32_t>(kMappingLease.count()));
  return soap_call(gateway, "AddPortMapping", body).has_value();
}

bool delete_forward(const IgdGateway& gateway, const PortForward& f) {
  auto body = delete_port_mapping_body(gateway.service_type, f.external_port, protocol_word(f.protocol));
  return soap_call(gateway, "DeletePortMapping", body).has_value();
}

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
    : gateway_(std::move(mapped.gateway)), local_ipv4_(std::move(local_ipv4)), renew_every_(renew_every) {
  for (std::uint16_t port : mapped.ports) forwards_.push_back(PortForward{port, port, PortProtocol::Udp});
  thread_ = std::thread([this] { run(); });
}

MappingKeeper::MappingKeeper(IgdGateway gateway, std::vector<PortForward> forwards, std::string local_ipv4,
                             std::chrono::milliseconds renew_every)
    : gateway_(std::move(gateway)),
      forwards_(std::move(forwards)),
      local_ipv4_(std::move(local_ipv4)),
      renew_every_(renew_every) {
  thread_ = std::thread([this] { run(); });
}

MappingKeeper::~MappingKeeper() { stop(); }

int MappingKeeper::renewals() const {
  std::lock_guard l(mu_);
  return renewals_;
}

std::string MappingKeeper::describe(const std::vector<PortForward>& list, std::string_view udp_suffix) const {
  if (std::all_of(list.begin(), list.end(), same_port_udp)) {
    std::vector<std::uint16_t> ports;
    for (const auto& f : list) ports.push_back(f.external_port);
    return fmt::format("ports {}{}", ports, udp_suffix);
  }
  std::vector<std::string> parts;
  for (const auto& f : list) parts.push_back(forward_text(f));
  return fmt::format("{}", fmt::join(parts, ", "));
}

void MappingKeeper::run() {
  std::unique_lock l(mu_);
  for (;;) {
    if (cv_.wait_for(l, renew_every_, [this] { return stopping_; })) return;
    l.unlock();
    for (const PortForward& f : forwards_) {
      if (!add_forward(gateway_, f, local_ipv4_))
        VLOG_INFO(kLogTarget, "UPnP: renewing the mapping of {} failed", forward_text(f));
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
  std::vector<PortForward> failed;
  for (const PortForward& f : forwards_)
    if (!delete_forward(gateway_, f)) failed.push_back(f);
  if (failed.empty()) {
    VLOG_INFO(kLogTarget, "UPnP: removed the mappings of {}", describe(forwards_, "/udp"));
  } else {
    VLOG_INFO(kLogTarget, "UPnP: DeletePortMapping failed for {}", describe(failed, ""));
  }
}

}  // namespace upnp
