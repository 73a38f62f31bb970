#include "upnp/upnp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

#include "base/ascii.h"
#include "base/excerpt.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "logging/log.h"
#include "runtime/core.h"
#include "web/http_client.h"
#include "web/url.h"

namespace upnp {
namespace {

constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoapEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";

using base::iequals;
using base::trim;

// Runs one asynchronous step on a private io_context on this thread. Nothing on a run-time
// worker: blocking there would stall the tasks it drives.
std::optional<std::string> block_on(boost::asio::awaitable<std::optional<std::string>> step) {
  if (runtime::on_runtime_thread()) return std::nullopt;
  try {
    boost::asio::io_context ctx(1);
    std::optional<std::string> out;
    boost::asio::co_spawn(ctx, std::move(step), [&](std::exception_ptr e, std::optional<std::string> v) {
      if (!e) out = std::move(v);
    });
    ctx.run();
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// The LOCATION value of an SSDP answer.
std::optional<std::string> location_of(std::string_view datagram) {
  while (!datagram.empty()) {
    std::size_t lf = datagram.find('\n');
    std::string_view line = datagram.substr(0, lf);
    datagram = lf == std::string_view::npos ? std::string_view() : datagram.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(trim(line.substr(0, colon)), "location")) return std::string(trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

// A plain-http URL whose host is exactly the gateway's dotted address.
bool on_gateway(std::string_view url, in_addr gateway) {
  auto parsed = web::Url::parse(url);
  if (!parsed || parsed->scheme != "http") return false;
  return parsed->host == ipv4_text(gateway);
}

bool has_control_chars(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::optional<in_addr> parse_ipv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return a;
}

std::string ipv4_text(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string log_excerpt(std::string_view router_text) { return base::excerpt(router_text, 256); }

std::string ssdp_search_request() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 2\r\n"
         "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "\r\n";
}

std::optional<std::string> xml_tag_text(std::string_view xml, std::string_view tag) {
  std::string open = "<" + std::string(tag);
  std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t gt = xml.find('>', start + open.size());
  if (gt == std::string_view::npos) return std::nullopt;
  std::string close = "</" + std::string(tag);
  std::size_t end = xml.find(close, gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim(xml.substr(gt + 1, end - gt - 1)));
}

std::optional<IgdGateway> gateway_from_description(std::string_view description, std::string_view description_url) {
  std::size_t scheme = description_url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::size_t slash = description_url.find('/', scheme + 3);
  std::string_view base = description_url.substr(0, slash);
  for (std::string_view type : kServiceTypes) {
    std::size_t at = description.find(type);
    if (at == std::string_view::npos) continue;
    std::size_t open = description.rfind("<service>", at);
    std::size_t begin = open == std::string_view::npos ? 0 : open;
    std::size_t close = description.find("</service>", at);
    std::size_t end = close == std::string_view::npos ? description.size() : close;
    auto control = xml_tag_text(description.substr(begin, end - begin), "controlURL");
    if (!control) continue;
    std::string url;
    if (control->rfind("http", 0) == 0) {
      url = *control;
    } else if (!control->empty() && control->front() == '/') {
      url = std::string(base) + *control;
    } else {
      url = std::string(base) + "/" + *control;
    }
    return IgdGateway{std::move(url), std::string(type)};
  }
  return std::nullopt;
}

std::optional<std::string> answer_location(std::string_view datagram, in_addr gateway) {
  auto location = location_of(base::lossy_utf8(datagram));
  if (!location || !on_gateway(*location, gateway)) return std::nullopt;
  return location;
}

std::optional<IgdGateway> gateway_from_answer(std::string_view datagram, in_addr gateway) {
  auto location = answer_location(datagram, gateway);
  if (!location) return std::nullopt;
  auto description = block_on(http_get(*location));
  if (!description) return std::nullopt;
  auto found = gateway_from_description(*description, *location);
  // A description may point its control endpoint anywhere; only the gateway itself is asked.
  if (!found || !on_gateway(found->control_url, gateway)) return std::nullopt;
  return found;
}

std::optional<IgdGateway> discover_gateway(std::string_view local_ipv4) {
  auto local = parse_ipv4(local_ipv4);
  if (!local) return std::nullopt;
  auto gateway = default_gateway(*local);
  if (!gateway) return std::nullopt;
  DiscoveryTarget target;
  target.gateway = *gateway;
  target.search_address = *parse_ipv4("239.255.255.250");
  return discover_gateway(*local, target);
}

std::optional<IgdGateway> discover_gateway(in_addr local, const DiscoveryTarget& target) {
  base::UniqueFd owned(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!owned) return std::nullopt;
  const int fd = owned.get();
  sockaddr_in bind_addr{};
  bind_addr.sin_family = AF_INET;
  bind_addr.sin_addr = local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0) return std::nullopt;
  unsigned char ttl = 4;
  (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
  ip_mreq join{};
  join.imr_multiaddr = target.search_address;
  join.imr_interface = local;
  (void)::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = target.search_address;
  to.sin_port = htons(target.search_port);
  std::string request = ssdp_search_request();
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(request.size()))
    return std::nullopt;

  char buf[kMaxDatagram];
  for (int counted = 0; counted < 4; ++counted) {
    // A datagram from another sender neither counts nor extends this wait.
    auto deadline = std::chrono::steady_clock::now() + target.receive_timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) return std::nullopt;
      if (from.sin_family != AF_INET || from.sin_addr.s_addr != target.gateway.s_addr) {
        VLOG_DEBUG(kLogTarget, "UPnP: SSDP answer from {} ignored (gateway is {})", ipv4_text(from.sin_addr),
                   ipv4_text(target.gateway));
        continue;
      }
      if (auto gw = gateway_from_answer(std::string_view(buf, static_cast<std::size_t>(n)), target.gateway)) return gw;
      break;
    }
  }
  return std::nullopt;
}

std::string soap_body(std::string_view service_type, std::string_view action,
                      std::initializer_list<std::pair<std::string_view, std::string>> args) {
  std::string out = "<?xml version=\"1.0\"?>";
  out += "<s:Envelope xmlns:s=\"";
  out += kSoapEnvelopeNs;
  out += "\" s:encodingStyle=\"";
  out += kSoapEncodingNs;
  out += "\"><s:Body><u:";
  out += action;
  out += " xmlns:u=\"";
  out += service_type;
  out += "\">";
  for (const auto& [name, value] : args) {
    out += "<";
    out += name;
    out += ">";
    out += value;
    out += "</";
    out += name;
    out += ">";
  }
  out += "</u:";
  out += action;
  out += "></s:Body></s:Envelope>";
  return out;
}

std::string external_ip_body(std::string_view service_type) {
  return soap_body(service_type, "GetExternalIPAddress", {});
}

std::string add_port_mapping_body(std::string_view service_type, std::uint16_t external_port, std::string_view protocol,
                                  std::uint16_t internal_port, std::string_view internal_client,
                                  std::uint32_t lease_seconds) {
  return soap_body(service_type, "AddPortMapping",
                   {{"NewRemoteHost", ""},
                    {"NewExternalPort", std::to_string(external_port)},
                    {"NewProtocol", std::string(protocol)},
                    {"NewInternalPort", std::to_string(internal_port)},
                    {"NewInternalClient", std::string(internal_client)},
                    {"NewEnabled", "1"},
                    {"NewPortMappingDescription", std::string(kMappingDescription)},
                    {"NewLeaseDuration", std::to_string(lease_seconds)}});
}

std::string delete_port_mapping_body(std::string_view service_type, std::uint16_t external_port,
                                     std::string_view protocol) {
  return soap_body(service_type, "DeletePortMapping",
                   {{"NewRemoteHost", ""},
                    {"NewExternalPort", std::to_string(external_port)},
                    {"NewProtocol", std::string(protocol)}});
}

std::optional<std::string> get_external_ip(const IgdGateway& gateway) {
  auto reply = soap_call(gateway, "GetExternalIPAddress", external_ip_body(gateway.service_type));
  if (!reply) return std::nullopt;
  auto ip = xml_tag_text(*reply, "NewExternalIPAddress");
  if (!ip || ip->empty() || *ip == "0.0.0.0") return std::nullopt;
  return ip;
}

std::optional<std::string> soap_call(const IgdGateway& gateway, std::string_view action, std::string_view body) {
  std::string soap_action = "\"" + gateway.service_type + "#" + std::string(action) + "\"";
  return block_on(http_post(gateway.control_url, std::move(soap_action), std::string(body), std::string(action)));
}

boost::asio::awaitable<std::optional<std::string>> http_get(std::string url) {
  web::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.timeout = kHttpTimeout;
  req.max_body = kMaxDescription;
  auto r = co_await web::fetch(std::move(req));
  if (!r) co_return std::nullopt;
  co_return std::move(r->body);
}

boost::asio::awaitable<std::optional<std::string>> http_post(std::string url, std::string soap_action, std::string body,
                                                             std::string action_name) {
  static constexpr std::string_view kContentType = "text/xml; charset=\"utf-8\"";
  if (has_control_chars(soap_action)) co_return std::nullopt;
  web::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.timeout = kHttpTimeout;
  req.max_body = kMaxSoapReply;
  req.headers.push_back({"content-type", std::string(kContentType)});
  req.headers.push_back({"soapaction", std::move(soap_action)});
  req.body = std::move(body);
  auto r = co_await web::fetch(std::move(req));
  if (!r) co_return std::nullopt;
  if (r->status < 200 || r->status > 299) {
    VLOG_DEBUG(kLogTarget, "UPnP {} returned HTTP {}", action_name, web::status_text(r->status));
    co_return std::nullopt;
  }
  co_return std::move(r->body);
}

}  // namespace upnp
