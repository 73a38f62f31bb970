#pragma once
// Who owns the other end of a loopback TCP connection: the kernel's socket table (sock_diag
// over netlink) names the uid that created the connecting socket.

#include <netinet/in.h>
#include <sys/types.h>

#include "base/result.h"

namespace platform::net {

// The uid owning the TCP socket whose own address is `source` and whose peer is `destination`
// (IPv4, ports in host order inside sockaddr_in as usual: network order). For an accepted
// connection pass the peer's address as `source` and our local address as `destination`.
base::Result<uid_t> tcp_socket_owner(const sockaddr_in& source, const sockaddr_in& destination);

}  // namespace platform::net
