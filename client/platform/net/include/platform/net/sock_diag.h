#pragma once
// Who owns the other end of a loopback TCP connection: the kernel's socket table (sock_diag
// over netlink) names the uid that created the connecting socket.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

#include "base/result.h"

namespace platform::net {

// One row of the kernel's TCP table. A socket no process holds any more (closed, orphaned in
// FIN_WAIT or a TIME_WAIT entry) has inode 0 and reports uid 0: its uid names nobody.
struct TcpSocketEntry {
  uid_t uid = 0;
  std::uint64_t inode = 0;
  std::uint8_t state = 0;  // TCP_ESTABLISHED, TCP_CLOSE_WAIT, ... of <netinet/tcp.h>
};

// The row of the TCP socket whose own address is `source` and whose peer is `destination`
// (IPv4, ports in host order inside sockaddr_in as usual: network order), in any state. For an
// accepted connection pass the peer's address as `source` and our local address as `destination`.
base::Result<TcpSocketEntry> tcp_socket_entry(const sockaddr_in& source, const sockaddr_in& destination);

// Still held by a process and still connected both ways or closed only by us: ESTABLISHED or
// CLOSE_WAIT with an inode.
bool is_live(const TcpSocketEntry& entry);

// The uid owning that socket; an error when no process holds it (inode 0), so a socket its owner
// has already closed can never pass for root's.
base::Result<uid_t> tcp_socket_owner(const sockaddr_in& source, const sockaddr_in& destination);

// The owner of the listening TCP socket that takes connections to `address` (bound to that
// address or to 0.0.0.0 on its port); an error when there is none.
base::Result<uid_t> tcp_listener_owner(const sockaddr_in& address);

// For clients of a privileged local port: ok only when the listener on `address` belongs to
// root, so nothing is sent to a port another local user took first.
base::Status expect_root_listener(const sockaddr_in& address);

}  // namespace platform::net
