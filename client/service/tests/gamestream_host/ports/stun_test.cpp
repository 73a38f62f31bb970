// STUN Binding discovery on one port against a responder written from RFC 8489, with every
// answer that must be passed over, and the decoding of XOR-MAPPED-ADDRESS.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "gamestream_host/port_block.h"
#include "gamestream_host/stun.h"
#include "ports_support.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "test_support/eventually.h"

namespace gamestream_host {
namespace {

using namespace std::chrono_literals;
using testing::bound_udp;
using testing::messages;

using testing::ep;

TEST(XorMappedAddress, DecodesByTheRules) {
  TransactionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  // 203.0.113.7:4242 as the RFC codes it.
  std::vector<std::uint8_t> v4 = {0, 1, 0x10 ^ 0x21, 0x92 ^ 0x12, 203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 7 ^ 0x42};
  EXPECT_EQ(decode_xor_mapped_address(v4, id), ep("203.0.113.7", 4242));

  struct Case {
    const char* what;
    std::vector<std::uint8_t> value;
  };
  auto with = [&](std::size_t at, std::uint8_t b) {
    auto v = v4;
    v[at] = b;
    return v;
  };
  auto longer = v4;
  longer.push_back(0);
  auto port0 = with(2, 0x21);
  port0[3] = 0x12;
  const Case refused[] = {
      {"reserved byte set", with(0, 1)},
      {"port 0", port0},
      {"IPv4 of 9 bytes", longer},
      {"IPv4 family with 20 bytes",
       [&] {
         auto v = v4;
         v.resize(20);
         return v;
       }()},
      {"family 3", with(1, 3)},
      {"3 bytes", {0, 1, 0}},
  };
  for (const auto& c : refused) EXPECT_FALSE(decode_xor_mapped_address(c.value, id)) << c.what;

  // IPv6 uses the id: one changed id byte changes the address, never the port.
  std::vector<std::uint8_t> v6(20, 0);
  v6[1] = 2;
  v6[2] = 0x21;
  v6[3] = 0x13;  // port 1
  auto a = decode_xor_mapped_address(v6, id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port(), 1);
  EXPECT_TRUE(a->address().is_v6());
  auto other = id;
  other[11] ^= 1;
  auto b = decode_xor_mapped_address(v6, other);
  ASSERT_TRUE(b);
  EXPECT_NE(a->address(), b->address());
  EXPECT_EQ(b->port(), 1);
}

TEST(BindingRequest, IsTwentyBytesWithTheCookieAndId) {
  auto id = new_stun_transaction_id();
  ASSERT_TRUE(id);
  auto id2 = new_stun_transaction_id();
  EXPECT_NE(*id, *id2);
  auto r = binding_request(*id);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 1);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(r[3], 0);
  EXPECT_EQ((std::vector<std::uint8_t>(r.begin() + 4, r.begin() + 8)),
            (std::vector<std::uint8_t>{0x21, 0x12, 0xA4, 0x42}));
  EXPECT_TRUE(std::equal(id->begin(), id->end(), r.begin() + 8));
}

struct Discovery : ::testing::Test {
  logging::ScopedCapture cap{"velmora_host::gamestream_host=debug,off"};
  testing::StunResponder stun;
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};

  void SetUp() override { ASSERT_TRUE(stun.started()); }

  MediaPort port() { return new_media_port(bound_udp(rt.context())); }
  bool discover(const MediaPort& p) { return rt.block_on(stun_discover_port(stun.endpoint(), p, "video")); }
  std::optional<SocketAddress> slot(const MediaPort& p) {
    std::lock_guard l(p.reflexive->mu);
    return p.reflexive->address;
  }
};

TEST_F(Discovery, PassesOverEveryFaultyAnswerAndTakesTheGoodOne) {
  // Each faulty answer carries an address of its own: had one been taken, the slot would hold it.
  ASSERT_TRUE(stun.command("reply impostor error otherid badlen mapped reserved port0 v4len zerolen overrun good"));
  auto p = port();
  EXPECT_TRUE(discover(p));
  EXPECT_EQ(slot(p), ep("203.0.113.7", 4242));
  // The responder counts a request once its last answer is sent, which can be after that answer
  // arrived here.
  EXPECT_TRUE(test_support::eventually([&] { return stun.requests() == 1; }));
  EXPECT_EQ(messages(cap, logging::Level::Info),
            (std::vector<std::string>{"GameStream video RFC 8489 server-reflexive endpoint: 203.0.113.7:4242"}));
}

TEST_F(Discovery, AnIpv6AnswerDecodesWithTheId) {
  ASSERT_TRUE(stun.command("reply ipv6"));
  auto p = port();
  EXPECT_TRUE(discover(p));
  EXPECT_EQ(slot(p), ep("2001:db8::1234", 4343));
  EXPECT_EQ(messages(cap, logging::Level::Info),
            (std::vector<std::string>{"GameStream video RFC 8489 server-reflexive endpoint: [2001:db8::1234]:4343"}));
}

TEST_F(Discovery, TheSameEndpointAgainIsNotLoggedAgain) {
  ASSERT_TRUE(stun.command("reply good"));
  auto p = port();
  EXPECT_TRUE(discover(p));
  EXPECT_TRUE(discover(p));
  EXPECT_EQ(messages(cap, logging::Level::Info).size(), 1u);
}

TEST_F(Discovery, SilenceEndsAfterThreeSendsInThreeAndAHalfSecondsOnEachPortAtOnce) {
  // Faulty answers do not move the deadline.
  ASSERT_TRUE(stun.command("reply error otherid mapped"));
  base::PausedClock paused;
  std::vector<MediaPort> ports = {port(), port(), port()};
  std::vector<runtime::JoinHandle<bool>> runs;
  const char* kinds[] = {"video", "audio", "control"};
  for (int i = 0; i < 3; ++i) runs.push_back(rt.spawn(stun_discover_port(stun.endpoint(), ports[i], kinds[i])));
  auto sent = [&](int n) { return test_support::eventually([&] { return stun.requests() == n; }); };
  auto finished = [&] {
    for (auto& r : runs)
      if (!r.is_finished()) return false;
    return true;
  };

  runtime::testing::settle(rt);
  ASSERT_TRUE(sent(3));
  runtime::testing::advance(rt, 499ms);
  EXPECT_EQ(stun.requests(), 3);
  runtime::testing::advance(rt, 1ms);
  ASSERT_TRUE(sent(6));
  runtime::testing::advance(rt, 999ms);
  EXPECT_EQ(stun.requests(), 6);
  runtime::testing::advance(rt, 1ms);
  ASSERT_TRUE(sent(9));
  runtime::testing::advance(rt, 1999ms);
  EXPECT_FALSE(finished());
  runtime::testing::advance(rt, 1ms);
  ASSERT_TRUE(test_support::eventually(finished));
  for (auto& r : runs) {
    auto v = rt.block_on(r.join());
    ASSERT_TRUE(v);
    EXPECT_FALSE(*v);
  }
  EXPECT_EQ(stun.requests(), 9);
  for (auto& p : ports) EXPECT_FALSE(slot(p));
  EXPECT_TRUE(messages(cap, logging::Level::Info).empty());
}

TEST(StunLookup, TakesTheFirstNameWithAnIpv4AddressAndPassesOverIpv6OnlyNamesSilently) {
  logging::ScopedCapture cap{"velmora_host::gamestream_host=debug,off"};
  runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 2}};
  auto found = rt.block_on(resolve_stun_server({"::1", "127.0.0.1"}, 3478));
  EXPECT_EQ(found, ep("127.0.0.1", 3478));
  EXPECT_TRUE(messages(cap, logging::Level::Debug).empty());
  EXPECT_EQ(messages(cap, logging::Level::Info),
            (std::vector<std::string>{"GameStream STUN server resolved to 127.0.0.1:3478"}));

  auto none = rt.block_on(resolve_stun_server({"::1"}, 3478));
  EXPECT_FALSE(none);
  EXPECT_TRUE(messages(cap, logging::Level::Debug).empty());
}

}  // namespace
}  // namespace gamestream_host
