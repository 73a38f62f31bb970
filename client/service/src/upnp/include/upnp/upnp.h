#pragma once
// A small client of the home router's UPnP Internet Gateway Device: SSDP discovery, the device
// description over HTTP and SOAP 1.1 actions on the WAN connection service.
//
// discover_gateway, get_external_ip and soap_call block the calling thread (each HTTP exchange
// runs on a private single-threaded io_context): call them from a plain thread or the blocking
// pool, never from a run-time worker, where they give nothing at once.
//
// Answers count only from the default gateway of the interface searched on: SSDP datagrams from
// any other sender, and a LOCATION or control URL on any other host, are ignored. Datagrams,
// descriptions and SOAP replies have bounded sizes.

#include <netinet/in.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upnp {

inline constexpr std::string_view kLogTarget = "velmora_host::upnp";
inline constexpr std::string_view kMappingDescription = "Velmora Remote";

// The service types a gateway may offer, in order of preference.
inline constexpr std::string_view kServiceTypes[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

struct IgdGateway {
  std::string control_url;   // absolute URL of the chosen service's control endpoint
  std::string service_type;  // one of kServiceTypes
};

// Bounds of what the router may send.
inline constexpr std::size_t kMaxDatagram = 2048;
inline constexpr std::size_t kMaxDescription = 256 * 1024;
inline constexpr std::size_t kMaxSoapReply = 64 * 1024;
inline constexpr std::chrono::milliseconds kHttpTimeout{5000};

// Where a discovery searches and whose answers it takes.
struct DiscoveryTarget {
  in_addr gateway{};         // the only sender and LOCATION host accepted
  in_addr search_address{};  // 239.255.255.250 normally
  std::uint16_t search_port = 1900;
  std::chrono::milliseconds receive_timeout{3000};
};

// The default IPv4 gateway of the calling thread's network namespace, preferring the route on
// the interface that holds `local` (from /proc/thread-self/net/route).
std::optional<in_addr> default_gateway(in_addr local);

// "1.2.3.4" as an address; nothing for any other form.
std::optional<in_addr> parse_ipv4(std::string_view text);
std::string ipv4_text(in_addr a);

// The 137-byte M-SEARCH request for an Internet Gateway Device.
std::string ssdp_search_request();

// Searches on `local_ipv4` (dotted form) and takes answers only from its default gateway.
std::optional<IgdGateway> discover_gateway(std::string_view local_ipv4);
// The same with an explicit target (the tests point it at their own responder).
std::optional<IgdGateway> discover_gateway(in_addr local, const DiscoveryTarget& target);

// The gateway from one SSDP answer: its LOCATION fetched and the description searched. Nothing
// when the answer has no LOCATION, the LOCATION or control URL is not on `gateway`, or the
// description offers none of the service types with a control URL.
std::optional<IgdGateway> gateway_from_answer(std::string_view datagram, in_addr gateway);
// The LOCATION of one SSDP answer when it is a plain-http URL on `gateway`'s address.
std::optional<std::string> answer_location(std::string_view datagram, in_addr gateway);
// The service choice and control URL of a fetched description (no host check here).
std::optional<IgdGateway> gateway_from_description(std::string_view description, std::string_view description_url);

std::optional<std::string> get_external_ip(const IgdGateway& gateway);
// The reply body of a 2xx answer to the action, or nothing.
std::optional<std::string> soap_call(const IgdGateway& gateway, std::string_view action, std::string_view body);

// SOAP request bodies (one line, no whitespace between elements).
std::string soap_body(std::string_view service_type, std::string_view action,
                      std::initializer_list<std::pair<std::string_view, std::string>> args);
std::string external_ip_body(std::string_view service_type);
std::string add_port_mapping_body(std::string_view service_type, std::uint16_t external_port, std::string_view protocol,
                                  std::uint16_t internal_port, std::string_view internal_client,
                                  std::uint32_t lease_seconds);
std::string delete_port_mapping_body(std::string_view service_type, std::uint16_t external_port,
                                     std::string_view protocol);

// Trimmed text of the first element named `tag` (prefix match on the name, no namespaces).
std::optional<std::string> xml_tag_text(std::string_view xml, std::string_view tag);

// The inner asynchronous steps. http_get returns the body whatever the status; http_post only
// a 2xx reply's body, logging other statuses at DEBUG.
boost::asio::awaitable<std::optional<std::string>> http_get(std::string url);
boost::asio::awaitable<std::optional<std::string>> http_post(std::string url, std::string soap_action, std::string body,
                                                             std::string action_name);

// Router text for a log line: cut to a bounded excerpt (the log formatter escapes controls).
std::string log_excerpt(std::string_view router_text);

}  // namespace upnp
