#include "platform/net/outbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "base/unique_fd.h"

namespace platform::net {
namespace {

std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string outbound_probe_address() { return setting(kOutboundProbeEnv, kDefaultOutboundProbe); }

std::optional<boost::asio::ip::address_v4> outbound_ipv4() {
  in_addr probe{};
  if (::inet_pton(AF_INET, outbound_probe_address().c_str(), &probe) != 1) return std::nullopt;
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = probe;
  to.sin_port = htons(80);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&mine), &len) != 0 || mine.sin_family != AF_INET)
    return std::nullopt;
  return boost::asio::ip::address_v4(ntohl(mine.sin_addr.s_addr));
}

std::string stun_host(int which) {
  const char* env = which == 2 ? kStunHost2Env : kStunHost1Env;
  const char* fallback = which == 2 ? kDefaultStunHost2 : kDefaultStunHost1;
  std::string h = setting(env, fallback);
  if (h.size() > 253) return fallback;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return fallback;
  }
  return h;
}

}  // namespace platform::net
