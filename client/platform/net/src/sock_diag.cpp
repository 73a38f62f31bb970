#include "platform/net/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace platform::net {
namespace {

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

base::Result<uid_t> tcp_socket_owner(const sockaddr_in& source, const sockaddr_in& destination) {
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
  msg.hdr.nlmsg_flags = NLM_F_REQUEST;
  msg.hdr.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = source.sin_port;
  msg.req.id.idiag_dport = destination.sin_port;
  msg.req.id.idiag_src[0] = source.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = destination.sin_addr.s_addr;
  msg.req.id.idiag_if = 0;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return base::Err(errno_text("sock_diag send"));

  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
  if (n < 0) return base::Err(errno_text("sock_diag receive"));
  auto len = static_cast<std::uint32_t>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == -ENOENT) return base::Err("no such TCP socket");
      return base::Err(fmt::format("sock_diag: {}", std::strerror(-e->error)));
    }
    if (h->nlmsg_type == NLMSG_DONE) break;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel matches the 4-tuple itself; check it again so a stale answer cannot pass.
    if (d->id.idiag_sport != source.sin_port || d->id.idiag_dport != destination.sin_port ||
        d->id.idiag_src[0] != source.sin_addr.s_addr || d->id.idiag_dst[0] != destination.sin_addr.s_addr)
      continue;
    return static_cast<uid_t>(d->idiag_uid);
  }
  return base::Err("no such TCP socket");
}

}  // namespace platform::net
