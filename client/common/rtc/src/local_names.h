#pragma once
// Names of the form "<name>.local" that browsers put in their host candidates in place of their
// addresses, looked up by us with a one-shot multicast DNS query within a deadline. webrtcbin's
// agent is never given such a name: its own look-up keeps the agent, its thread and its sockets
// alive for as long as the system's resolver takes (20 s where nothing answers), past the end of
// the connection that asked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/types.h"

namespace rtc::detail {

inline constexpr std::chrono::milliseconds kLocalNameDeadline{1000};

// True for a well-formed host name under "local." (labels of letters, digits and hyphens).
bool is_local_name(std::string_view host);

// Calls done once, on the resolver's own thread, with the name's address, or with none when no
// answer came within the deadline (or the query could not be sent). done must be quick.
void resolve_local_name(std::string name, std::chrono::milliseconds deadline,
                        std::function<void(std::optional<IpAddress>)> done);

// The wire forms, apart for the tests: a query for one name (type 1 for A, 28 for AAAA, asking
// for a unicast answer), and the usable address an answer packet gives for the name, if any.
std::vector<std::uint8_t> mdns_query(std::string_view name, std::uint16_t type);
std::optional<IpAddress> mdns_answer_for(std::span<const std::uint8_t> packet, std::string_view name);

}  // namespace rtc::detail
