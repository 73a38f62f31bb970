#include "streaming/direct_reach.h"

#include <gtest/gtest.h>

#include "firewall/firewall.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "logging/setup.h"
#include "runtime/runtime.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"

namespace streaming {
namespace {

using boost::asio::ip::make_address_v4;

TEST(DirectReachPorts, BasePortTable) {
  struct Case {
    const char* local;
    std::uint16_t base;
  } cases[] = {
      {"192.168.1.100", 47942},
      {"10.0.0.64", 47654},
      {"10.0.0.0", 47654},
      {"10.0.0.63", 48158},
      {"10.0.0.255", 48158},
      {"10.0.0.1", 47662},
      {"172.16.5.42", 47990},
      // The two slots whose block would hold a GameStream port move past the regular range.
      {"192.168.1.41", 48166},
      {"192.168.1.105", 48166},
      {"192.168.1.43", 48174},
      {"192.168.1.235", 48174},
  };
  for (const auto& c : cases) {
    auto local = make_address_v4(c.local);
    EXPECT_EQ(direct_reach_base_port(local), c.base) << c.local;
    auto ports = direct_reach_ports(local);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ports[i], c.base + i) << c.local;
  }
}

TEST(DirectReachPorts, NoSlotTouchesAGameStreamPortAndNoTwoSlotsShareAPort) {
  std::set<std::uint16_t> seen;
  for (int d = 0; d < 64; ++d) {
    auto ports = direct_reach_ports(make_address_v4("10.1.2." + std::to_string(d)));
    for (auto p : ports) {
      EXPECT_FALSE(is_gamestream_port(p)) << "slot " << d << " port " << p;
      EXPECT_TRUE(seen.insert(p).second) << "slot " << d << " port " << p;
      // The firewall table opens exactly this range for them.
      EXPECT_GE(p, firewall::kDirectReachFirst) << "slot " << d;
      EXPECT_LE(p, firewall::kDirectReachLast) << "slot " << d;
    }
  }
  EXPECT_EQ(*seen.begin(), firewall::kDirectReachFirst);
  EXPECT_EQ(*seen.rbegin(), firewall::kDirectReachLast);
  // The rule itself: both ends of each block, for all 16 blocks.
  for (int k = 0; k < 16; ++k) {
    for (int p : {47989, 47998, 47999, 48000})
      EXPECT_TRUE(is_gamestream_port(static_cast<std::uint16_t>(p + 1000 * k)));
    for (int p : {47988, 47990, 47997, 48001})
      EXPECT_FALSE(is_gamestream_port(static_cast<std::uint16_t>(p + 1000 * k)));
  }
}

DirectReach reach_with(std::vector<std::uint16_t> ports) {
  DirectReach r;
  r.external_address = "198.51.100.7";
  r.ports = std::move(ports);
  r.local_ipv4 = make_address_v4("10.0.0.100");
  return r;
}

// Ports of the regular range that nothing on this machine holds right now.
std::vector<std::uint16_t> free_ports(int n) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t p = 47654; p < 48166 && static_cast<int>(out.size()) < n; ++p) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) out.push_back(p);
    ::close(fd);
  }
  return out;
}

struct Leases : ::testing::Test {
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  DirectReachLeaseSet leases;
  std::optional<std::uint16_t> lease(const DirectReach& r) { return rt.block_on(lease_direct_reach_port(leases, r)); }
  void release(std::uint16_t p) { rt.block_on(release_direct_reach_port(leases, p)); }
};

TEST_F(Leases, LowestFreeInListOrderReleasedReusedFirstExhaustionGivesNone) {
  auto ports = free_ports(3);
  ASSERT_EQ(ports.size(), 3u);
  // List order, not numeric order, decides.
  auto r = reach_with({ports[2], ports[0], ports[1]});
  EXPECT_EQ(lease(r), ports[2]);
  EXPECT_EQ(lease(r), ports[0]);
  EXPECT_EQ(lease(r), ports[1]);
  EXPECT_EQ(lease(r), std::nullopt);
  release(ports[0]);
  EXPECT_EQ(lease(r), ports[0]);
  release(ports[2]);
  release(ports[1]);
  EXPECT_EQ(lease(r), ports[2]);
  EXPECT_EQ(lease(r), ports[1]);
  EXPECT_EQ(lease(reach_with({})), std::nullopt);
}

TEST_F(Leases, APortInUseOnThisHostIsSkippedAndNotMarkedLeased) {
  auto ports = free_ports(2);
  ASSERT_EQ(ports.size(), 2u);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ports[0]);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto r = reach_with({ports[0], ports[1]});
  EXPECT_EQ(lease(r), ports[1]);
  EXPECT_EQ(lease(r), std::nullopt);
  ::close(fd);
  // Once the other holder lets go, the port can be leased.
  EXPECT_EQ(lease(r), ports[0]);
}

TEST(StunServers, TwoUrlsFromTheSettingsPortAndOrderFixed) {
  {
    test_support::ScopedEnv a(kStunHost1Env, std::nullopt), b(kStunHost2Env, std::nullopt);
    auto s = stun_ice_servers();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].urls, (std::vector<std::string>{std::string("stun:") + kDefaultStunHost1 + ":19302",
                                                   std::string("stun:") + kDefaultStunHost2 + ":19302"}));
    EXPECT_EQ(s[0].username, "");
    EXPECT_EQ(s[0].credential, "");
  }
  test_support::ScopedEnv a(kStunHost1Env, "stun-a.example"), b(kStunHost2Env, "bad host\r\nx");
  auto s = stun_ice_servers();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].urls, (std::vector<std::string>{"stun:stun-a.example:19302",
                                                 std::string("stun:") + kDefaultStunHost2 + ":19302"}));
}

TEST(LocalOutboundIpv4, RefusesLoopbackAndBadProbes) {
  // A loopback probe routes over lo: the local address is 127.0.0.1, which is refused.
  test_support::ScopedEnv probe(kOutboundProbeEnv, "127.0.0.1");
  EXPECT_EQ(local_outbound_ipv4(), std::nullopt);
  test_support::ScopedEnv bad(kOutboundProbeEnv, "not an address");
  EXPECT_EQ(local_outbound_ipv4(), std::nullopt);
}

struct Cell : ::testing::Test {
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 4}};
  logging::ScopedCapture cap{"trace"};
  std::vector<std::string> info_lines() {
    std::vector<std::string> out;
    for (auto& e : cap.sink().events())
      if (e.level == logging::Level::Info && e.target == kDirectReachLogTarget) out.push_back(e.message);
    return out;
  }
};

TEST_F(Cell, OnePreparationForConcurrentCallersAndTheOutcomeIsKept) {
  DirectReachCell cell;
  std::atomic<int> jobs{0};
  std::vector<std::uint16_t> asked;
  DirectReachSteps steps;
  steps.local_ipv4 = [] { return make_address_v4("192.168.1.100"); };
  steps.map_ports = [&](std::vector<std::uint16_t> ports, std::string local) -> std::optional<upnp::MappedPorts> {
    ++jobs;
    asked = ports;
    EXPECT_EQ(local, "192.168.1.100");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return upnp::MappedPorts{"198.51.100.7", {47943, 47946}, {}};
  };
  auto a = rt.spawn(cell.get_or_prepare(steps));
  auto b = rt.spawn(cell.get_or_prepare(steps));
  auto ra = rt.block_on(a.join());
  auto rb = rt.block_on(b.join());
  ASSERT_TRUE(ra.ok() && rb.ok());
  ASSERT_TRUE(*ra);
  EXPECT_EQ(ra->get(), rb->get());
  EXPECT_EQ(jobs.load(), 1);
  EXPECT_EQ(asked, (std::vector<std::uint16_t>{47942, 47943, 47944, 47945, 47946, 47947, 47948, 47949}));
  EXPECT_EQ((*ra)->ports, (std::vector<std::uint16_t>{47943, 47946}));
  EXPECT_EQ(
      direct_reach_summary(*ra),
      "Direct reachability ready: srflx 198.51.100.7 + host 192.168.1.100 on ports [47943, 47946] (up to 2 viewers)");
  rt.block_on(cell.get_or_prepare(steps));
  EXPECT_EQ(jobs.load(), 1);
  // With two ports, a third concurrent viewer gets no lease.
  DirectReachLeaseSet leases;
  DirectReach two = reach_with(free_ports(2));
  ASSERT_EQ(two.ports.size(), 2u);
  int leased = 0;
  for (int i = 0; i < 3; ++i)
    if (rt.block_on(lease_direct_reach_port(leases, two))) ++leased;
  EXPECT_EQ(leased, 2);
}

TEST_F(Cell, NoneIsKeptTooAndLoggedOnce) {
  DirectReachCell cell;
  std::atomic<int> jobs{0};
  DirectReachSteps steps;
  steps.local_ipv4 = [] { return make_address_v4("10.0.0.5"); };
  steps.map_ports = [&](std::vector<std::uint16_t>, std::string) -> std::optional<upnp::MappedPorts> {
    ++jobs;
    return std::nullopt;
  };
  EXPECT_EQ(rt.block_on(cell.get_or_prepare(steps)), nullptr);
  EXPECT_EQ(rt.block_on(cell.get_or_prepare(steps)), nullptr);
  EXPECT_EQ(jobs.load(), 1);
  EXPECT_EQ(info_lines(),
            (std::vector<std::string>{"UPnP unavailable; falling back to STUN-only ICE (works for cone/LAN peers)"}));
  EXPECT_EQ(direct_reach_summary(nullptr), "Direct reachability off (UPnP unavailable); STUN-only ICE");
}

TEST_F(Cell, NoLocalAddressSkipsUpnpAndAThrowingJobCountsAsNone) {
  DirectReachCell skipped;
  DirectReachSteps none;
  none.local_ipv4 = [] { return std::optional<boost::asio::ip::address_v4>(); };
  none.map_ports = [](std::vector<std::uint16_t>, std::string) -> std::optional<upnp::MappedPorts> {
    ADD_FAILURE() << "no job without an address";
    return std::nullopt;
  };
  EXPECT_EQ(rt.block_on(skipped.get_or_prepare(none)), nullptr);
  DirectReachCell failed;
  DirectReachSteps throws;
  throws.local_ipv4 = [] { return make_address_v4("10.0.0.5"); };
  throws.map_ports = [](std::vector<std::uint16_t>, std::string) -> std::optional<upnp::MappedPorts> {
    throw std::runtime_error("job broke");
  };
  EXPECT_EQ(rt.block_on(failed.get_or_prepare(throws)), nullptr);
  EXPECT_EQ(info_lines(),
            (std::vector<std::string>{"UPnP skipped: no private IPv4 found",
                                      "UPnP unavailable; falling back to STUN-only ICE (works for cone/LAN peers)"}));
}

TEST_F(Cell, AnAbandonedPreparationLeavesTheCellEmpty) {
  DirectReachCell cell;
  std::atomic<int> jobs{0};
  DirectReachSteps slow;
  slow.local_ipv4 = [] { return make_address_v4("10.0.0.5"); };
  slow.map_ports = [&](std::vector<std::uint16_t>, std::string) -> std::optional<upnp::MappedPorts> {
    ++jobs;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::nullopt;
  };
  auto first = rt.spawn(cell.get_or_prepare(slow));
  ASSERT_TRUE(test_support::eventually([&] { return jobs.load() > 0; }));
  first.abort();
  (void)rt.block_on(first.join());
  EXPECT_EQ(rt.block_on(cell.peek()), std::nullopt);
  DirectReachSteps fails = slow;
  fails.map_ports = [&](std::vector<std::uint16_t>, std::string) -> std::optional<upnp::MappedPorts> {
    ++jobs;
    return std::nullopt;
  };
  EXPECT_EQ(rt.block_on(cell.get_or_prepare(fails)), nullptr);
  EXPECT_EQ(jobs.load(), 2);
  auto kept = rt.block_on(cell.peek());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, nullptr);
}

}  // namespace
}  // namespace streaming
