// The GameStream block's router forwardings against miniupnpd and the scripted gateway in the
// UPnP namespaces: the candidate order, the four leased forwardings, roll-back, no mapping
// without an external address or a gateway, deletion at stop, and a restart during a slow
// router; the control port's host stop deletes its host's forwardings.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "gamestream_host/control_port.h"
#include "gamestream_host/upnp_mapping.h"
#include "platform/net/outbound.h"
#include "runtime/runtime.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"
#include "upnp_netns.h"

namespace gamestream_host {
namespace {

using namespace std::chrono_literals;
using upnp::netns_testing::kHostAddr;

UpnpMappingInput block_zero_input(std::uint64_t generation) {
  UpnpMappingInput in;
  in.local_ipv4 = {10, 251, 0, 100};
  in.tcp_port = 47989;
  in.video_port = 47998;
  in.control_port = 47999;
  in.audio_port = 48000;
  in.generation = generation;
  return in;
}

TEST(UpnpCandidates, StartAtTheSumOfTheLastTwoOctets) {
  struct Case {
    std::array<std::uint8_t, 4> local;
    std::uint16_t first_tcp;
    std::uint16_t second_tcp;
  };
  const Case cases[] = {
      {{192, 168, 1, 10}, 58989, 59989},  // s = 11
      {{10, 0, 0, 16}, 47989, 48989},     // s = 0
      {{10, 251, 0, 100}, 51989, 52989},  // s = 4
      {{10, 0, 200, 255}, 54989, 55989},  // (200 + 255) mod 16 = 7
      {{10, 0, 0, 15}, 62989, 47989},     // block 15, then wraps to 0
  };
  for (const auto& c : cases) {
    UpnpMappingInput in = block_zero_input(0);
    in.local_ipv4 = c.local;
    in.tcp_port = 48989;  // the external block does not follow the bound one
    auto list = upnp_candidates(in);
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list[0][0].external_port, c.first_tcp);
    EXPECT_EQ(list[1][0].external_port, c.second_tcp);
    std::set<std::uint16_t> blocks;
    for (const auto& cand : list) blocks.insert(cand[0].external_port);
    EXPECT_EQ(blocks.size(), 16u);
  }
  auto first = upnp_candidates(block_zero_input(0))[0];
  EXPECT_EQ(port_forwards_text(first),
            "[PortForward { external_port: 51989, internal_port: 47989, protocol: Tcp }, "
            "PortForward { external_port: 51998, internal_port: 47998, protocol: Udp }, "
            "PortForward { external_port: 51999, internal_port: 47999, protocol: Udp }, "
            "PortForward { external_port: 52000, internal_port: 48000, protocol: Udp }]");
}

struct Mapping : upnp::netns_testing::GatewayNetns {
  Mapping() : GatewayNetns("velmora_host::upnp=info,velmora_host::gamestream_host=info,off") {}
  void TearDown() override {
    // Deleting what a run kept talks to the router: from inside the host namespace.
    if (::geteuid() == 0) in_host([] { stop_upnp_port_mapping(); });
    GatewayNetns::TearDown();
  }
  std::vector<std::string> at(logging::Level level) {
    std::vector<std::string> out;
    for (auto& e : cap.sink().events())
      if (e.level == level) out.push_back(e.message);
    return out;
  }
  // The scripted gateway's lines up to (and without) the one starting with `until`.
  std::vector<std::string> gateway_lines_until(const std::string& until) {
    std::vector<std::string> out;
    while (auto l = gateway_proc->read_line(15s)) {
      if (l->rfind(until, 0) == 0) return out;
      if (l->rfind("soap ", 0) != 0) out.push_back(*l);
    }
    ADD_FAILURE() << "no line " << until;
    return out;
  }
  // The gateway's add and delete lines so far, and then its table.
  std::pair<std::vector<std::string>, std::string> gateway_log_and_table() {
    gateway_proc->write_line("list");
    std::vector<std::string> log;
    while (auto l = gateway_proc->read_line(15s)) {
      if (l->rfind("mappings", 0) == 0) return {log, *l};
      if (l->rfind("soap ", 0) != 0) log.push_back(*l);
    }
    ADD_FAILURE() << "the gateway did not list its table";
    return {log, ""};
  }
  std::string gateway_table() { return gateway_log_and_table().second; }
  std::string endpoint_text() {
    auto e = upnp_external_endpoint();
    return e ? e->first + ":" + std::to_string(e->second) : "none";
  }
};

TEST_F(Mapping, MiniupnpdHoldsTheFourLeasedForwardingsUntilStop) {
  start_miniupnpd();
  std::vector<std::string> during, after;
  in_host([&] {
    upnp_port_mapping(block_zero_input(reset_upnp_mapping_state()));
    during = mappings(true);
    stop_upnp_port_mapping();
    after = mappings(true);
  });
  EXPECT_TRUE(UPNP_MAPPING_DONE.load());
  std::set<std::string> maps;
  for (const auto& line : during) {
    std::istringstream f(line);
    std::string idx, proto, map, desc1, desc2, remote;
    long lease = -1;
    f >> idx >> proto >> map >> desc1 >> desc2 >> remote >> lease;
    maps.insert(proto + " " + map);
    EXPECT_NE(line.find("'Velmora Remote'"), std::string::npos) << line;
    EXPECT_GT(lease, 0) << line;
    EXPECT_LE(lease, 3600) << line;
  }
  EXPECT_EQ(maps, (std::set<std::string>{"TCP 51989->10.251.0.100:47989", "UDP 51998->10.251.0.100:47998",
                                         "UDP 51999->10.251.0.100:47999", "UDP 52000->10.251.0.100:48000"}))
      << ::testing::PrintToString(during);
  EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
  auto info = at(logging::Level::Info);
  ASSERT_GE(info.size(), 3u) << ::testing::PrintToString(info);
  EXPECT_EQ(info[0].rfind("UPnP: IGD control endpoint http://10.251.0.1:", 0), 0u) << info[0];
  EXPECT_EQ(info[1],
            "UPnP: atomically mapped external 198.20.0.7 ports [PortForward { external_port: 51989, internal_port: "
            "47989, protocol: Tcp }, PortForward { external_port: 51998, internal_port: 47998, protocol: Udp }, "
            "PortForward { external_port: 51999, internal_port: 47999, protocol: Udp }, PortForward { external_port: "
            "52000, internal_port: 48000, protocol: Udp }] -> 10.251.0.100 (GameStream directly reachable)");
  EXPECT_EQ(info[2], "GameStream UPnP: external 198.20.0.7 nvhttp 51989, all 4 ports mapped atomically");
  EXPECT_TRUE(at(logging::Level::Warn).empty());
}

// The whole host on the namespace's address: its start maps the block on miniupnpd, and the
// control port's stop leaves no forwarding behind, as does a second start and stop. A start of
// the serving host keeps its forwardings and its address.
TEST_F(Mapping, TheHostStopDeletesTheForwardingsOfItsStart) {
  start_miniupnpd();
  // No STUN server here: loopback refuses at once, where a name would wait on DNS.
  test_support::ScopedEnv stun1{platform::net::kStunHost1Env, "127.0.0.1"};
  test_support::ScopedEnv stun2{platform::net::kStunHost2Env, "127.0.0.1"};
  std::vector<std::vector<std::string>> during, after;
  in_host([&] {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    ControlPortHost::Seams seams;
    seams.codec_probe = [] { return std::vector{gpu_pipeline::VideoCodec::H264}; };
    ControlPortHost control(seams);
    for (int round = 0; round < 2; ++round) {
      auto started = rt.block_on(control.start(std::string("Desk")));
      ASSERT_TRUE(started) << started.error();
      ASSERT_TRUE(test_support::eventually([] { return UPNP_MAPPING_DONE.load(); }, 20s));
      // A start of the serving host answers with the address it serves on.
      auto again = rt.block_on(control.start_checked(std::string("Desk")));
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(*started, std::optional<std::string>(kHostAddr));
      EXPECT_EQ(*again, *started);
      during.push_back(mappings(true));
      rt.block_on(control.stop());
      after.push_back(mappings(true));
    }
  });
  ASSERT_EQ(during.size(), 2u);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(during[round].size(), 4u) << round << ::testing::PrintToString(during[round]);
    EXPECT_TRUE(after[round].empty()) << round << ::testing::PrintToString(after[round]);
  }
}

TEST_F(Mapping, ARefusedControlMappingRollsBackVideoThenTcpBeforeTheNextCandidate) {
  start_scripted("10.251.0.1", 51999);
  in_host([&] { upnp_port_mapping(block_zero_input(reset_upnp_mapping_state())); });
  EXPECT_EQ(gateway_lines_until("add 52998"),
            (std::vector<std::string>{"add 51989 TCP 47989", "add 51998 UDP 47998", "add 51999 UDP 47999",
                                      "delete 51998 UDP", "delete 51989 TCP", "add 52989 TCP 47989"}));
  EXPECT_EQ(gateway_table(), "mappings 52989/TCP->47989 52998/UDP->47998 52999/UDP->47999 53000/UDP->48000");
  EXPECT_EQ(endpoint_text(), "198.20.0.9:52989");
  EXPECT_TRUE(UPNP_MAPPING_DONE.load());
  auto info = at(logging::Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "UPnP: AddPortMapping failed for external 51999/Udp -> internal 47999"),
            info.end())
      << ::testing::PrintToString(info);
}

TEST_F(Mapping, AnUnsetExternalAddressSendsNoMapping) {
  start_scripted("10.251.0.1", 0, "", {"--external", "0.0.0.0"});
  in_host([&] { upnp_port_mapping(block_zero_input(reset_upnp_mapping_state())); });
  auto [log, table] = gateway_log_and_table();
  EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
  EXPECT_EQ(table, "mappings ");
  EXPECT_EQ(endpoint_text(), "none");
  EXPECT_TRUE(UPNP_MAPPING_DONE.load());
  auto info = at(logging::Level::Info);
  ASSERT_EQ(info.size(), 2u) << ::testing::PrintToString(info);
  EXPECT_EQ(info[1], "UPnP: GetExternalIPAddress failed");
  EXPECT_EQ(at(logging::Level::Warn),
            (std::vector<std::string>{"GameStream UPnP: no router mapping available. Cross-NAT viewers need a manual "
                                      "port-forward (TCP 47989, UDP 47998/47999/48000)."}));
}

TEST_F(Mapping, NoGatewayAsksForAManualForward) {
  in_host([&] {
    auto in = block_zero_input(reset_upnp_mapping_state());
    in.tcp_port = 48989;
    in.video_port = 48998;
    in.control_port = 48999;
    in.audio_port = 49000;
    upnp_port_mapping(in);
  });
  EXPECT_TRUE(UPNP_MAPPING_DONE.load());
  EXPECT_EQ(endpoint_text(), "none");
  EXPECT_EQ(at(logging::Level::Info), (std::vector<std::string>{"UPnP: no IGD discovered (SSDP, via 10.251.0.100)"}));
  EXPECT_EQ(at(logging::Level::Warn),
            (std::vector<std::string>{"GameStream UPnP: no router mapping available. Cross-NAT viewers need a manual "
                                      "port-forward (TCP 48989, UDP 48998/48999/49000)."}));
}

TEST_F(Mapping, WithoutALocalAddressNoAttemptRunsAndItIsDoneAtOnce) {
  reset_upnp_mapping_state();
  GameStreamPortBlock block;
  start_upnp_port_mapping(std::nullopt, block);
  EXPECT_TRUE(UPNP_MAPPING_STARTED.load());
  EXPECT_TRUE(UPNP_MAPPING_DONE.load());
  reset_upnp_mapping_state();
  start_upnp_port_mapping(std::string("not an address"), block);
  EXPECT_TRUE(UPNP_MAPPING_DONE.load());
}

TEST_F(Mapping, ARestartDuringASlowRouterKeepsOnlyTheNewStartsForwardings) {
  start_scripted("10.251.0.1", 0, "", {"--delay-first", "3"});
  in_host([&] {
    // The first start: its exchange waits on the router's late answer.
    reset_upnp_mapping_state();
    GameStreamPortBlock first;
    start_upnp_port_mapping(kHostAddr, first);
    ASSERT_TRUE(gateway_proc->expect("soap GetExternalIPAddress", 15s));
    // Stop and start again, on another block, while that answer is still out.
    stop_upnp_port_mapping();
    reset_upnp_mapping_state();
    EXPECT_FALSE(UPNP_MAPPING_DONE.load());
    GameStreamPortBlock second;
    second.tcp_port = 48989;
    second.video_port = 48998;
    second.control_port = 48999;
    second.audio_port = 49000;
    start_upnp_port_mapping(kHostAddr, second);
    ASSERT_TRUE(test_support::eventually([] { return UPNP_MAPPING_DONE.load(); }, 20s));
  });
  auto [log, table] = gateway_log_and_table();
  EXPECT_EQ(table, "mappings 51989/TCP->48989 51998/UDP->48998 51999/UDP->48999 52000/UDP->49000");
  EXPECT_EQ(endpoint_text(), "198.20.0.9:51989");
  ASSERT_EQ(kept_upnp_forwards().size(), 4u);
  EXPECT_EQ(kept_upnp_forwards()[0].internal_port, 48989);
  // The first start's attempt mapped nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"add 51989 TCP 48989", "add 51998 UDP 48998", "add 51999 UDP 48999",
                                           "add 52000 UDP 49000"}));
  in_host([&] { stop_upnp_port_mapping(); });
  EXPECT_EQ(gateway_table(), "mappings ");
}

}  // namespace
}  // namespace gamestream_host
