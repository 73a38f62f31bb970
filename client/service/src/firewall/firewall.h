#pragma once
// The inbound firewall rule: an nftables table of our own that accepts the ports the host
// serves (the GameStream TCP and UDP ports of every port block). Recreated on every start.

#include <string>
#include <vector>

namespace platform {
class CommandRunner;
}

namespace firewall {

inline constexpr const char* kLogTarget = "velmora_host::firewall";
inline constexpr const char* kRuleName = "Velmora Remote Host";
inline constexpr const char* kNft = "/usr/sbin/nft";
inline constexpr const char* kTable = "velmora_remote";

// The nft script that creates the table, its input chain and the accept rules.
std::string rule_script();

// Removes an earlier table of ours, then adds the rule set. Never fails towards its caller:
// every problem is logged (an absent nft is one WARN line).
void ensure_inbound_rule(platform::CommandRunner& runner);

}  // namespace firewall
