#pragma once
// The addresses this machine can offer a peer: those of interfaces that are up, other than
// loopback and link-local ones (getifaddrs).

#include <string>
#include <vector>

namespace platform::net {

// As text ("192.0.2.2", "fd00::2"), in the kernel's order; empty on a machine whose only
// interface is loopback.
std::vector<std::string> offerable_addresses();

}  // namespace platform::net
