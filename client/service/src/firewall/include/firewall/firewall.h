#pragma once
// The inbound firewall rule: an nftables table of our own that accepts the ports the host
// serves: the GameStream TCP and UDP ports of every port block, the WebRTC direct-reach UDP
// ports, and the TCP ports the worker admits once bound (the direct file port). Recreated on
// every start.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class CommandRunner;
}

namespace firewall {

inline constexpr const char* kLogTarget = "velmora_host::firewall";
inline constexpr const char* kRuleName = "Velmora Remote Host";
inline constexpr const char* kNft = "/usr/sbin/nft";
inline constexpr const char* kTable = "velmora_remote";

// The direct-reach UDP ports of every host address (eight per slot, the relocated slots last).
inline constexpr int kDirectReachFirst = 47654;
inline constexpr int kDirectReachLast = 48181;
// The named set of TCP ports bound at run time.
inline constexpr const char* kTcpPortSet = "tcp_ports";

// The nft script that creates the table, its input chain, the run-time TCP set and the accept
// rules.
std::string rule_script();

// Adds `port` to the table's TCP set; a missing table or nft is one WARN line, never an error
// towards the caller. Blocks while nft runs.
void admit_tcp_port(platform::CommandRunner& runner, std::uint16_t port);

// Removes an earlier table of ours, then adds the rule set. Never fails towards its caller:
// every problem is logged (an absent nft is one WARN line). Our accept rules decide only within
// our table: a drop in any other table's inbound chains still drops the packet, so success says
// so, and names the other tables that may drop inbound traffic.
void ensure_inbound_rule(platform::CommandRunner& runner);

// Deletes our table, as uninstall does; a table that is not there is no error. Never fails
// towards its caller: a removal or a failure is one log line.
void remove_inbound_rule(platform::CommandRunner& runner);

// The tables of an `nft list ruleset` listing, other than ours, that hook an inbound path
// (input, prerouting, ingress) and can drop there: "inet filter (policy drop)",
// "ip raw (drop rules)".
std::vector<std::string> other_inbound_filters(std::string_view ruleset);

}  // namespace firewall
