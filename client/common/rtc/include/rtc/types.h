#pragma once
// Plain value types of the WebRTC stack: states, descriptions, candidates, ICE servers, addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rtc {

// Indices follow the W3C order with 0 for "not yet reported".
enum class PeerConnectionState { Unspecified = 0, New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState { Unspecified = 0, New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class IceGatheringState { Unspecified = 0, New, Gathering, Complete, Closed };
enum class SignalingState {
  Unspecified = 0,
  Stable,
  HaveLocalOffer,
  HaveRemoteOffer,
  HaveLocalPranswer,
  HaveRemotePranswer,
  Closed
};
enum class DataChannelState { Unspecified = 0, Connecting, Open, Closing, Closed };
enum class MediaKind { Audio, Video };
enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };

// "New", "Connecting", ... as the enumerations read.
std::string_view to_string(PeerConnectionState s);
std::string_view to_string(IceConnectionState s);
std::string_view to_string(IceGatheringState s);
std::string_view to_string(SignalingState s);
// The W3C names of a data channel's ready state: "connecting", "open", "closing", "closed".
std::string_view to_string(DataChannelState s);
std::string_view to_string(MediaKind k);  // "audio" / "video"

enum class SdpType { Offer, Pranswer, Answer, Rollback };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;

  // Builds a description after checking that the text parses as SDP.
  static base::Result<SessionDescription> offer(std::string sdp);
  static base::Result<SessionDescription> answer(std::string sdp);
};
std::string_view to_string(SdpType t);  // "offer", "answer", ...

// The W3C RTCIceCandidateInit shape.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..." without the "a=" prefix
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

// One ICE server entry: "stun:host:port", "turn:host:port[?transport=udp|tcp]", "turns:...".
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class BundlePolicy { Balanced, MaxCompat, MaxBundle };
enum class IceTransportPolicy { All, Relay };

struct Configuration {
  std::vector<IceServer> ice_servers;
  // One ICE transport for every media section: needed when the local port range holds one port.
  BundlePolicy bundle_policy = BundlePolicy::MaxBundle;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
};

// An IPv4 or IPv6 address in network byte order.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  bool is_v4() const { return !v6; }
  bool is_loopback() const;
  std::string to_string() const;
  bool operator==(const IpAddress& o) const { return v6 == o.v6 && bytes == o.bytes; }
};

}  // namespace rtc
