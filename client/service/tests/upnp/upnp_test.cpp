#include "upnp/upnp.h"

#include <gtest/gtest.h>

namespace upnp {
namespace {

TEST(XmlTagText, FirstElementTrimmedPrefixMatchAndMisses) {
  EXPECT_EQ(xml_tag_text("<a><x>\n  one \r\n</x><x>two</x></a>", "x"), "one");
  EXPECT_EQ(xml_tag_text(R"(<controlURL attr="1"> /ctl </controlURL>)", "controlURL"), "/ctl");
  // The name matches as a prefix, in both tags.
  EXPECT_EQ(xml_tag_text("<xy>long</xy>", "x"), "long");
  EXPECT_EQ(xml_tag_text("<x>open", "x"), std::nullopt);
  EXPECT_EQ(xml_tag_text("<x", "x"), std::nullopt);
  EXPECT_EQ(xml_tag_text("<X>a</X>", "x"), std::nullopt);
  EXPECT_EQ(xml_tag_text("<x></x>", "x"), "");
}

TEST(SoapBodies, ExactOneLineForms) {
  const std::string head = R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
                           R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>)";
  const std::string st = "urn:schemas-upnp-org:service:WANIPConnection:1";
  EXPECT_EQ(external_ip_body(st), head + R"(<u:GetExternalIPAddress xmlns:u=")" + st +
                                      R"("></u:GetExternalIPAddress></s:Body></s:Envelope>)");
  EXPECT_EQ(
      add_port_mapping_body(st, 47942, "UDP", 47942, "10.0.0.5", 3600),
      head + R"(<u:AddPortMapping xmlns:u=")" + st +
          R"("><NewRemoteHost></NewRemoteHost><NewExternalPort>47942</NewExternalPort><NewProtocol>UDP</NewProtocol>)"
          R"(<NewInternalPort>47942</NewInternalPort><NewInternalClient>10.0.0.5</NewInternalClient>)"
          R"(<NewEnabled>1</NewEnabled><NewPortMappingDescription>Velmora Remote</NewPortMappingDescription>)"
          R"(<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>)");
  EXPECT_EQ(
      delete_port_mapping_body(st, 48000, "TCP"),
      head + R"(<u:DeletePortMapping xmlns:u=")" + st +
          R"("><NewRemoteHost></NewRemoteHost><NewExternalPort>48000</NewExternalPort><NewProtocol>TCP</NewProtocol>)"
          R"(</u:DeletePortMapping></s:Body></s:Envelope>)");
  EXPECT_EQ(ssdp_search_request().size(), 137u);
}

std::string service(std::string_view type, std::string_view control) {
  return "<service><serviceType>" + std::string(type) + "</serviceType><controlURL>" + std::string(control) +
         "</controlURL></service>";
}

TEST(Description, ServicePreferenceAndControlUrlForms) {
  const std::string v1(kServiceTypes[1]), v2(kServiceTypes[0]), ppp(kServiceTypes[2]);
  const std::string url = "http://10.0.0.1:5000/rootDesc.xml";
  struct Case {
    std::string desc;
    std::string type, control;
  } cases[] = {
      {service(v1, "/ctl/1") + service(v2, "/ctl/2"), v2, "http://10.0.0.1:5000/ctl/2"},
      {service(v2, "/ctl/2") + service(v1, "/ctl/1"), v2, "http://10.0.0.1:5000/ctl/2"},
      {service(ppp, "ppp"), ppp, "http://10.0.0.1:5000/ppp"},
      {service(v1, "http://10.0.0.1:6000/c"), v1, "http://10.0.0.1:6000/c"},
      {service(v1, ""), v1, "http://10.0.0.1:5000/"},
      // A preferred type without a control URL gives way to the next.
      {"<service><serviceType>" + v2 + "</serviceType></service>" + service(v1, "/c1"), v1, "http://10.0.0.1:5000/c1"},
  };
  for (const auto& c : cases) {
    auto gw = gateway_from_description(c.desc, url);
    ASSERT_TRUE(gw) << c.desc;
    EXPECT_EQ(gw->service_type, c.type) << c.desc;
    EXPECT_EQ(gw->control_url, c.control) << c.desc;
  }
  EXPECT_FALSE(gateway_from_description("<root/>", url));
  EXPECT_FALSE(gateway_from_description(service(v1, "/c"), "no-scheme"));
}

TEST(GatewayFromAnswer, LocationMustBeOnTheGateway) {
  in_addr gw = *parse_ipv4("127.0.0.1");
  // Nothing listens there: these fail at the address check, before any fetch is tried.
  EXPECT_FALSE(gateway_from_answer("HTTP/1.1 200 OK\r\nST: x\r\n\r\n", gw));
  EXPECT_FALSE(gateway_from_answer("HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.2:1/d.xml\r\n\r\n", gw));
  EXPECT_FALSE(gateway_from_answer("HTTP/1.1 200 OK\r\nLocation: https://127.0.0.1:1/d.xml\r\n\r\n", gw));
  EXPECT_FALSE(gateway_from_answer("HTTP/1.1 200 OK\r\nlocation: http://127.0.0.1.evil:1/d.xml\r\n\r\n", gw));
}

}  // namespace
}  // namespace upnp
