#pragma once
// Host names of STUN and TURN servers, looked up by us in the background and handed to webrtcbin as
// addresses. The agent's own look-up would hold the agent (its thread, sockets and streams) for
// as long as the system's resolver takes, past the end of its connection.

#include <optional>
#include <string>

#include "rtc/types.h"

namespace rtc::detail {

// What is known of host's address: nothing yet (no look-up has ended), the address found, or
// that the look-up failed. Starts a look-up when none was made, or when the last one is old (what
// it found is used meanwhile). Never blocks.
struct ServerAddress {
  bool known = false;
  std::optional<IpAddress> address;
};
ServerAddress server_address(const std::string& host);

// The "host:port" (or "[v6]:port", either with a "?query") of a server's URL with its host as
// the address server_address found: as it is when it is an address already, none while nothing
// is known yet or when the look-up failed (the agent's own would only hold the agent as long).
std::optional<std::string> server_by_address(const std::string& rest);

}  // namespace rtc::detail
