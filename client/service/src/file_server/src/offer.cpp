#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/unique_fd.h"
#include "file_server/file_server.h"
#include "logging/log.h"
#include "messages/writer.h"
#include <boost/asio/ip/address_v4.hpp>

// From streaming/direct_reach.h, whose DirectReachLeases clashes with service.h's own.
namespace streaming {
std::optional<boost::asio::ip::address_v4> local_outbound_ipv4();
}

namespace file_server {
namespace {

using boost::asio::ip::address_v4;

bool in(const address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

bool worth_offering(const address_v4& a) {
  return !(in(a, 0x7F000000, 8) || in(a, 0xA9FE0000, 16) || in(a, 0xE0000000, 4) || a.to_uint() == 0 ||
           a.to_uint() == 0xFFFFFFFF || in(a, 0xC0000200, 24) || in(a, 0xC6336400, 24) || in(a, 0xCB007100, 24));
}

std::vector<address_v4> host_name_addresses() {
  std::vector<address_v4> out;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, "0", &hints, &res) != 0) return out;
  for (auto* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    out.emplace_back(ntohl(sin->sin_addr.s_addr));
  }
  ::freeaddrinfo(res);
  return out;
}

bool bind_probe(const address_v4& a) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(a.to_uint());
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
}

}  // namespace

AddressSources system_address_sources() {
  return AddressSources{[] { return streaming::local_outbound_ipv4(); }, host_name_addresses, bind_probe};
}

std::vector<std::string> advertised_addresses(const AddressSources& src) {
  std::vector<address_v4> candidates;
  if (src.outbound) {
    if (auto a = src.outbound()) candidates.push_back(*a);
  }
  if (src.host_name) {
    auto more = src.host_name();
    candidates.insert(candidates.end(), more.begin(), more.end());
  }
  std::vector<address_v4> kept;
  for (const auto& a : candidates) {
    if (!worth_offering(a) || std::find(kept.begin(), kept.end(), a) != kept.end()) continue;
    kept.push_back(a);
  }
  std::vector<std::string> out;
  for (const auto& a : kept) {
    if (!src.bindable || src.bindable(a)) out.push_back(a.to_string());
  }
  if (out.empty()) VLOG_WARN(kLogTarget, "file-server: no bindable LAN IPv4 to advertise for the direct TCP path");
  return out;
}

std::optional<std::string> build_tcp_transfer_info(std::string_view holder) {
  auto ep = advertised_endpoint(holder);
  if (!ep) return std::nullopt;
  messages::Array addresses;
  for (auto& a : advertised_addresses()) addresses.emplace_back(std::move(a));
  auto v = messages::Value::object();
  v.set("addresses", messages::Value(std::move(addresses)));
  v.set("file_peer_connection_id", "file");
  v.set("file_peer_data_channel", "file-bulk");
  v.set("file_peer_supported", true);
  v.set("max_transfer_bytes", file_transfer::kMaxTransferBytes);
  v.set("port", static_cast<std::uint64_t>(ep->port));
  v.set("token", ep->token);
  v.set("type", "tcp_transfer_info");
  return messages::to_json(v);
}

}  // namespace file_server
