// Registration addresses from a GameStream host published in the process-wide slot.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "signaling/registration.h"

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

namespace signaling {
namespace {

using gamestream_host::GameStreamHost;

class RegistrationTest : public ::testing::Test {
 public:
  RegistrationTest() {
    host->ready->store(true);
    host->tls_identity = std::make_shared<gamestream_host::TlsIdentity>(gamestream_host::TlsIdentity{"ab12"});
    host->udp_network = std::make_shared<gamestream_host::GameStreamPortBlock>();
    gamestream_host::publish_current_host(host);
    set_local_outbound_ipv4_source([this] { return local; });
  }
  ~RegistrationTest() override {
    gamestream_host::publish_current_host(nullptr);
    gamestream_host::set_upnp_external_endpoint(std::nullopt);
    gamestream_host::UPNP_MAPPING_STARTED = false;
    gamestream_host::UPNP_MAPPING_DONE = false;
    set_local_outbound_ipv4_source(nullptr);
  }
  void reflexive(gamestream_host::MediaPort& p, const char* addr, unsigned short port) {
    std::lock_guard l(p.reflexive->mu);
    p.reflexive->address = gamestream_host::SocketAddress(ip::make_address(addr), port);
  }
  std::optional<gamestream_host::Registration> collect() { return rt.block_on(collect_registration_addresses()); }

  base::PausedClock clock;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<GameStreamHost> host = std::make_shared<GameStreamHost>();
  std::optional<ip::address_v4> local = ip::make_address_v4("192.168.1.20");
};

TEST_F(RegistrationTest, ExternalEndpointFirstThenLocalWithReflexiveCandidatesInFront) {
  auto& block = *host->udp_network;
  block.offset = 1000;
  block.tcp_port = 48989;
  gamestream_host::set_upnp_external_endpoint(std::make_pair(std::string("203.0.113.5"), std::uint16_t{50989}));
  reflexive(block.video, "203.0.113.5", 40000);
  reflexive(block.audio, "203.0.113.5", 40002);
  reflexive(block.control, "2001:db8::1", 40001);

  auto r = collect();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, 47989) << "the base port, whatever block is in use";
  EXPECT_EQ(r->certificate_sha256, "ab12");
  EXPECT_EQ(r->addresses, (std::vector<std::string>{"203.0.113.5:50989", "192.168.1.20:48989"}));
  EXPECT_EQ(r->udp_candidates.video,
            (std::vector<std::string>{"203.0.113.5:40000", "203.0.113.5:50998", "192.168.1.20:48998"}));
  EXPECT_EQ(r->udp_candidates.audio,
            (std::vector<std::string>{"203.0.113.5:40002", "203.0.113.5:51000", "192.168.1.20:49000"}));
  EXPECT_EQ(r->udp_candidates.control,
            (std::vector<std::string>{"[2001:db8::1]:40001", "203.0.113.5:50999", "192.168.1.20:48999"}));
}

TEST_F(RegistrationTest, RepeatedEndpointsListTwiceButCandidatesOnce) {
  auto& block = *host->udp_network;
  gamestream_host::set_upnp_external_endpoint(std::make_pair(std::string("192.168.1.20"), std::uint16_t{47989}));
  reflexive(block.video, "192.168.1.20", 47998);
  reflexive(block.audio, "192.168.1.20", 48000);
  reflexive(block.control, "192.168.1.20", 47999);
  auto r = collect();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->addresses, (std::vector<std::string>{"192.168.1.20:47989", "192.168.1.20:47989"}));
  EXPECT_EQ(r->udp_candidates.video, (std::vector<std::string>{"192.168.1.20:47998"}));
  EXPECT_EQ(r->udp_candidates.control, (std::vector<std::string>{"192.168.1.20:47999"}));
}

TEST_F(RegistrationTest, PartialReflexiveAndUnusablePortsOnlyShortenTheLists) {
  auto& block = *host->udp_network;
  gamestream_host::set_upnp_external_endpoint(std::make_pair(std::string("203.0.113.5"), std::uint16_t{443}));
  reflexive(block.video, "203.0.113.5", 40000);
  reflexive(block.audio, "203.0.113.5", 40002);  // no control cell: no reflexive triple
  auto r = collect();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->addresses.size(), 2u);
  EXPECT_EQ(r->udp_candidates.video, (std::vector<std::string>{"192.168.1.20:47998"}));
}

TEST_F(RegistrationTest, MissingMembersGiveNone) {
  struct Case {
    const char* what;
    std::function<void(RegistrationTest&)> spoil;
  };
  std::vector<Case> cases = {
      {"no host", [](RegistrationTest&) { gamestream_host::publish_current_host(nullptr); }},
      {"not ready", [](RegistrationTest& t) { t.host->ready->store(false); }},
      {"no IPv4", [](RegistrationTest& t) { t.local.reset(); }},
      {"no certificate", [](RegistrationTest& t) { t.host->tls_identity.reset(); }},
      {"no network", [](RegistrationTest& t) { t.host->udp_network.reset(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegistrationTest& t = *this;
    auto saved_tls = host->tls_identity;
    auto saved_net = host->udp_network;
    c.spoil(t);
    EXPECT_FALSE(collect());
    gamestream_host::publish_current_host(host);
    host->ready->store(true);
    host->tls_identity = saved_tls;
    host->udp_network = saved_net;
    local = ip::make_address_v4("192.168.1.20");
  }
  EXPECT_TRUE(collect());
}

TEST_F(RegistrationTest, WaitsForARouterMappingInProgressAtMostFiveSeconds) {
  gamestream_host::UPNP_MAPPING_STARTED = true;
  auto h = rt.spawn(collect_registration_addresses());
  runtime::testing::advance(rt, 4975ms);
  EXPECT_FALSE(h.is_finished());
  runtime::testing::advance(rt, 50ms);
  ASSERT_TRUE(h.is_finished());
  EXPECT_TRUE(*rt.block_on(h.join()));

  // A mapping that finishes ends the wait at the next 25 ms step.
  auto h2 = rt.spawn(collect_registration_addresses());
  runtime::testing::advance(rt, 1s);
  EXPECT_FALSE(h2.is_finished());
  gamestream_host::UPNP_MAPPING_DONE = true;
  runtime::testing::advance(rt, 25ms);
  EXPECT_TRUE(h2.is_finished());

  // Without a ready host there is no wait at all.
  gamestream_host::UPNP_MAPPING_DONE = false;
  host->ready->store(false);
  auto h3 = rt.spawn(collect_registration_addresses());
  runtime::testing::settle(rt);
  ASSERT_TRUE(h3.is_finished());
  EXPECT_FALSE(*rt.block_on(h3.join()));
}

TEST(PushUnique, SkipsOnlyAnExactTriple) {
  GameStreamUdpCandidates c;
  push_unique(c, "a:1", "a:3", "a:2");
  push_unique(c, "a:1", "a:3", "a:2");
  push_unique(c, "a:1", "a:3", "b:2");
  EXPECT_EQ(c.video, (std::vector<std::string>{"a:1", "a:1"}));
  EXPECT_EQ(c.control, (std::vector<std::string>{"a:2", "b:2"}));
}

}  // namespace
}  // namespace signaling
