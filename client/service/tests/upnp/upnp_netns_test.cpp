// The UPnP client against real gateways in network namespaces of the test's own: miniupnpd, and
// a scripted gateway that refuses one mapping or answers from the wrong address.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "logging/setup.h"
#include "platform/command_runner.h"
#include "runtime/runtime.h"
#include "streaming/direct_reach.h"
#include "test_support/child_process.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "upnp/port_mapping.h"

namespace upnp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIp = "/usr/sbin/ip";
const std::string kHostAddr = "10.251.0.100";

std::string run(std::vector<std::string> argv) {
  platform::SystemRunner r;
  auto out = r.run(argv, {.timeout = 20s});
  if (!out) return "run failed: " + out.error();
  return out->stdout_text + out->stderr_text;
}

// A gateway namespace (LAN 10.251.0.1 and .2, WAN 198.20.0.7 on a veth pair that leads
// nowhere) and a host namespace (10.251.0.100, default route via .1).
struct Netns : ::testing::Test {
  std::string tag = std::to_string(::getpid());
  std::string gw = "vrgw" + tag, host = "vrh" + tag;
  test_support::TempDir tmp{"velmora-upnp"};
  logging::ScopedCapture cap{"velmora_host::upnp=info,velmora_host::streaming=info,off"};

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces";
    std::string a = "vg" + tag, b = "vh" + tag, e0 = "ve" + tag, e1 = "vx" + tag;
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {kIp, "netns", "add", gw},
             {kIp, "netns", "add", host},
             {kIp, "link", "add", a, "type", "veth", "peer", "name", b},
             {kIp, "link", "set", a, "netns", gw},
             {kIp, "link", "set", b, "netns", host},
             {kIp, "-n", gw, "link", "set", "lo", "up"},
             {kIp, "-n", host, "link", "set", "lo", "up"},
             {kIp, "-n", gw, "addr", "add", "10.251.0.1/24", "dev", a},
             {kIp, "-n", gw, "addr", "add", "10.251.0.2/24", "dev", a},
             {kIp, "-n", gw, "link", "set", a, "up"},
             {kIp, "-n", gw, "link", "add", e0, "type", "veth", "peer", "name", e1},
             {kIp, "-n", gw, "addr", "add", "198.20.0.7/24", "dev", e0},
             {kIp, "-n", gw, "link", "set", e0, "up"},
             {kIp, "-n", gw, "link", "set", e1, "up"},
             {kIp, "-n", host, "addr", "add", kHostAddr + "/24", "dev", b},
             {kIp, "-n", host, "link", "set", b, "up"},
             {kIp, "-n", host, "route", "add", "default", "via", "10.251.0.1"},
         }) {
      platform::SystemRunner r;
      auto out = r.run(cmd, {.timeout = 20s});
      if (!out || !out->success()) {
        GTEST_SKIP() << "needs root: cannot set up namespaces (" << cmd[1] << " " << cmd[2] << ": "
                     << (out ? out->stderr_text : out.error()) << ")";
      }
    }
    lan_if = a;
    wan_if = e0;
  }
  void TearDown() override {
    gateway_proc.reset();
    if (::geteuid() != 0) return;
    run({kIp, "netns", "del", gw});
    run({kIp, "netns", "del", host});
  }

  // Runs f on a thread inside the host namespace; threads it starts (a run time's) are there too.
  template <class F>
  void in_host(F f) {
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + host).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      f();
    });
    t.join();
  }

  void start_miniupnpd() {
    auto rules = tmp.path / "rules.nft";
    std::ofstream(rules) << "table inet filter {\n"
                            "  chain miniupnpd { }\n  chain prerouting_miniupnpd { }\n  chain postrouting_miniupnpd { }\n"
                            "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                            "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
                            "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
                            "}\n";
    ASSERT_EQ(run({kIp, "netns", "exec", gw, "/usr/sbin/nft", "-f", rules.string()}), "");
    auto conf = tmp.path / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=" << wan_if << "\nlistening_ip=" << lan_if
                        << "\nport=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                           "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                           "allow 1024-65535 10.251.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    gateway_proc = std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{kIp, "netns", "exec", gw, "/usr/sbin/miniupnpd", "-f", conf.string(), "-d"},
        test_support::ChildOptions{.pipe_stdin = false, .pipe_stdout = true, .quiet_stderr = true});
    // It speaks only on stderr; wait until its HTTP port answers an SSDP search instead.
    for (int i = 0; i < 50; ++i) {
      std::string out = run({kIp, "netns", "exec", host, "/usr/bin/upnpc", "-s"});
      if (out.find("Found") != std::string::npos) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "miniupnpd did not come up";
  }

  void start_scripted(const std::string& bind_ip, int refused, const std::string& reply_ip = "") {
    std::string script = std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/client/service/tests/upnp/scripted_gateway.py";
    gateway_proc = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
        kIp, "netns", "exec", gw, "/usr/bin/python3", script, bind_ip, std::to_string(refused),
        reply_ip.empty() ? bind_ip : reply_ip});
    ASSERT_TRUE(gateway_proc->expect("ready ", 15s)) << "scripted gateway did not start";
  }

  // upnpc -l's mapping lines: "<i> UDP <ext>-><client>:<int> 'desc' '' <lease>".
  std::vector<std::string> mappings() {
    std::string out = run({kIp, "netns", "exec", host, "/usr/bin/upnpc", "-l"});
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.find("->") != std::string::npos && l.find("UDP") != std::string::npos) lines.push_back(l);
    return lines;
  }

  std::vector<std::string> info() {
    std::vector<std::string> out;
    for (auto& e : cap.sink().events())
      if (e.level == logging::Level::Info) out.push_back(e.message);
    return out;
  }

  std::string lan_if, wan_if;
  std::unique_ptr<test_support::ChildProcess> gateway_proc;
};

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
  for (int p = 47942; p <= 47949; ++p)
    expected.insert(std::to_string(p) + "->" + kHostAddr + ":" + std::to_string(p));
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
    std::this_thread::sleep_for(1100ms);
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
  in_host([&] {
    mapped = map_streaming_ports({47942, 47943, 47944, 47945, 47946, 47947, 47948, 47949}, kHostAddr);
  });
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
  EXPECT_EQ(info(), (std::vector<std::string>{
                        "UPnP: no IGD discovered (SSDP, via 10.251.0.100)",
                        "UPnP unavailable; falling back to STUN-only ICE (works for cone/LAN peers)"}));
  EXPECT_EQ(streaming::direct_reach_summary(reach), "Direct reachability off (UPnP unavailable); STUN-only ICE");
  auto stun = streaming::stun_ice_servers();
  ASSERT_EQ(stun.size(), 1u);
  EXPECT_EQ(stun[0].urls.size(), 2u);
}

}  // namespace
}  // namespace upnp
