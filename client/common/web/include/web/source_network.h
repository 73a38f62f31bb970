#pragma once
// The network a peer counts under where a listener shares its places out among sources: one
// machine holds many addresses of its network, so a share per address is no share.

#include <boost/asio/ip/address.hpp>

#include <string>

namespace web {

// Its /24 for IPv4 (also when mapped into IPv6), its /64 for IPv6, as text ("10.1.2.0/24").
std::string source_network(const boost::asio::ip::address& address);

}  // namespace web
