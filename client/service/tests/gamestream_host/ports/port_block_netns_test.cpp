// Port-block selection on the fixed GameStream ports, inside a network namespace of the test's
// own: held ports, all sixteen held, a restart past TIME_WAIT, and discovery against coturn.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/clock.h"
#include "gamestream_host/media_ports.h"
#include "gamestream_host/port_block.h"
#include "platform/net/outbound.h"
#include "ports_support.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace gamestream_host {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using testing::messages;

struct PortBlockNetns : ::testing::Test {
  testing::Netns ns{"vgsp"};
  logging::ScopedCapture cap{"velmora_host::gamestream_host=debug,off"};
  // Names that fail at once here (no route to any resolver), so no STUN exchange runs.
  test_support::ScopedEnv stun1{platform::net::kStunHost1Env, "stun-one.invalid"};
  test_support::ScopedEnv stun2{platform::net::kStunHost2Env, "stun-two.invalid"};

  void SetUp() override {
    if (!ns.failure().empty()) GTEST_SKIP() << ns.failure();
  }

  // Runs f(runtime, io) inside the namespace.
  template <class F>
  void inside(F f) {
    ns.run([&] {
      runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
      f(rt, rt.context());
    });
  }

  static tcp::acceptor hold_tcp(asio::io_context& io, std::uint16_t port) {
    tcp::acceptor a(io, tcp::endpoint(tcp::v4(), port), /*reuse_address=*/false);
    return a;
  }
  static udp::socket hold_udp(asio::io_context& io, std::uint16_t port) {
    return udp::socket(io, udp::endpoint(udp::v4(), port));
  }
};

TEST_F(PortBlockNetns, AHeldTcpPortSkipsBlockZeroWithOneLine) {
  // The sockets live on the run time's context: everything is looked at before it goes.
  inside([&](runtime::Runtime& rt, asio::io_context& io) {
    auto held = hold_tcp(io, 47989);
    auto got = rt.block_on(select_port_block());
    ASSERT_TRUE(got) << got.error();
    const auto& b = *got->block;
    EXPECT_EQ(b.offset, 1000);
    EXPECT_EQ((std::vector<int>{b.tcp_port, b.video_port, b.control_port, b.audio_port}),
              (std::vector<int>{48989, 48998, 48999, 49000}));
    EXPECT_EQ(got->listener.local_endpoint().port(), 48989);
    EXPECT_EQ(b.video.socket->local_endpoint().port(), 48998);
    EXPECT_EQ(b.control.socket->local_endpoint().port(), 48999);
    EXPECT_EQ(b.audio.socket->local_endpoint().port(), 49000);
    EXPECT_TRUE(b.peer_registry);
    EXPECT_FALSE(b.stun_server);
  });
  EXPECT_EQ(messages(cap, logging::Level::Info),
            (std::vector<std::string>{
                "GameStream port block offset 0 unavailable: TCP 47989: Address already in use",
                "Selected GameStream port block offset 1000: TCP 48989, UDP video/control/audio 48998/48999/49000"}));
  EXPECT_EQ(messages(cap, logging::Level::Warn),
            (std::vector<std::string>{"GameStream STUN server resolution failed; retaining UPnP/LAN UDP candidates"}));
  auto debug = messages(cap, logging::Level::Debug);
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0].rfind("GameStream STUN lookup failed for stun-one.invalid: ", 0), 0u) << debug[0];
  EXPECT_EQ(debug[1].rfind("GameStream STUN lookup failed for stun-two.invalid: ", 0), 0u) << debug[1];
}

TEST_F(PortBlockNetns, AHeldAudioPortClosesTheBlocksEarlierSockets) {
  inside([&](runtime::Runtime& rt, asio::io_context& io) {
    auto held = hold_udp(io, 48000);
    auto got = rt.block_on(select_port_block());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->block->offset, 1000);
    boost::system::error_code ec;
    tcp::acceptor a(io);
    a.open(tcp::v4(), ec);
    a.bind({tcp::v4(), 47989}, ec);
    EXPECT_FALSE(ec) << "TCP 47989 still bound: " << ec.message();
    udp::socket u(io);
    u.open(udp::v4(), ec);
    u.bind({udp::v4(), 47998}, ec);
    EXPECT_FALSE(ec) << "UDP 47998 still bound: " << ec.message();
  });
  EXPECT_EQ(messages(cap, logging::Level::Info).at(0),
            "GameStream port block offset 0 unavailable: UDP audio 48000: Address already in use");
}

TEST_F(PortBlockNetns, AllSixteenHeldGiveTheComposedError) {
  std::string error;
  inside([&](runtime::Runtime& rt, asio::io_context& io) {
    std::vector<tcp::acceptor> held;
    for (int k = 0; k < 16; ++k) held.push_back(hold_tcp(io, static_cast<std::uint16_t>(47989 + 1000 * k)));
    auto got = rt.block_on(select_port_block());
    ASSERT_FALSE(got);
    error = got.error();
  });
  EXPECT_EQ(error, "No free aligned GameStream port block is available: Address already in use across 16 candidates");
  EXPECT_EQ(messages(cap, logging::Level::Info).size(), 16u);
  EXPECT_TRUE(messages(cap, logging::Level::Warn).empty());
}

TEST_F(PortBlockNetns, ARestartRebindsBlockZeroPastTimeWait) {
  std::optional<std::uint16_t> first, second;
  std::string time_wait;
  inside([&](runtime::Runtime& rt, asio::io_context& io) {
    {
      auto s = rt.block_on(select_port_block());
      ASSERT_TRUE(s);
      first = s->block->offset;
      tcp::socket client(io);
      client.connect({asio::ip::make_address("127.0.0.1"), 47989});
      tcp::socket served = s->listener.accept();
      // The host's side closes first, so its end of the connection waits in TIME_WAIT.
      served.close();
      char c;
      boost::system::error_code ec;
      client.read_some(asio::buffer(&c, 1), ec);
    }
    time_wait = ns.exec({"/usr/bin/ss", "-Htan", "state", "time-wait"});
    auto s = rt.block_on(select_port_block());
    ASSERT_TRUE(s) << s.error();
    second = s->block->offset;
  });
  EXPECT_NE(time_wait.find("127.0.0.1:47989"), std::string::npos) << time_wait;
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
}

TEST_F(PortBlockNetns, CoturnFillsAllThreeReflexiveSlotsAndAnswersTheKeepAlive) {
  test_support::TempDir dir{"velmora-coturn"};
  std::unique_ptr<test_support::ChildProcess> turn;
  test_support::ScopedEnv server(platform::net::kStunHost1Env, "127.0.0.1");
  turn = std::make_unique<test_support::ChildProcess>(
      std::vector<std::string>{"/usr/sbin/ip",
                               "netns",
                               "exec",
                               ns.name(),
                               "/usr/bin/turnserver",
                               "-n",
                               "-S",
                               "-L",
                               "127.0.0.1",
                               "-p",
                               "19302",
                               "--no-cli",
                               "--no-tls",
                               "--no-dtls",
                               "--userdb",
                               (dir.path / "turndb").string(),
                               "--pidfile",
                               (dir.path / "turn.pid").string(),
                               "--log-file",
                               "stdout"},
      test_support::ChildOptions{.pipe_stdin = false, .pipe_stdout = false, .quiet_stdout = true});
  ASSERT_TRUE(test_support::eventually(
      [&] {
        // The client waits for ever without a server: each try is cut at 1 s.
        return ns.exec({"/usr/bin/timeout", "1", "/usr/bin/turnutils_stunclient", "-p", "19302", "127.0.0.1"})
                   .find("reflexive addr") != std::string::npos;
      },
      15s, 100ms))
      << "coturn did not answer";
  inside([&](runtime::Runtime& rt, asio::io_context&) {
    auto got = rt.block_on(select_port_block());
    ASSERT_TRUE(got) << got.error();
    const auto& b = *got->block;
    EXPECT_EQ(b.stun_server, (SocketAddress{asio::ip::make_address("127.0.0.1"), 19302}));
    auto slot = [](const MediaPort& p) {
      std::lock_guard l(p.reflexive->mu);
      return p.reflexive->address;
    };
    EXPECT_EQ(slot(b.video), (SocketAddress{asio::ip::make_address("127.0.0.1"), 47998}));
    EXPECT_EQ(slot(b.audio), (SocketAddress{asio::ip::make_address("127.0.0.1"), 48000}));
    EXPECT_EQ(slot(b.control), (SocketAddress{asio::ip::make_address("127.0.0.1"), 47999}));

    // The keep-alive at 15 s reaches coturn too, and its answer fills the slot again.
    {
      std::lock_guard l(b.video.reflexive->mu);
      b.video.reflexive->address.reset();
    }
    base::PausedClock paused;
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto listener = rt.spawn(run_media_port_listener(got->block, true, running, std::make_shared<std::atomic<bool>>()));
    runtime::testing::settle(rt);
    runtime::testing::advance(rt, 15s);
    EXPECT_TRUE(test_support::eventually([&] { return slot(b.video).has_value(); }));
    EXPECT_EQ(slot(b.video), (SocketAddress{asio::ip::make_address("127.0.0.1"), 47998}));
    listener.abort();
    (void)rt.block_on(listener.join());
  });
  auto info = messages(cap, logging::Level::Info);
  ASSERT_EQ(info.size(), 6u);
  EXPECT_EQ(info.back(), "GameStream video RFC 8489 server-reflexive endpoint: 127.0.0.1:47998");
  info.pop_back();
  std::sort(info.begin() + 2, info.end());
  EXPECT_EQ(info, (std::vector<std::string>{
                      "Selected GameStream port block offset 0: TCP 47989, UDP video/control/audio 47998/47999/48000",
                      "GameStream STUN server resolved to 127.0.0.1:19302",
                      "GameStream audio RFC 8489 server-reflexive endpoint: 127.0.0.1:48000",
                      "GameStream control RFC 8489 server-reflexive endpoint: 127.0.0.1:47999",
                      "GameStream video RFC 8489 server-reflexive endpoint: 127.0.0.1:47998"}));
  EXPECT_TRUE(messages(cap, logging::Level::Warn).empty());
}

TEST(LocalIpv4, GivesTheInterfaceThatRoutesToTheProbe) {
  testing::Netns ns{"vgsl"};
  if (!ns.failure().empty()) GTEST_SKIP() << ns.failure();
  // Two interfaces: the default route leaves by the second.
  for (auto& cmd : std::vector<std::vector<std::string>>{
           {"/usr/sbin/ip", "link", "add", "gsa0", "type", "veth", "peer", "name", "gsa1"},
           {"/usr/sbin/ip", "link", "add", "gsb0", "type", "veth", "peer", "name", "gsb1"},
           {"/usr/sbin/ip", "link", "set", "gsa1", "up"},
           {"/usr/sbin/ip", "link", "set", "gsb1", "up"},
           {"/usr/sbin/ip", "addr", "add", "10.252.1.5/24", "dev", "gsa0"},
           {"/usr/sbin/ip", "addr", "add", "10.252.2.7/24", "dev", "gsb0"},
           {"/usr/sbin/ip", "link", "set", "gsa0", "up"},
           {"/usr/sbin/ip", "link", "set", "gsb0", "up"},
           {"/usr/sbin/ip", "route", "add", "default", "via", "10.252.2.1", "dev", "gsb0"}})
    ASSERT_EQ(ns.exec(cmd), "");
  test_support::ScopedEnv probe(platform::net::kOutboundProbeEnv, "198.51.100.1");
  std::optional<std::string> routed, on_link, none;
  ns.run([&] {
    runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    routed = rt.block_on(local_ipv4());
    test_support::ScopedEnv near(platform::net::kOutboundProbeEnv, "10.252.1.9");
    on_link = rt.block_on(local_ipv4());
  });
  EXPECT_EQ(routed, "10.252.2.7");
  EXPECT_EQ(on_link, "10.252.1.5");
  testing::Netns bare{"vgsn"};
  ASSERT_TRUE(bare.failure().empty()) << bare.failure();
  bare.run([&] {
    runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    none = rt.block_on(local_ipv4());
  });
  EXPECT_EQ(none, std::nullopt);
}

}  // namespace
}  // namespace gamestream_host
