// Router answers: an SSDP datagram, a device description and a SOAP reply, split from one input
// at NUL bytes. Each parser takes any bytes; what it finds keeps to the gateway's rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upnp/upnp.h"
#include "web/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (auto& p : parts) {
    std::size_t nul = in.find('\0');
    p = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  const in_addr gateway = *upnp::parse_ipv4("192.168.1.1");

  std::string_view datagram = parts[0].substr(0, upnp::kMaxDatagram);
  auto location = upnp::answer_location(datagram, gateway);
  if (location) {
    auto url = web::Url::parse(*location);
    if (!url || url->host != "192.168.1.1") std::abort();
  }

  std::string_view description = parts[1].substr(0, upnp::kMaxDescription);
  auto found = upnp::gateway_from_description(description, location ? *location : "http://192.168.1.1:5000/desc.xml");
  if (found) {
    bool known = false;
    for (auto t : upnp::kServiceTypes) known = known || found->service_type == t;
    if (!known) std::abort();
  }

  std::string_view reply = parts[2].substr(0, upnp::kMaxSoapReply);
  for (std::string_view tag : {"NewExternalIPAddress", "errorCode", "s:Body"}) (void)upnp::xml_tag_text(reply, tag);
  (void)upnp::parse_ipv4(reply.substr(0, 64));
  if (upnp::log_excerpt(reply).size() > 256 + 32) std::abort();
  return 0;
}
