#pragma once
// Statistics in the W3C shape: a report is a set of stats objects, each with an id, a type
// ("inbound-rtp", "outbound-rtp", "remote-inbound-rtp", "codec", "candidate-pair",
// "local-candidate", "remote-candidate", "transport", "data-channel", "peer-connection") and
// camelCase members ("packetsReceived", "packetsLost", "jitter" in seconds,
// "currentRoundTripTime" in seconds, "frameWidth", "framesDecoded", "mimeType", "kind", ...).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using StatsValue = std::variant<bool, std::int64_t, double, std::string>;

struct Stats {
  std::string id;
  std::string type;
  double timestamp = 0;  // ms since the Unix epoch
  std::map<std::string, StatsValue> values;

  std::optional<std::int64_t> get_int(const std::string& key) const;
  std::optional<double> get_double(const std::string& key) const;  // ints convert
  std::optional<std::string> get_string(const std::string& key) const;
  std::optional<bool> get_bool(const std::string& key) const;
};

struct StatsReport {
  std::vector<Stats> stats;
  const Stats* find(const std::string& id) const;
  std::vector<const Stats*> of_type(const std::string& type) const;
  // The remote candidate's address of the selected pair (the succeeded, nominated one); none
  // before a pair is selected.
  std::optional<std::string> selected_remote_address() const;
  // That candidate's type in the W3C names: "host", "srflx", "prflx" or "relay"; empty when the
  // agent did not say. None before a pair is selected.
  std::optional<std::string> selected_remote_type() const;
  // The selected remote address when it is the peer's own machine or its NAT: a host or
  // server-reflexive candidate, or a peer-reflexive one at an address the peer announced as
  // such. A relayed one is the TURN server's, another peer-reflexive one any address the checks
  // came from: neither names the peer.
  std::optional<std::string> selected_peer_address() const;
};

}  // namespace rtc
