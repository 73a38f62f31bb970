// The UPnP client against real gateways in network namespaces of the test's own: miniupnpd, and
// a scripted gateway that refuses one mapping or answers from the wrong address.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "runtime/runtime.h"
#include "streaming/direct_reach.h"
#include "test_support/scoped_env.h"
#include "upnp/port_mapping.h"
#include "upnp_netns.h"

namespace upnp {
namespace {

using namespace std::chrono_literals;

using netns_testing::kHostAddr;
using netns_testing::kIp;
using netns_testing::run;
using Netns = netns_testing::GatewayNetns;

TEST_F(Netns, MiniupnpdHoldsEightLeasedMappingsWhileHostingAndNoneAfter) {
  start_miniupnpd();
  // Any off-link address routes over the default route; nothing is sent to it.
  test_support::ScopedEnv probe(streaming::kOutboundProbeEnv, "198.51.100.1");
  streaming::DirectReachPtr reach;
  streaming::DirectReachCell cell;
  std::vector<std::string> during, after;
  in_host([&] {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    reach = rt.block_on(cell.get_or_prepare());
    during = mappings();
    rt.block_on(cell.unmap());
    after = mappings();
  });
  ASSERT_TRUE(reach) << ::testing::PrintToString(info());
  EXPECT_EQ(reach->local_ipv4.to_string(), kHostAddr);
  EXPECT_EQ(reach->external_address, "198.20.0.7");
  EXPECT_EQ(reach->ports, (std::vector<std::uint16_t>{47942, 47943, 47944, 47945, 47946, 47947, 47948, 47949}));
  ASSERT_EQ(during.size(), 8u) << ::testing::PrintToString(during);
  std::set<std::string> maps;
  for (std::size_t i = 0; i < during.size(); ++i) {
    std::istringstream f(during[i]);
    std::string idx, proto, map, desc1, desc2, remote;
    long lease = -1;
    f >> idx >> proto >> map >> desc1 >> desc2 >> remote >> lease;
    maps.insert(map);
    EXPECT_NE(during[i].find("'Velmora Remote'"), std::string::npos) << during[i];
    EXPECT_GT(lease, 0) << during[i];
    EXPECT_LE(lease, 3600) << during[i];
  }
  std::set<std::string> expected;
  for (int p = 47942; p <= 47949; ++p) expected.insert(std::to_string(p) + "->" + kHostAddr + ":" + std::to_string(p));
  EXPECT_EQ(maps, expected);
  EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
  EXPECT_EQ(streaming::direct_reach_summary(reach),
            "Direct reachability ready: srflx 198.20.0.7 + host 10.251.0.100 on ports [47942, 47943, 47944, 47945, "
            "47946, 47947, 47948, 47949] (up to 8 viewers)");
}

TEST_F(Netns, MappingsAreRenewedWhileHosting) {
  start_miniupnpd();
  std::optional<MappedPorts> mapped;
  int renewals = 0;
  std::vector<std::string> after;
  in_host([&] {
    mapped = map_streaming_ports({47950}, kHostAddr);
    if (!mapped) return;
    MappingKeeper keeper(*mapped, kHostAddr, 300ms);
    // Each renewal is router round trips, which a starved machine stretches past a fixed window.
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (keeper.renewals() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    renewals = keeper.renewals();
    keeper.stop();
    keeper.stop();  // a second stop does nothing
    after = mappings();
  });
  ASSERT_TRUE(mapped);
  EXPECT_GE(renewals, 2);
  EXPECT_TRUE(after.empty());
}

TEST_F(Netns, ScriptedGatewayRefusingTheThirdLeavesSevenInOrder) {
  start_scripted("10.251.0.1", 47944);
  std::optional<MappedPorts> mapped;
  in_host([&] { mapped = map_streaming_ports({47942, 47943, 47944, 47945, 47946, 47947, 47948, 47949}, kHostAddr); });
  ASSERT_TRUE(mapped) << ::testing::PrintToString(info());
  EXPECT_EQ(mapped->external_address, "198.20.0.9");
  EXPECT_EQ(mapped->ports, (std::vector<std::uint16_t>{47942, 47943, 47945, 47946, 47947, 47948, 47949}));
  EXPECT_EQ(info(), (std::vector<std::string>{
                        "UPnP: IGD control endpoint http://10.251.0.1:" +
                            mapped->gateway.control_url.substr(std::string("http://10.251.0.1:").size()),
                        "UPnP: AddPortMapping failed for port 47944",
                        "UPnP: mapped external 198.20.0.9 ports [47942, 47943, 47945, 47946, 47947, 47948, "
                        "47949]/udp -> 10.251.0.100 (host now directly reachable)"}));
}

TEST_F(Netns, AnAnswerFromAnotherAddressIsIgnored) {
  // A responder on the gateway's second address: a LAN peer posing as the router.
  start_scripted("10.251.0.2", 0);
  std::optional<IgdGateway> found;
  in_host([&] { found = discover_gateway(kHostAddr); });
  EXPECT_FALSE(found) << found->control_url;
}

TEST_F(Netns, AnAnswerFromAnotherAddressNamingTheGatewayIsIgnoredToo) {
  // The description really is served on the gateway's address; only the sender is wrong.
  start_scripted("10.251.0.1", 0, "10.251.0.2");
  std::optional<IgdGateway> found;
  in_host([&] { found = discover_gateway(kHostAddr); });
  EXPECT_FALSE(found) << found->control_url;
}

TEST_F(Netns, NoGatewayGivesOneLineAfterAboutThreeSecondsAndStunOnly) {
  test_support::ScopedEnv probe(streaming::kOutboundProbeEnv, "198.51.100.1");
  streaming::DirectReachPtr reach;
  std::chrono::milliseconds took{};
  in_host([&] {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    streaming::DirectReachCell cell;
    auto t0 = std::chrono::steady_clock::now();
    reach = rt.block_on(cell.get_or_prepare());
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  });
  EXPECT_FALSE(reach);
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6000ms);
  EXPECT_EQ(info(),
            (std::vector<std::string>{"UPnP: no IGD discovered (SSDP, via 10.251.0.100)",
                                      "UPnP unavailable; falling back to STUN-only ICE (works for cone/LAN peers)"}));
  EXPECT_EQ(streaming::direct_reach_summary(reach), "Direct reachability off (UPnP unavailable); STUN-only ICE");
  auto stun = streaming::stun_ice_servers();
  ASSERT_EQ(stun.size(), 1u);
  EXPECT_EQ(stun[0].urls.size(), 2u);
}

}  // namespace
}  // namespace upnp
