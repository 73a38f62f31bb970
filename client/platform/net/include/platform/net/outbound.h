#pragma once
// The host's outbound IPv4 address and the public-network settings both hosts read: the probe
// address a UDP socket is connected to (nothing is sent to it; the kernel only picks the
// route) and the two STUN host names.

#include <optional>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

namespace platform::net {

inline constexpr const char* kOutboundProbeEnv = "VELMORA_OUTBOUND_PROBE_ADDRESS";
inline constexpr const char* kStunHost1Env = "VELMORA_STUN_HOST_1";
inline constexpr const char* kStunHost2Env = "VELMORA_STUN_HOST_2";
inline constexpr const char* kDefaultOutboundProbe = "8.8.8.8";
inline constexpr const char* kDefaultStunHost1 = "stun.l.google.com";
inline constexpr const char* kDefaultStunHost2 = "stun1.l.google.com";

// The probe setting as text (the default when unset or empty).
std::string outbound_probe_address();

// The local address of a UDP socket bound to 0.0.0.0:0 and connected to the probe address at
// port 80; none when the probe is not an IPv4 address or any step fails. No filter on top.
std::optional<boost::asio::ip::address_v4> outbound_ipv4();

// The STUN host name of setting 1 or 2; a value that is not a plain host name (letters,
// digits, '.', '-', at most 253) falls back to the default.
std::string stun_host(int which);

}  // namespace platform::net
