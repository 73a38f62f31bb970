#pragma once
// Network settings of the peer connections an Api creates.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rtc/types.h"

namespace rtc {

enum class CandidateType { Host, ServerReflexive };

struct SettingEngine {
  // Local interface addresses offered to ICE; none: every usable interface.
  std::function<bool(const IpAddress&)> ip_filter;
  // Local UDP ports for ICE (inclusive); 0/0: any.
  std::uint16_t udp_port_min = 0;
  std::uint16_t udp_port_max = 0;
  // 1:1 NAT: each external address is announced for the host candidates. With
  // ServerReflexive it is added as a srflx candidate beside the host candidate (same port);
  // with Host it replaces the host candidate's address.
  std::vector<std::string> nat_1to1_ips;
  CandidateType nat_1to1_candidate_type = CandidateType::Host;
  // ICE over TCP (passive/active host candidates).
  bool ice_tcp = false;
  // Receive-side jitter buffer.
  std::uint32_t jitter_buffer_ms = 50;

  void set_ip_filter(std::function<bool(const IpAddress&)> f) { ip_filter = std::move(f); }
  void set_ephemeral_udp_port_range(std::uint16_t min, std::uint16_t max) {
    udp_port_min = min;
    udp_port_max = max;
  }
  void set_nat_1to1_ips(std::vector<std::string> ips, CandidateType type) {
    nat_1to1_ips = std::move(ips);
    nat_1to1_candidate_type = type;
  }
};

}  // namespace rtc
