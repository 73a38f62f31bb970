#include "platform/net/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace platform::net {
namespace {

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

TcpSocketEntry entry_of(const inet_diag_msg& d) {
  return TcpSocketEntry{static_cast<uid_t>(d.idiag_uid), d.idiag_inode, d.idiag_state};
}

// Sends one request and hands each row to `row` until it returns true (found) or the answer
// ends; a dump's answer spans several datagrams.
base::Result<bool> query(const inet_diag_req_v2& req, bool dump, const std::function<bool(const inet_diag_msg&)>& row) {
  base::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return base::Err(errno_text("sock_diag socket"));
  timeval tv{2, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr hdr;
    inet_diag_req_v2 req;
  } msg{};
  msg.hdr.nlmsg_len = sizeof msg;
  msg.hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.hdr.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  msg.hdr.nlmsg_seq = 1;
  msg.req = req;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return base::Err(errno_text("sock_diag send"));

  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
    if (n < 0) return base::Err(errno_text("sock_diag receive"));
    auto len = static_cast<std::uint32_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == -ENOENT) return false;
        return base::Err(fmt::format("sock_diag: {}", std::strerror(-e->error)));
      }
      if (h->nlmsg_type == NLMSG_DONE) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      if (row(*static_cast<inet_diag_msg*>(NLMSG_DATA(h)))) return true;
    }
    if (!dump) return false;
  }
}

inet_diag_req_v2 tcp_request(std::uint32_t states) {
  inet_diag_req_v2 req{};
  req.sdiag_family = AF_INET;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = states;
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return req;
}

}  // namespace

base::Result<TcpSocketEntry> tcp_socket_entry(const sockaddr_in& source, const sockaddr_in& destination) {
  auto req = tcp_request(~0u);
  req.id.idiag_sport = source.sin_port;
  req.id.idiag_dport = destination.sin_port;
  req.id.idiag_src[0] = source.sin_addr.s_addr;
  req.id.idiag_dst[0] = destination.sin_addr.s_addr;
  std::optional<TcpSocketEntry> found;
  auto r = query(req, false, [&](const inet_diag_msg& d) {
    // The kernel matches the 4-tuple itself; check it again so a stale answer cannot pass.
    if (d.id.idiag_sport != source.sin_port || d.id.idiag_dport != destination.sin_port ||
        d.id.idiag_src[0] != source.sin_addr.s_addr || d.id.idiag_dst[0] != destination.sin_addr.s_addr)
      return false;
    found = entry_of(d);
    return true;
  });
  if (!r) return r.err();
  if (!found) return base::Err("no such TCP socket");
  return *found;
}

bool is_live(const TcpSocketEntry& entry) {
  return entry.inode != 0 && (entry.state == TCP_ESTABLISHED || entry.state == TCP_CLOSE_WAIT);
}

base::Result<uid_t> tcp_socket_owner(const sockaddr_in& source, const sockaddr_in& destination) {
  auto entry = tcp_socket_entry(source, destination);
  if (!entry) return entry.err();
  if (entry->inode == 0) return base::Err("TCP socket no longer held by any process");
  return entry->uid;
}

base::Result<uid_t> tcp_listener_owner(const sockaddr_in& address) {
  std::optional<TcpSocketEntry> found;
  auto r = query(tcp_request(1u << TCP_LISTEN), true, [&](const inet_diag_msg& d) {
    if (d.idiag_state != TCP_LISTEN || d.id.idiag_sport != address.sin_port) return false;
    if (d.id.idiag_src[0] != address.sin_addr.s_addr && d.id.idiag_src[0] != htonl(INADDR_ANY)) return false;
    found = entry_of(d);
    return true;
  });
  if (!r) return r.err();
  if (!found) return base::Err("no TCP listener");
  if (found->inode == 0) return base::Err("TCP listener no longer held by any process");
  return found->uid;
}

base::Status expect_root_listener(const sockaddr_in& address) {
  auto owner = tcp_listener_owner(address);
  if (!owner) return owner.err();
  if (*owner != 0) return base::Err(fmt::format("listener owned by uid {}, not root", *owner));
  return base::ok();
}

}  // namespace platform::net
