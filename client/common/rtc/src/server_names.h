#pragma once
// Host names of STUN servers, looked up by us in the background and handed to webrtcbin as
// addresses. The agent's own look-up would hold the agent (its thread, sockets and streams) for
// as long as the system's resolver takes, past the end of its connection.

#include <optional>
#include <string>

#include "rtc/types.h"

namespace rtc::detail {

// The last address found for host, if any; starts a look-up when none was made, or when the
// last one is old (a found address is used meanwhile). Never blocks.
std::optional<IpAddress> server_address(const std::string& host);

}  // namespace rtc::detail
